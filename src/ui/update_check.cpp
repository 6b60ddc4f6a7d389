#include "ui/update_check.h"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <system_error>
#include <optional>
#include <thread>
#include <utility>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "ui/http_agent.h"
#include "util/utf.h"

namespace corvel {

namespace {

// The range test runs after each digit, so value is at most 0xFFFFFFFF before the next
// multiplication and cannot wrap 64 bits. "+7" and "007" give 7; "5-rc1" and "4294967296" give 0,
// not a partial or truncated number.
std::uint32_t parse_version_piece(std::string_view piece) {
  const std::string trimmed = trim_white_space(piece);
  std::string_view p = trimmed;
  if (!p.empty() && p.front() == '+') p.remove_prefix(1);
  if (p.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

// Picks the "pc" members out of the manifest while it is parsed, without
// building the document: the memory used stays at the nesting depth (one
// bit a level in the parser) whatever the body holds.
class ManifestReader {
 public:
  using json = nlohmann::json;

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(json::number_integer_t) { return scalar(); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(); }
  bool binary(json::binary_t&) { return scalar(); }
  bool string(json::string_t& value) {
    value_here(Kind::String, &value);
    return true;
  }
  // The object is itself a value of the level around it, so value_here has to run before depth_
  // goes up. In {"pc":{"version":"3.0"}} the outer brace is seen at depth 0, the inner one at
  // depth 1, and "version" is a key at depth 2.
  bool start_object(std::size_t) {
    const bool entering_pc = depth_ == 1 && top_is_object_ && key_ == "pc";
    if (depth_ == 0) top_is_object_ = true;
    value_here(Kind::Object, nullptr);
    ++depth_;
    if (entering_pc) in_pc_ = true;
    return true;
  }
  bool end_object() {
    // depth_ still counts the object being closed, so 2 means "pc" itself ends; objects nested
    // deeper inside it close at 3 or more and leave in_pc_ set.
    if (depth_ == 2 && in_pc_) in_pc_ = false;
    --depth_;
    return true;
  }
  // Arrays count as levels too, which keeps objects inside a "pc" array or a top-level array from
  // being taken for the real "pc" object.
  bool start_array(std::size_t) {
    value_here(Kind::Array, nullptr);
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(json::string_t& name) {
    if (depth_ == 1 && top_is_object_) key_ = name;
    if (depth_ == 2 && in_pc_) pc_key_ = name;
    return true;
  }
  // Returning false makes sax_parse stop and return false; the text is kept for parse_manifest's
  // error.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  const std::optional<std::string>& error() const { return error_; }
  bool pc_is_object() const { return pc_is_object_; }
  const std::optional<std::string>& member(std::size_t i) const { return members_[i]; }

  // The order is the index member() takes: parse_manifest reads 0 to 3 as version, url, notes and
  // sha256.
  static constexpr std::array<std::string_view, 4> kMembers = {"version", "url", "notes", "sha256"};

 private:
  enum class Kind { Scalar, String, Object, Array };

  bool scalar() {
    value_here(Kind::Scalar, nullptr);
    return true;
  }

  // A value starts at the current depth. A repeated name replaces what the
  // earlier occurrence gave.
  void value_here(Kind kind, const std::string* text) {
    // Clearing all members here means two "pc" objects are never merged:
    // {"pc":{"version":"3.0"},"pc":5} ends with no version and pc_is_object_ false.
    if (depth_ == 1 && top_is_object_ && key_ == "pc") {
      members_ = {};
      pc_is_object_ = kind == Kind::Object;
    } else if (depth_ == 2 && in_pc_) {
      for (std::size_t i = 0; i < kMembers.size(); ++i) {
        if (pc_key_ == kMembers[i]) {
          // A value that is not a string counts as absent, even if an earlier occurrence of the
          // name held a string.
          members_[i] = kind == Kind::String ? std::optional<std::string>(*text) : std::nullopt;
        }
      }
    }
  }

  std::size_t depth_ = 0;
  bool top_is_object_ = false;
  bool in_pc_ = false;
  bool pc_is_object_ = false;
  // Last name seen directly in the top object. It keeps its value while nested content is read, so
  // it only means something together with a depth test.
  std::string key_;
  std::string pc_key_;
  std::array<std::optional<std::string>, 4> members_;
  std::optional<std::string> error_;
};

std::string log_path_beside_executable() {
  if (auto exe = executable_path()) {
    const std::string dir = parent_path(*exe);
    if (!dir.empty()) return join_path(dir, kUpdateLogName);
  }
  return join_path(".", kUpdateLogName);
}

bool is_json_number(std::string_view t) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// The JSON reader refuses a number that no double holds (1e999999), while
// such a number can only stand where the manifest is not read (no member
// that decides is a number). Each of them outside strings becomes a 0 padded
// with spaces, which reads alike in every other respect; none when the body
// has no such number.
std::optional<std::string> without_huge_numbers(std::string_view body) {
  std::optional<std::string> out;
  bool in_string = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    std::size_t end = i;
    while (end < body.size() && std::string_view("0123456789+-.eE").find(body[end]) != std::string_view::npos) ++end;
    const std::string_view token = body.substr(i, end - i);
    double value = 0;
    if (is_json_number(token) &&
        std::from_chars(token.data(), token.data() + token.size(), value).ec == std::errc::result_out_of_range) {
      if (!out) out = std::string(body);
      out->replace(i, token.size(), "0" + std::string(token.size() - 1, ' '));
    }
    i = end - 1;
  }
  return out;
}

// Reads until a read yields 0 bytes. The limit is tested before appending, so out never grows past
// it, and a body of exactly limit bytes is accepted.
std::expected<std::string, std::string> read_limited(HttpBody& body, std::size_t limit) {
  std::string out;
  std::array<std::uint8_t, 64 * 1024> chunk{};
  for (;;) {
    auto n = body.read(chunk);
    if (!n) return std::unexpected(n.error().description);
    if (*n == 0) return out;
    if (out.size() + *n > limit) {
      return std::unexpected("body larger than " + std::to_string(limit) + " bytes");
    }
    out.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
}

}  // namespace

std::vector<std::uint32_t> parse_version(std::string_view text) {
  const std::string trimmed = trim_white_space(text);
  std::vector<std::uint32_t> numbers;
  // rest is a view into trimmed, which must stay alive and unchanged through the loop.
  std::string_view rest = trimmed;
  for (;;) {
    const std::size_t dot = rest.find('.');
    // Pushing before the exit test is what makes the result non-empty: "" gives {0} and "2.1."
    // gives {2, 1, 0}.
    numbers.push_back(parse_version_piece(rest.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return numbers;
}

std::strong_ordering compare_versions(const std::vector<std::uint32_t>& a,
                                      const std::vector<std::uint32_t>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] != b[i]) return a[i] <=> b[i];
  }
  return a.size() <=> b.size();
}

bool is_newer_version(std::string_view latest) {
  return compare_versions(parse_version(latest), parse_version(kAppVersion)) ==
         std::strong_ordering::greater;
}

std::expected<UpdateInfo, UpdateError> parse_manifest(std::string_view body) {
  // The JSON reader takes a NUL byte for the end of the input; no JSON text
  // holds one.
  if (const std::size_t nul = body.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(
        UpdateError{UpdateErrorKind::Parse, "bad manifest: NUL byte at offset " + std::to_string(nul)});
  }
  const std::optional<std::string> tamed = without_huge_numbers(body);
  if (tamed) body = *tamed;
  ManifestReader reader;
  const bool ok = nlohmann::json::sax_parse(body.begin(), body.end(), &reader,
                                            nlohmann::json::input_format_t::json, true, false);
  if (!ok || reader.error()) {
    return std::unexpected(UpdateError{UpdateErrorKind::Parse,
                                       "bad manifest: " + reader.error().value_or("unreadable JSON")});
  }
  std::string latest;
  if (reader.pc_is_object() && reader.member(0)) latest = trim_white_space(*reader.member(0));
  if (latest.empty()) return std::unexpected(UpdateError{UpdateErrorKind::Parse, "manifest has no pc.version"});
  UpdateInfo info;
  info.latest = std::move(latest);
  info.url = reader.member(1).value_or("");
  info.notes = reader.member(2).value_or("");
  info.sha256 = reader.member(3).value_or("");
  info.newer = is_newer_version(info.latest);
  return info;
}

UpdateCheckSettings default_update_check_settings() {
  UpdateCheckSettings settings;
  settings.endpoint = env_var("CORVEL_UPDATE_URL").value_or(std::string(kDefaultUpdateUrl));
  settings.log_path = log_path_beside_executable();
  return settings;
}

// A status error becomes Server, a timeout Timeout, and other request failures Offline. Once a
// response has arrived, a failed or oversized body read is reported as Parse, like malformed JSON.
std::expected<UpdateInfo, UpdateError> fetch_manifest(const UpdateCheckSettings& settings) {
  const HttpAgent agent = make_agent(settings.time_limit_s);
  auto response = agent.get(settings.endpoint);
  if (!response) {
    const AgentError& e = response.error();
    switch (e.kind) {
      case AgentErrorKind::Status:
        return std::unexpected(UpdateError{UpdateErrorKind::Server,
                                           "HTTP " + std::to_string(e.status) + " from update server"});
      case AgentErrorKind::Timeout:
        return std::unexpected(UpdateError{UpdateErrorKind::Timeout, "update server timed out"});
      case AgentErrorKind::Other:
        break;
    }
    return std::unexpected(UpdateError{UpdateErrorKind::Offline, "no connection (" + e.description + ")"});
  }
  auto body = read_limited(*response->body, kManifestLimit);
  if (!body) return std::unexpected(UpdateError{UpdateErrorKind::Parse, "bad manifest: " + body.error()});
  return parse_manifest(*body);
}

// Any first failure is retried, a bad manifest included, and its error is dropped; only the second
// is returned and logged. The pause blocks the calling thread, so this must not run on the one
// drawing the window.
UpdateInfo run_update_check(const UpdateCheckSettings& settings) {
  auto first = fetch_manifest(settings);
  if (first) return std::move(*first);
  std::this_thread::sleep_for(settings.retry_pause);
  auto second = fetch_manifest(settings);
  if (second) return std::move(*second);
  UpdateInfo failed;
  failed.error = second.error();
  const std::string line = "[" + std::string(update_error_kind_name(second.error().first)) + "] " +
                           settings.endpoint + " -> " + second.error().second + "\n";
  (void)append_file(settings.log_path, line);  // best effort
  return failed;
}

void check_for_update(WorkerSender sender, RepaintHandle repaint) {
  UpdateInfo info = run_update_check(default_update_check_settings());
  // The message goes out before the repaint request, so that the frame it triggers can find it. An
  // empty handle is skipped because calling an empty std::function throws.
  sender.send(UpdateChecked{std::move(info)});
  if (repaint) repaint();
}

}  // namespace corvel
