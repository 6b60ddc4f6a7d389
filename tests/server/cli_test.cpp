/*
 * Checks the command line in three layers: parse_arguments as a plain function, the layout of the
 * usage text, and the functions that print it and end the process. The parser tests are tables of
 * arguments with the expected options or error, so a new rule usually needs just a new row. The
 * exit tests run in a child process and compare the whole of standard error with usage_text(),
 * whose own wording is pinned by the layout test.
 */
#include "server/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cmdline.h"

namespace corvel {
namespace {

using Args = std::vector<std::string>;

std::expected<CliOptions, CliUsageError> parse(const Args& args) { return parse_arguments(args); }

CliOptions defaults() { return CliOptions{}; }

struct ValidCase {
  Args args;
  CliOptions expected;
};

// Applies a change to freshly made default options. Comparing whole structs then also proves that
// an argument touched no other field.
CliOptions with(auto change) {
  CliOptions o;
  change(o);
  return o;
}

// The rows fix the number rules. A port is decimal, with leading zeros and one plus sign allowed.
// A key is hexadecimal: leading "0x" prefixes go first, however many, and then one plus sign, so
// "0x+1f" is 0x1f. When an option is repeated the last value wins, except for "--tether-subnet",
// which collects its values in order.
TEST(ParseArguments, ValidCommandLines) {
  const std::vector<ValidCase> cases = {
      {{}, defaults()},
      {{"--port", "8080"}, with([](CliOptions& o) { o.port = 8080; })},
      {{"--port", "+8080"}, with([](CliOptions& o) { o.port = 8080; })},
      {{"--port", "0065535"}, with([](CliOptions& o) { o.port = 65535; })},
      {{"--port", "0"}, with([](CliOptions& o) { o.port = 0; })},
      {{"--port", "1", "--port", "2"}, with([](CliOptions& o) { o.port = 2; })},
      {{"--key", "0x1f"}, with([](CliOptions& o) { o.key = 0x1f; })},
      {{"--key", "0x0x1f"}, with([](CliOptions& o) { o.key = 0x1f; })},
      {{"--key", "+ABCDEF12"}, with([](CliOptions& o) { o.key = 0xabcdef12; })},
      {{"--key", "0x+1f"}, with([](CliOptions& o) { o.key = 0x1f; })},
      {{"--key", "0000000000ffffffff"}, with([](CliOptions& o) { o.key = 0xffffffff; })},
      {{"--key", "0"}, with([](CliOptions& o) { o.key = 0; })},
      {{"--key", "1", "--key", "2"}, with([](CliOptions& o) { o.key = 2; })},
      {{"--lan-ip", "10.0.0.5"}, with([](CliOptions& o) { o.lan_ip = "10.0.0.5"; })},
      {{"--lan-ip", "10.0.0.5", "--lan-ip", "10.0.0.6"}, with([](CliOptions& o) { o.lan_ip = "10.0.0.6"; })},
      // "--lan-ip" as the last argument undoes an earlier one.
      {{"--lan-ip", "10.0.0.5", "--lan-ip"}, defaults()},
      {{"--lan-ip"}, defaults()},
      // A value is taken whatever it looks like.
      {{"--lan-ip", "--verbose"}, with([](CliOptions& o) { o.lan_ip = "--verbose"; })},
      {{"--tether-subnet", "--help"}, with([](CliOptions& o) { o.tether_subnets = {"--help"}; })},
      {{"--tether-subnet", "10.66.39", "--tether-subnet", "192.168.42"},
       with([](CliOptions& o) { o.tether_subnets = {"10.66.39", "192.168.42"}; })},
      {{"--tether-subnet", ""}, with([](CliOptions& o) { o.tether_subnets = {""}; })},
      {{"--no-ws", "--no-qr", "--verbose"}, with([](CliOptions& o) {
         o.no_ws = o.no_qr = o.verbose = true;
       })},
      {{"--no-gui"}, with([](CliOptions& o) { o.show_window = false; })},
      // A dry run never shows the window, wherever "--dry-run" stands.
      {{"--dry-run"}, with([](CliOptions& o) {
         o.dry_run = true;
         o.show_window = false;
       })},
      {{"--dry-run", "--port", "9"}, with([](CliOptions& o) {
         o.dry_run = true;
         o.show_window = false;
         o.port = 9;
       })},
  };
  for (const auto& c : cases) {
    // Each argument is shown in brackets, so that empty ones and blanks can be seen: "--port" with
    // an empty value prints as [--port][].
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    auto got = parse(c.args);
    ASSERT_TRUE(got.has_value()) << shown << " -> " << to_string(got.error().kind);
    EXPECT_EQ(*got, c.expected) << shown;
  }
}

struct ErrorCase {
  Args args;
  CliUsageError expected;
};

// Parsing goes from left to right and stops at the first problem: "--help" before "--bogus" gives
// help, and the other way round gives the unknown argument. A port ends at 65535 and a key at 32
// bits, so 100000000, which is 2^32 in hexadecimal, is one too large. "+0x1f" fails because the
// prefix has to come before the sign.
TEST(ParseArguments, UsageErrors) {
  using K = CliUsageErrorKind;
  // These three kinds carry no text; the rows for an unknown argument also name the argument.
  const CliUsageError missing{K::MissingValue, std::nullopt};
  const CliUsageError invalid{K::InvalidValue, std::nullopt};
  const CliUsageError help{K::Help, std::nullopt};
  const std::vector<ErrorCase> cases = {
      {{"--port"}, missing},
      {{"--verbose", "--key"}, missing},
      {{"--tether-subnet"}, missing},
      {{"--port", "65536"}, invalid},
      {{"--port", "99999999999999999999"}, invalid},
      {{"--port", "-1"}, invalid},
      {{"--port", "+"}, invalid},
      {{"--port", "-"}, invalid},
      {{"--port", ""}, invalid},
      {{"--port", "++1"}, invalid},
      {{"--port", " 1"}, invalid},
      {{"--port", "1a"}, invalid},
      {{"--port", "0x10"}, invalid},
      {{"--key", "0X1f"}, invalid},
      {{"--key", "100000000"}, invalid},
      {{"--key", "0x1ffffffff"}, invalid},
      {{"--key", ""}, invalid},
      {{"--key", "0x"}, invalid},
      {{"--key", "0x0x"}, invalid},
      {{"--key", "-1"}, invalid},
      {{"--key", "+"}, invalid},
      {{"--key", "-"}, invalid},
      {{"--key", "++1"}, invalid},
      {{"--key", "+0x1f"}, invalid},
      {{"--key", "12g4"}, invalid},
      {{"-h"}, help},
      {{"--help"}, help},
      {{"--verbose", "--help", "--bogus"}, help},
      {{"--port=7777"}, {K::UnknownArgument, "--port=7777"}},
      {{"--Verbose"}, {K::UnknownArgument, "--Verbose"}},
      {{"-help"}, {K::UnknownArgument, "-help"}},
      {{""}, {K::UnknownArgument, ""}},
      {{"--bogus", "--help"}, {K::UnknownArgument, "--bogus"}},
      {{"--port", "1", "7777"}, {K::UnknownArgument, "7777"}},
      // Arguments that are not valid UTF-8 (possible on Linux only): named
      // with the bad byte replaced; as a text value, refused.
      {{"a\xff"}, {K::UnknownArgument, "a\xEF\xBF\xBD"}},
      {{"--lan-ip", "\xc3"}, invalid},
      {{"--tether-subnet", "10.\xff"}, invalid},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    auto got = parse(c.args);
    ASSERT_FALSE(got.has_value()) << shown;
    EXPECT_EQ(got.error(), c.expected) << shown << " -> " << to_string(got.error().kind);
  }
}

// Splits text at each newline and keeps empty lines in between. A newline at the end adds no empty
// line: "a\n\nb\n" gives "a", "" and "b". Text after the last newline becomes a line of its own.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Compares the usage text line by line: a title, eight fixed lines, fifteen lines for options and
// driver, and two closing lines, 26 in all. A changed or added option has to be entered here too.
TEST(UsageText, FixedLinesAndOptionColumns) {
  const std::string text = usage_text();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const auto lines = lines_of(text);
  // The title and the eight lines of head are read by index below, so fewer than nine lines must
  // end the test here.
  ASSERT_GE(lines.size(), 9u);

  EXPECT_NE(lines[0].find("UDP transport"), std::string::npos) << lines[0];
  const std::vector<std::string> head = {
      "",
      "USAGE:",
      "  corvelpc --dry-run [OPTIONS]",
      "",
      "OPTIONS:",
      "All options are OPTIONAL \xE2\x80\x94 with no arguments the server auto-detects its LAN",
      "IP and USB-tether adapters, and reuses the persisted pairing key.",
      "",
  };
  for (std::size_t i = 0; i < head.size(); ++i) EXPECT_EQ(lines[1 + i], head[i]) << "line " << 2 + i;

  // Written out column by column: options fill 21 characters after two
  // blanks, descriptions and their continuations start in column 24.
  const std::vector<std::string> options = {
      "  --port <N>           UDP port to bind (default 7777)",
      "  --key <HEX>          override the pairing token (default: the persisted key",
      "",  // continuation, checked below
      "",  // continuation, checked below
      "  --lan-ip <IP>        override LAN IPv4 detection",
      "  --tether-subnet <P>  override USB-tether detection, e.g. 10.66.39 (repeatable)",
      "  --no-ws              disable the USB-debugging WebSocket bridge",
      "  --no-qr              don't print the pairing QR (unnecessary over USB tether)",
      "  --no-gui             run headless, with no server window (implied by",
      "                       --dry-run; the window is otherwise shown by default)",
      "  --dry-run            exercise the protocol WITHOUT creating a virtual pad",
      "  --verbose            log every accepted frame",
      "  -h, --help           this text",
      "",
      "Without --dry-run this drives a real virtual Xbox 360 pad via ViGEmBus.",
  };
  // The option block starts at index 9, after the title and the eight head lines.
  const std::size_t first = 1 + head.size();
  // Two closing lines follow the driver line.
  ASSERT_EQ(lines.size(), first + options.size() + 2);
  for (std::size_t i = 0; i < options.size(); ++i) {
    const std::string& line = lines[first + i];
    // The two continuations of the "--key" text are checked by their indent alone: 23 blanks, then
    // text in column 24. Their empty rows hold the place so that the later indexes match.
    if (i == 2 || i == 3) {
      // Ends the test on a short line, since line[23] is read next.
      ASSERT_GT(line.size(), 23u) << line;
      EXPECT_EQ(line.substr(0, 23), std::string(23, ' ')) << line;
      EXPECT_NE(line[23], ' ') << line;
      continue;
    }
    EXPECT_EQ(line, options[i]) << "line " << first + i + 1;
  }
  // The key's remark closes its parenthesis on the last continuation line.
  EXPECT_EQ(lines[first + 3].back(), ')');

  // The closing lines name what this transport is not and the port rule.
  const std::string closing = lines[lines.size() - 2] + " " + lines.back();
  // The two lines were joined with a blank, so a phrase is also found where it runs across the
  // line break.
  EXPECT_NE(closing.find("UDP transport only"), std::string::npos) << closing;
  EXPECT_NE(closing.find("WebSocket, accessory-mode and VYR transports"), std::string::npos) << closing;
  EXPECT_NE(closing.find("Only one process may bind udp/7777 at a time."), std::string::npos) << closing;
}

// Standard error of a death test, compared without the CR that Windows
// writes before each line end.
class StderrIs : public testing::MatcherInterface<const std::string&> {
 public:
  explicit StderrIs(std::string expected) : expected_(std::move(expected)) {}
  // Drops each CR and then asks for equality of the whole text, so additional output before or
  // after the expected text fails the match.
  bool MatchAndExplain(const std::string& got, testing::MatchResultListener*) const override {
    std::string plain;
    for (char c : got) {
      if (c != '\r') plain.push_back(c);
    }
    return plain == expected_;
  }
  void DescribeTo(std::ostream* os) const override { *os << "is, without CRs, \"" << expected_ << "\""; }

