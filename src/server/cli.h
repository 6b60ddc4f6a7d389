// The command line: options, their grammar and the usage text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

inline constexpr std::uint16_t kDefaultPort = 7777;

// The command line as parsed, before anything is detected or resolved.
struct CliOptions {
  std::vector<std::string> tether_subnets;
  std::optional<std::string> lan_ip;
  std::optional<std::uint32_t> key;
  std::uint16_t port = kDefaultPort;
  bool dry_run = false;
  bool verbose = false;
  bool no_ws = false;
  bool no_qr = false;
  bool show_window = true;

  friend bool operator==(const CliOptions&, const CliOptions&) = default;
};

enum class CliUsageErrorKind : std::uint8_t {
  Help,             // "-h" or "--help"
  UnknownArgument,  // not an option
  MissingValue,     // an option that takes a value came last
  InvalidValue,     // the value does not parse
};

std::string_view to_string(CliUsageErrorKind kind);

// Every way a command line ends in the usage text.
struct CliUsageError {
  CliUsageErrorKind kind = CliUsageErrorKind::InvalidValue;
  // The argument itself, for UnknownArgument only.
  std::optional<std::string> unknown_argument;

  friend bool operator==(const CliUsageError&, const CliUsageError&) = default;
};

// The arguments without the program itself, left to right.
std::expected<CliOptions, CliUsageError> parse_arguments(std::span<const std::string> args);

// The value rules of "--port" and "--key".
std::optional<std::uint16_t> parse_port_value(std::string_view text);
std::optional<std::uint32_t> parse_key_value(std::string_view text);

// The usage text, ending with a line end.
std::string usage_text();

// Writes the usage text to standard error and ends the process with code 2.
[[noreturn]] void print_usage_and_exit();

// Parses the process's command line. Returns only when it is valid; an
// unknown argument is named on standard error, then every error ends in
// print_usage_and_exit.
CliOptions parse_command_line();

}  // namespace corvel
