// UTF-8 / UTF-16 conversion and validation, and Unicode White_Space trimming.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes well-formed UTF-8 into code points; none when it is not well formed.
std::optional<std::u32string> decode_utf8(std::string_view bytes);

// Encodes code points as UTF-8 (code points must be scalar values).
std::string encode_utf8(std::u32string_view cps);
void append_utf8(std::string& out, char32_t cp);

// UTF-16 with replacement: an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view units);
// UTF-8 to UTF-16; each maximal subpart of an ill-formed sequence (the
// longest start of a well-formed sequence there, else one byte) becomes one
// U+FFFD, as Unicode recommends.
std::u16string utf8_to_utf16(std::string_view bytes);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);

// Removes leading and trailing Unicode white space from UTF-8 text. Text that
// is not well-formed UTF-8 is trimmed of ASCII white space only.
std::string trim_white_space(std::string_view text);

// Splits UTF-8 text at runs of Unicode white space, dropping empty pieces.
std::vector<std::string> split_white_space(std::string_view text);

// Lower-cases the ASCII letters A-Z; every other byte is unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace corvel
