// The command line: the input is the arguments after the program, split at
// NUL bytes (any bytes, UTF-8 or not). Parsed options print back as
// arguments that parse to the same options; the "--port" and "--key" value
// rules agree with a plain decimal and hexadecimal reading.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "fuzz_check.h"
#include "server/cli.h"
#include "server/pairing_key.h"
#include "util/utf.h"

using namespace corvel;

namespace {

// The plain reading that the parser is compared with: one leading '+' is allowed, then digits
// only, so "++5" and "-1" give nothing. The digit test comes before from_chars, which would
// otherwise stop quietly at the first foreign character.
std::optional<std::uint32_t> plain_number(std::string_view text, int base, std::uint32_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    const bool digit = (c >= '0' && c <= '9') || (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!digit) return std::nullopt;
  }
  // Leading zeros do not count against the width.
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  std::uint64_t value = 0;
  // A number too long for 64 bits comes back as an error here, so it is refused like one above
  // max.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Writes only the options that differ from absent or off, except the port, which is always
// written. A window turned off by a dry run is written as "--no-gui" too, which must parse back to
// equal options.
std::vector<std::string> print_back(const CliOptions& o) {
  std::vector<std::string> args;
  for (const std::string& s : o.tether_subnets) args.insert(args.end(), {"--tether-subnet", s});
  if (o.lan_ip) args.insert(args.end(), {"--lan-ip", *o.lan_ip});
  if (o.key) args.insert(args.end(), {"--key", "0x" + key_text_of(*o.key)});
  args.insert(args.end(), {"--port", fmt::format("{}", o.port)});
  if (o.dry_run) args.push_back("--dry-run");
  if (o.verbose) args.push_back("--verbose");
  if (o.no_ws) args.push_back("--no-ws");
  if (o.no_qr) args.push_back("--no-qr");
  if (!o.show_window) args.push_back("--no-gui");
  return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  if (!input.empty()) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = input.find('\0', start);
      // Empty arguments are kept: "a", NUL, NUL, "b" gives "a", "" and "b", and a closing NUL adds
      // an empty last one. Empty input gives no arguments at all.
      args.emplace_back(input.substr(start, end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }

  for (const std::string& arg : args) {
    FUZZ_CHECK(parse_port_value(arg) == plain_number(arg, 10, 65535));
    std::string_view key = arg;
    while (key.starts_with("0x")) key.remove_prefix(2);
    // Repeated prefixes are all stripped, so "0x0x1F" must read as 31, while "0X1F" must be
    // refused because of its capital X.
    FUZZ_CHECK(parse_key_value(arg) == plain_number(key, 16, UINT32_MAX));
  }

  const auto parsed = parse_arguments(args);
  if (!parsed) {
    const CliUsageError& e = parsed.error();
    FUZZ_CHECK(e.unknown_argument.has_value() == (e.kind == CliUsageErrorKind::UnknownArgument));
    if (e.unknown_argument) {
      FUZZ_CHECK(is_valid_utf8(*e.unknown_argument));
      // A UTF-8 argument is named as it is.
      bool named = false, all_text = true;
      for (const std::string& arg : args) {
        named = named || arg == *e.unknown_argument;
        all_text = all_text && is_valid_utf8(arg);
      }
      // An argument that is not UTF-8 cannot be named byte for byte in valid text, so the exact
      // match is required only when all arguments are valid.
      FUZZ_CHECK(named || !all_text);
    }
    return 0;
  }
  const CliOptions& o = *parsed;
  FUZZ_CHECK(!o.dry_run || !o.show_window);
  for (const std::string& s : o.tether_subnets) FUZZ_CHECK(is_valid_utf8(s));
  if (o.lan_ip) FUZZ_CHECK(is_valid_utf8(*o.lan_ip));
  const auto again = parse_arguments(print_back(o));
  FUZZ_CHECK(again.has_value() && *again == o);
  return 0;
}
