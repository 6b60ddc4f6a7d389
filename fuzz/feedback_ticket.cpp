// The feedback ticket: the input is an e-mail text and a message, split at
// the first NUL byte. The ticket is JSON whose members hold exactly the
// texts given, whatever they contain; the e-mail rule holds its stated
// shape.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "ui/feedback_ticket.h"
#include "util/utf.h"

using namespace corvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\0');
  const std::string_view email = input.substr(0, cut);
  const std::string_view message = cut == std::string_view::npos ? std::string_view{} : input.substr(cut + 1);

  if (is_valid_email(email)) {
    const std::string trimmed = trim_white_space(email);
    const std::size_t at = trimmed.find('@');
    FUZZ_CHECK(at != std::string::npos && at > 0 && trimmed.find('@', at + 1) == std::string::npos);
    const std::size_t dot = trimmed.find('.', at + 1);
    FUZZ_CHECK(dot != std::string::npos && dot > at + 1 && dot + 1 < trimmed.size());
  }
  if (is_valid_utf8(message)) {
    FUZZ_CHECK(count_chars(message) == decode_utf8(message)->size());
  }

  // Texts as the dialog hands them over: valid UTF-8.
  if (!is_valid_utf8(email) || !is_valid_utf8(message)) return 0;
  const std::string json = feedback_ticket_json(email, message);
  const auto parsed = nlohmann::json::parse(json, nullptr, false);
  FUZZ_CHECK(!parsed.is_discarded() && parsed.is_object());
  FUZZ_CHECK(parsed.value("email", std::string("\x01")) == email);
  FUZZ_CHECK(parsed.value("message", std::string("\x01")) == message);
  for (const char* member : {"name", "source", "subject"}) FUZZ_CHECK(parsed.contains(member) && parsed[member].is_string());
  return 0;
}
