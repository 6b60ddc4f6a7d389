#include "util/utf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvel {
namespace {

// Ill-formed UTF-8 becomes one U+FFFD per maximal subpart: the longest start
// of a well-formed sequence, or a single byte that cannot begin one.
TEST(Utf8ToUtf16, ReplacesEachMaximalSubpartOnce) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Unicode's own example of the practice.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      // Cut short, at the end or by another byte: one replacement.
      {"ab\xE2\x82", "ab" + r},
      {"\xF0\x9F\x98", r},
      {"\xE1\x80" "A", r + "A"},
      {"\xF1\x80\x80" "A", r + "A"},
      // Bytes that begin nothing (overlong leads, beyond U+10FFFF, stray
      // continuation bytes): one each.
      {"\xC0\xAF", r + r},
      {"\xF5\x80", r + r},
      {"\xFF\xFE", r + r},
      // A second byte outside the lead's range ends the subpart after the lead.
      {"\xE0\x80\xAF", r + r + r},          // overlong
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF0\x80\x80\x41", r + r + r + "A"},
      // Well-formed text around a bad sequence is kept.
      {"\xC3\xA9\xE2\x82\xC3\xA9", "\xC3\xA9" + r + "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [bytes, expected] : cases) {
    EXPECT_EQ(utf16_to_utf8(utf8_to_utf16(bytes)), expected) << testing::PrintToString(bytes);
  }
}

}  // namespace
}  // namespace corvel
