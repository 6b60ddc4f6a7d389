#include "platform/system_fonts.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>

namespace corvel {

namespace {

// GDI finds a font for a script through its character set.
BYTE charset_for(char32_t c) {
  if ((c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) || (c >= 0xFF66 && c <= 0xFF9F)) {
    return SHIFTJIS_CHARSET;  // kana
  }
  if ((c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F) || (c >= 0xAC00 && c <= 0xD7AF)) {
    return HANGUL_CHARSET;
  }
  if ((c >= 0x2E80 && c <= 0x2FDF) || (c >= 0x3000 && c <= 0x303F) || (c >= 0x3190 && c <= 0x9FFF) ||
      (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFFEF)) {
    return GB2312_CHARSET;  // Han, CJK punctuation and full-width forms
  }
  if (c >= 0x0E00 && c <= 0x0E7F) return THAI_CHARSET;
  if ((c >= 0x0600 && c <= 0x06FF) || (c >= 0x0750 && c <= 0x077F) || (c >= 0xFB50 && c <= 0xFDFF) ||
      (c >= 0xFE70 && c <= 0xFEFF)) {
    return ARABIC_CHARSET;
  }
  if ((c >= 0x0590 && c <= 0x05FF) || (c >= 0xFB1D && c <= 0xFB4F)) return HEBREW_CHARSET;
  if (c >= 0x0370 && c <= 0x03FF) return GREEK_CHARSET;
  if (c >= 0x0400 && c <= 0x052F) return RUSSIAN_CHARSET;
  if (c >= 0x0100 && c <= 0x024F) return EASTEUROPE_CHARSET;
  return DEFAULT_CHARSET;
}

// A memory DC with a font of that face and character set selected, for one
// look-up; everything is released with it.
class SelectedFont {
 public:
  SelectedFont(const wchar_t* face, BYTE charset) {
    dc_ = CreateCompatibleDC(nullptr);
    font_ = CreateFontW(-32, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, charset, OUT_OUTLINE_PRECIS,
                        CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, face);
    if (dc_ && font_) previous_ = SelectObject(dc_, font_);
  }
  ~SelectedFont() {
    if (previous_) SelectObject(dc_, previous_);
    if (font_) DeleteObject(font_);
    if (dc_) DeleteDC(dc_);
  }
  SelectedFont(const SelectedFont&) = delete;
  SelectedFont& operator=(const SelectedFont&) = delete;
  bool ok() const { return previous_ != nullptr; }
  HDC dc() const { return dc_; }

 private:
  HDC dc_ = nullptr;
  HFONT font_ = nullptr;
  HGDIOBJ previous_ = nullptr;
};

constexpr DWORD kCollectionTag = 0x66637474;  // 'ttcf' as GetFontData takes it

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

std::optional<std::string> system_font_for(char32_t c) {
  if (c > 0xFFFF) return std::nullopt;
  const BYTE charset = charset_for(c);
  SelectedFont font(L"", charset);
  if (!font.ok()) return std::nullopt;
  const wchar_t ch = static_cast<wchar_t>(c);
  WORD glyph = 0xFFFF;
  if (GetGlyphIndicesW(font.dc(), &ch, 1, &glyph, GGI_MARK_NONEXISTING_GLYPHS) == GDI_ERROR || glyph == 0xFFFF) {
    return std::nullopt;
  }
  wchar_t face[LF_FACESIZE] = {};
  if (GetTextFaceW(font.dc(), LF_FACESIZE, face) == 0) return std::nullopt;
  // "<charset>:<face name>" in UTF-16 code units kept as bytes.
  std::string id = std::to_string(charset) + ":";
  for (const wchar_t* p = face; *p; ++p) {
    id.push_back(static_cast<char>(*p & 0xFF));
    id.push_back(static_cast<char>((*p >> 8) & 0xFF));
  }
  return id;
}

std::optional<SystemFont> load_system_font(const std::string& id) {
  const auto colon = id.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const BYTE charset = static_cast<BYTE>(std::atoi(id.substr(0, colon).c_str()));
  std::wstring face;
  for (std::size_t i = colon + 1; i + 1 < id.size(); i += 2) {
    face.push_back(static_cast<wchar_t>(static_cast<unsigned char>(id[i]) |
                                        (static_cast<unsigned char>(id[i + 1]) << 8)));
  }
  SelectedFont font(face.c_str(), charset);
  if (!font.ok()) return std::nullopt;
  SystemFont out;
  // A collection comes whole ('ttcf'); the face's own offset table (table 0)
  // then tells which of its fonts is the selected one.
  const DWORD whole = GetFontData(font.dc(), kCollectionTag, 0, nullptr, 0);
  if (whole != GDI_ERROR && whole > 12) {
    out.bytes.resize(whole);
    if (GetFontData(font.dc(), kCollectionTag, 0, out.bytes.data(), whole) != whole) return std::nullopt;
    if (std::memcmp(out.bytes.data(), "ttcf", 4) == 0) {
      std::uint8_t head[12];
      if (GetFontData(font.dc(), 0, 0, head, sizeof head) != sizeof head) return std::nullopt;
      const std::uint32_t count = be32(out.bytes.data() + 8);
      for (std::uint32_t i = 0; i < count && 12 + 4 * (i + 1) <= out.bytes.size(); ++i) {
        const std::uint32_t offset = be32(out.bytes.data() + 12 + 4 * i);
        if (offset + sizeof head <= out.bytes.size() && std::memcmp(out.bytes.data() + offset, head, sizeof head) == 0) {
          // The table directories must agree as well, not only their size.
          const std::uint32_t tables = (std::uint32_t{head[4]} << 8) | head[5];
          std::vector<std::uint8_t> dir(12 + 16 * tables);
          if (GetFontData(font.dc(), 0, 0, dir.data(), static_cast<DWORD>(dir.size())) != dir.size()) continue;
          if (offset + dir.size() <= out.bytes.size() &&
              std::memcmp(out.bytes.data() + offset, dir.data(), dir.size()) == 0) {
            out.index = static_cast<int>(i);
            return out;
          }
        }
      }
      return std::nullopt;
    }
    return out;
  }
  const DWORD size = GetFontData(font.dc(), 0, 0, nullptr, 0);
  if (size == GDI_ERROR || size == 0) return std::nullopt;
  out.bytes.resize(size);
  if (GetFontData(font.dc(), 0, 0, out.bytes.data(), size) != size) return std::nullopt;
  return out;
}

}  // namespace corvel
