/*
 * Turns the form's two texts into a JSON ticket, posts it and reports success or a sentence for
 * the window. send_feedback is the worker's entry point: it calls run_feedback with the default
 * settings, and the outcome travels back as a FeedbackDone message. Texts are trimmed and checked
 * before the agent is made, so refused input causes no request.
 */
#include "ui/feedback_ticket.h"

#include <utility>

#include "platform/env.h"
#include "ui/http_agent.h"
#include "util/utf.h"

namespace corvel {

namespace {

// True when the UTF-8 text holds a white-space character (bytes that are
// not well-formed UTF-8 are taken one by one).
bool has_white_space(std::string_view text) {
  if (auto cps = decode_utf8(text)) {
    for (char32_t cp : *cps) {
      if (is_unicode_white_space(cp)) return true;
    }
    return false;
  }
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are left out because a single one is not a character here; 0x85 and 0xA0
    // would otherwise be taken for the white-space code points of the same value.
    if (b < 0x80 && is_unicode_white_space(b)) return true;
  }
  return false;
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Ill-formed UTF-8 cannot go into JSON text: such bytes become U+FFFD.
  const std::string valid = is_valid_utf8(text) ? std::string(text) : utf16_to_utf8(utf8_to_utf16(text));
  // Going byte by byte is enough: everything JSON requires to be escaped is below 0x80, and such
  // bytes never occur inside a multi-byte UTF-8 sequence.
  for (char c : valid) {
    // A plain char may be negative, and the bytes of non-ASCII letters would then pass the test
    // for control characters.
    const auto b = static_cast<unsigned char>(c);
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (b < 0x20) {
          // Two fixed zeros suffice because b is below 0x20: byte 0x1F becomes 001f after the "u".
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

bool is_valid_email(std::string_view text) {
  const std::string trimmed = trim_white_space(text);
  const std::string_view t = trimmed;
  const std::size_t at = t.find('@');
  if (at == std::string_view::npos) return false;
  const std::string_view local = t.substr(0, at);
  const std::string_view domain = t.substr(at + 1);
  if (local.empty() || domain.empty()) return false;
  if (domain.find('@') != std::string_view::npos) return false;
  if (has_white_space(local) || has_white_space(domain)) return false;
  const std::size_t dot = domain.find('.');
  if (dot == std::string_view::npos) return false;
  // Only the first full stop counts: the domain "b.c" passes, ".b" fails with dot at 0, and "b."
  // fails because nothing follows.
  return dot > 0 && dot + 1 < domain.size();
}

std::size_t count_chars(std::string_view text) {
  if (auto cps = decode_utf8(text)) return cps->size();
  // Ill-formed text: every byte that does not continue a sequence counts.
  std::size_t n = 0;
  for (char c : text) {
    // Continuation bytes have 10 as their top two bits, so the pair C3 A9 adds one.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string feedback_ticket_json(std::string_view email, std::string_view message) {
  std::string out = "{\n";
  const std::pair<std::string_view, std::string_view> members[] = {
      {"email", email}, {"message", message}, {"name", "PC User"}, {"source", "pc"}, {"subject", "feedback"}};
  bool first = true;
  for (const auto& [name, value] : members) {
    // The comma goes before each member except the first, since JSON allows none after the last.
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    append_json_string(out, name);
    out += ": ";
    append_json_string(out, value);
  }
  out += "\n}";
  return out;
}

FeedbackSettings default_feedback_settings() {
  FeedbackSettings settings;
  settings.endpoint = env_var("CORVEL_FEEDBACK_URL").value_or(std::string(kDefaultFeedbackUrl));
  return settings;
}

std::expected<void, std::string> run_feedback(const FeedbackSettings& settings,
                                              std::string_view email, std::string_view message) {
  // Trimming comes before the length check, so surrounding blanks do not count towards the
  // minimum.
  const std::string mail = trim_white_space(email);
  const std::string text = trim_white_space(message);
  if (!is_valid_email(mail)) return std::unexpected(std::string("Please enter a valid email."));
  if (count_chars(text) < kMinFeedbackChars) {
    return std::unexpected("Please write at least " + std::to_string(kMinFeedbackChars) + " characters.");
  }
  const HttpAgent agent = make_agent(settings.time_limit_s);
  auto response = agent.post(settings.endpoint, "application/json; charset=utf-8",
                             feedback_ticket_json(mail, text));
  if (!response) {
    // A Status error means that a server did answer, so its code is shown; the other kinds share
    // the connection text.
    if (response.error().kind == AgentErrorKind::Status) {
      return std::unexpected("Server error (" + std::to_string(response.error().status) + ")");
    }
    return std::unexpected(std::string("No internet connection"));
  }
  // The reply's body is not read.
  return {};
}

void send_feedback(WorkerSender sender, std::string email, std::string message, RepaintHandle repaint) {
  auto result = run_feedback(default_feedback_settings(), email, message);
  // Sent before the repaint request, so that the frame it causes can find the message in the
  // queue.
  sender.send(FeedbackDone{std::move(result)});
  if (repaint) repaint();
}

}  // namespace corvel
