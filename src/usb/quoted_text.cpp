/*
 * Builds the quoted, escaped console form of a text, working on whole code points so that
 * multi-byte characters stay intact.
 */
#include "usb/quoted_text.h"

#include <fmt/format.h>

#include "util/utf.h"

namespace corvel {

std::string quoted_text(std::string_view text) {
  // Invalid UTF-8 shows as U+FFFD.
  const std::string valid = utf16_to_utf8(utf8_to_utf16(text));
  const auto cps = decode_utf8(valid).value_or(std::u32string{});
  std::string out = "\"";
  for (char32_t c : cps) {
    // Each continue goes to the next code point, past the general test below, so an escaped
    // character is not written a second time.
    switch (c) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      append_utf8(out, c);
    }
  }
  out.push_back('"');
  return out;
}

std::string quoted_text_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted_text(texts[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace corvel