 private:
  std::string expected_;
};

// The matcher takes ownership of the new object, so nothing here deletes it.
testing::Matcher<const std::string&> stderr_is(std::string expected) {
  return testing::MakeMatcher(new StderrIs(std::move(expected)));
}

// EXPECT_EXIT runs the call in a child process, since it would otherwise end the test program
// itself.
TEST(PrintUsageAndExit, WritesTheUsageToStandardErrorAndExitsWith2) {
  EXPECT_EXIT(print_usage_and_exit(), testing::ExitedWithCode(2),
              stderr_is(usage_text()));
}

#ifndef _WIN32
// On Linux the arguments are handed in by main; Windows reads its own command
// line, which a test cannot change.
TEST(ParseCommandLine, NamesAnUnknownArgumentThenPrintsTheUsage) {
  // The strings are mutable locals because argv holds char*, which a string literal does not
  // convert to.
  std::string prog = "corvelpc", a1 = "--verbose", a2 = "--port=7777";
  char* argv[] = {prog.data(), a1.data(), a2.data()};
  set_process_args(3, argv);
  EXPECT_EXIT(parse_command_line(), testing::ExitedWithCode(2),
              stderr_is("unknown argument: --port=7777\n" + usage_text()));
}

// Asking for help also ends with code 2 and writes to standard error, but without a line ahead of
// the usage text.
TEST(ParseCommandLine, HelpPrintsOnlyTheUsage) {
  std::string prog = "corvelpc", a1 = "--help";
  char* argv[] = {prog.data(), a1.data()};
  set_process_args(2, argv);
  EXPECT_EXIT(parse_command_line(), testing::ExitedWithCode(2),
              stderr_is(usage_text()));
}

// The program's name is "--help" here: if it were read as an argument, the process would exit
// instead of returning options.
TEST(ParseCommandLine, SkipsTheProgram) {
  std::string prog = "--help", a1 = "--no-gui";
  char* argv[] = {prog.data(), a1.data()};
  set_process_args(2, argv);
  const CliOptions opts = parse_command_line();
  EXPECT_FALSE(opts.show_window);
  // Takes the arguments back while the strings behind argv still exist.
  set_process_args(0, nullptr);
}
#endif

}  // namespace
}  // namespace corvel
