#include "util/utf.h"

namespace corvel {

namespace {

// Decodes one code point at bytes[i]; returns its length, or 0 when the
// sequence there is not well formed.
size_t decode_one(std::string_view b, size_t i, char32_t& cp) {
  const auto c0 = static_cast<unsigned char>(b[i]);
  if (c0 < 0x80) {
    cp = c0;
    return 1;
  }
  size_t len;
  char32_t min;
  if ((c0 & 0xE0) == 0xC0) {
    len = 2; cp = c0 & 0x1F; min = 0x80;
  } else if ((c0 & 0xF0) == 0xE0) {
    len = 3; cp = c0 & 0x0F; min = 0x800;
  } else if ((c0 & 0xF8) == 0xF0) {
    len = 4; cp = c0 & 0x07; min = 0x10000;
  } else {
    // A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot start a sequence.
    return 0;
  }
  // Must come before the loop, which would otherwise read past the end of a sequence cut short.
  if (i + len > b.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(b[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // The minimum rejects overlong forms: C0 80 decodes to 0, below 0x80 for two bytes. Surrogates
  // and values past U+10FFFF have the right bit pattern too, so they are refused here by value.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// The length of the maximal subpart at bytes[i], where the sequence there is
// not well formed: the longest start of a well-formed sequence found there,
// or 1 when the byte cannot begin one. Each such run stands for one U+FFFD.
size_t maximal_subpart(std::string_view b, size_t i) {
  const auto c0 = static_cast<unsigned char>(b[i]);
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  size_t n = 1;
  for (; n < len && i + n < b.size(); ++n) {
    const auto c = static_cast<unsigned char>(b[i + n]);
    if (n == 1 ? (c < lo || c > hi) : (c & 0xC0) != 0x80) break;
  }
  return n;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  char32_t cp;
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = decode_one(bytes, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::optional<std::u32string> decode_utf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  char32_t cp;
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = decode_one(bytes, i, cp);
    if (n == 0) return std::nullopt;
    out.push_back(cp);
    i += n;
  }
  return out;
}

// Picks the shortest form by range and does not check the value: U+20AC falls in the third and
// becomes E2 82 AC. A surrogate would also be written as three bytes, which decode_one then
// rejects.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) append_utf8(out, cp);
  return out;
}

std::string utf16_to_utf8(std::u16string_view u) {
  std::string out;
  out.reserve(u.size());
  for (size_t i = 0; i < u.size(); ++i) {
    const char16_t c = u[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
        // Each half carries 10 bits above 0x10000: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
        // = 0x1F600.
        const char32_t cp = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) +
                            (static_cast<char32_t>(u[i + 1]) - 0xDC00);
        append_utf8(out, cp);
        ++i;
      } else {
        // Only the high surrogate is used up; the unit after it is looked at on its own in the
        // next round.
        append_utf8(out, 0xFFFD);
      }
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view b) {
  std::u16string out;
  out.reserve(b.size());
  char32_t cp;
  for (size_t i = 0; i < b.size();) {
    size_t n = decode_one(b, i, cp);
    if (n == 0) {
      cp = 0xFFFD;
      n = maximal_subpart(b, i);
    }
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return out;
}

bool is_unicode_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string trim_white_space(std::string_view text) {
  auto cps = decode_utf8(text);
  if (!cps) {
    size_t b = 0, e = text.size();
    while (b < e && is_unicode_white_space(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && is_unicode_white_space(static_cast<unsigned char>(text[e - 1]))) --e;
    return std::string(text.substr(b, e - b));
  }
  size_t b = 0, e = cps->size();
  while (b < e && is_unicode_white_space((*cps)[b])) ++b;
  while (e > b && is_unicode_white_space((*cps)[e - 1])) --e;
  return encode_utf8(std::u32string_view(*cps).substr(b, e - b));
}

std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> parts;
  std::string cur;
  char32_t cp;
  for (size_t i = 0; i < text.size();) {
    size_t n = decode_one(text, i, cp);
    if (n == 0) {
      // A malformed byte is kept unchanged in the current piece and never separates pieces.
      cur.push_back(text[i]);
      ++i;
      continue;
    }
    if (is_unicode_white_space(cp)) {
      if (!cur.empty()) parts.push_back(std::move(cur));
      // Needed after the move, which leaves the string valid but with unspecified content.
      cur.clear();
    } else {
      cur.append(text.substr(i, n));
    }
    i += n;
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  return parts;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Working bytewise is sound for UTF-8, since all bytes of a multi-byte character are 0x80 or
    // above.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace corvel
