/*
 * Turns the process's arguments into a CliOptions or ends the process with the usage text.
 * parse_command_line drops the program's own name and hands the rest to parse_arguments, which
 * reads left to right and returns either the options or the first error it meets. A help request
 * counts as such an error, so the caller of parse_command_line sees nothing but valid options. The
 * parsing functions themselves neither print nor exit; that is left to parse_command_line and
 * print_usage_and_exit.
 */
#include "server/cli.h"

#include <fmt/format.h>

#include "platform/cmdline.h"
#include "platform/console.h"
#include "platform/process.h"
#include "server/pairing_key.h"
#include "util/utf.h"

namespace corvel {

namespace {

constexpr int kUsageExitCode = 2;

// For the kinds that carry no argument text; UnknownArgument is built in parse_arguments, where
// the argument is at hand.
CliUsageError usage_error(CliUsageErrorKind kind) { return CliUsageError{kind, std::nullopt}; }

// An argument that is not valid UTF-8 is named with its bad bytes replaced
// by U+FFFD, so that the console line stays valid text.
std::string printable(std::string_view arg) {
  if (is_valid_utf8(arg)) return std::string(arg);
  return utf16_to_utf8(utf8_to_utf16(arg));
}

// One option line: the option in a field of 21 characters after two blanks,
// then the description; continuation lines are indented to the same column.
void add_option(std::string& out, std::string_view option, std::initializer_list<std::string_view> lines) {
  bool first = true;
  for (std::string_view line : lines) {
    if (first) {
      // The field pads but does not cut: "--tether-subnet <P>" has 19 characters and still fits,
      // while an option longer than 21 would push its description out of the column.
      out += fmt::format("  {:<21}{}\n", option, line);
      first = false;
    } else {
      // 23 blanks are the two leading ones plus the field of 21, so both widths must change
      // together.
      out += fmt::format("{:23}{}\n", "", line);
    }
  }
}

}  // namespace

std::string_view to_string(CliUsageErrorKind kind) {
  switch (kind) {
    case CliUsageErrorKind::Help: return "Help";
    case CliUsageErrorKind::UnknownArgument: return "UnknownArgument";
    case CliUsageErrorKind::MissingValue: return "MissingValue";
    case CliUsageErrorKind::InvalidValue: return "InvalidValue";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "InvalidValue";
}

// Decimal digits after at most one leading plus: "+7777" gives 7777, while "++1", "-1", " 80" and
// "" give none. Leading zeros and port 0 are accepted.
std::optional<std::uint16_t> parse_port_value(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value is at most 65535 before the next multiplication and
    // cannot overflow 32 bits however long the text is. "65536" passes 6553 and is refused at
    // 65536.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Strips every leading "0x", so "0x0x1F" reaches parse_key_text as "1F". The match is
// case-sensitive: "0X1F" is passed on unchanged.
std::optional<std::uint32_t> parse_key_value(std::string_view text) {
  while (text.starts_with("0x")) text.remove_prefix(2);
  return parse_key_text(text);
}

// Stops at the first error, so "--help" after a bad argument is never reached. A repeated option
// overwrites its earlier value, except "--tether-subnet", which collects them in order.
std::expected<CliOptions, CliUsageError> parse_arguments(std::span<const std::string> args) {
  CliOptions opts;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool has_value = i + 1 < args.size();
    if (arg == "--port" || arg == "--key" || arg == "--tether-subnet") {
      if (!has_value) return std::unexpected(usage_error(CliUsageErrorKind::MissingValue));
      // The increment consumes the value, so the loop does not read it as an option. Whatever
      // follows is taken as the value: "--port --no-ws" ends in InvalidValue and not in
      // MissingValue.
      const std::string& value = args[++i];
      if (arg == "--port") {
        auto port = parse_port_value(value);
        if (!port) return std::unexpected(usage_error(CliUsageErrorKind::InvalidValue));
        opts.port = *port;
      } else if (arg == "--key") {
        auto key = parse_key_value(value);
        if (!key) return std::unexpected(usage_error(CliUsageErrorKind::InvalidValue));
        opts.key = *key;
      } else {
        // Only the encoding is checked here; whether the text is a usable subnet prefix is not
        // decided by the parser.
        if (!is_valid_utf8(value)) return std::unexpected(usage_error(CliUsageErrorKind::InvalidValue));
        opts.tether_subnets.push_back(value);
      }
    } else if (arg == "--lan-ip") {
      // With nothing after it, an earlier "--lan-ip" is undone.
      if (!has_value) {
        opts.lan_ip.reset();
        continue;
      }
      const std::string& value = args[++i];
      if (!is_valid_utf8(value)) return std::unexpected(usage_error(CliUsageErrorKind::InvalidValue));
      opts.lan_ip = value;
    } else if (arg == "--no-ws") {
      opts.no_ws = true;
    } else if (arg == "--no-qr") {
      opts.no_qr = true;
    } else if (arg == "--no-gui") {
      opts.show_window = false;
    } else if (arg == "--dry-run") {
      opts.dry_run = true;
    } else if (arg == "--verbose") {
      opts.verbose = true;
    } else if (arg == "-h" || arg == "--help") {
      return std::unexpected(usage_error(CliUsageErrorKind::Help));
    } else {
      return std::unexpected(CliUsageError{CliUsageErrorKind::UnknownArgument, printable(arg)});
    }
  }
  // Done after the loop so that the position of "--dry-run" among the arguments does not matter.
  if (opts.dry_run) opts.show_window = false;
  return opts;
}

std::string usage_text() {
  std::string out;
  out += "Corvel Server \u2014 the UDP transport for Tessaly phone controllers\n";
  out += "\n";
  out += "USAGE:\n";
  out += "  corvelpc --dry-run [OPTIONS]\n";
  out += "\n";
  out += "OPTIONS:\n";
  out += "All options are OPTIONAL \u2014 with no arguments the server auto-detects its LAN\n";
  out += "IP and USB-tether adapters, and reuses the persisted pairing key.\n";
  out += "\n";
  // The default is formatted from kDefaultPort and follows a change to it; the udp/7777 in the
  // closing lines is fixed text.
  add_option(out, "--port <N>", {fmt::format("UDP port to bind (default {})", kDefaultPort)});
  add_option(out, "--key <HEX>",
             {"override the pairing token (default: the persisted key",
              "shared with the Corvel desktop app, so paired phones",
              "keep working without a re-scan)"});
  add_option(out, "--lan-ip <IP>", {"override LAN IPv4 detection"});
  add_option(out, "--tether-subnet <P>", {"override USB-tether detection, e.g. 10.66.39 (repeatable)"});
  add_option(out, "--no-ws", {"disable the USB-debugging WebSocket bridge"});
  add_option(out, "--no-qr", {"don't print the pairing QR (unnecessary over USB tether)"});
  add_option(out, "--no-gui",
             {"run headless, with no server window (implied by",
              "--dry-run; the window is otherwise shown by default)"});
  add_option(out, "--dry-run", {"exercise the protocol WITHOUT creating a virtual pad"});
  add_option(out, "--verbose", {"log every accepted frame"});
  add_option(out, "-h, --help", {"this text"});
  out += "\n";
  out += "Without --dry-run this drives a real virtual Xbox 360 pad via ViGEmBus.\n";
  out += "This is the UDP transport only; the Corvel desktop app still owns the WebSocket,\n";
  out += "accessory-mode and VYR transports. Only one process may bind udp/7777 at a time.\n";
  return out;
}

// Makes one console_err call per line, each with its line end included.
void print_usage_and_exit() {
  const std::string text = usage_text();
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    // Without a line end the whole rest is taken, so len is never 0 while text remains and the
    // loop always advances.
    const std::size_t len = end == std::string_view::npos ? rest.size() : end + 1;
    console_err(rest.substr(0, len));
    rest.remove_prefix(len);
  }
  exit_process(kUsageExitCode);
}

CliOptions parse_command_line() {
  const std::vector<std::string> all = process_args();
  // subspan(1) needs at least one element, hence the separate case for an empty list. The span
  // points into all, which must outlive the parsing.
  const std::span<const std::string> args =
      all.empty() ? std::span<const std::string>() : std::span<const std::string>(all).subspan(1);
  auto parsed = parse_arguments(args);
  if (!parsed) {
    // Set for UnknownArgument alone; the other kinds go straight to the usage text.
    if (parsed.error().unknown_argument) {
      console_err(fmt::format("unknown argument: {}\n", *parsed.error().unknown_argument));
    }
    print_usage_and_exit();
  }
  // print_usage_and_exit does not return, so parsed holds a value here.
  return std::move(*parsed);
}

}  // namespace corvel
