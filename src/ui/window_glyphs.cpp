#include "ui/window_glyphs.h"

#include <optional>

#include "platform/system_fonts.h"
#include "ui/embedded_resources.h"
#include "util/utf.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wcast-qual"
#define STB_TRUETYPE_IMPLEMENTATION
#define STBTT_STATIC
#include <stb/stb_truetype.h>
#pragma GCC diagnostic pop

namespace corvel {

namespace {

// Latin with its extensions, Greek, Cyrillic and the general punctuation
// (the dashes, U+00B7 and U+2026 the window's own texts use).
constexpr std::uint16_t kBaseRanges[] = {0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x04FF, 0x2000, 0x206F};

// The most system fonts the atlas takes besides the embedded face.
constexpr std::size_t kMaxSystemFonts = 8;

bool in_base(char32_t c) {
  for (std::size_t i = 0; i < std::size(kBaseRanges); i += 2) {
    if (c >= kBaseRanges[i] && c <= kBaseRanges[i + 1]) return true;
  }
  return false;
}

}  // namespace

struct WindowGlyphs::Loaded {
  std::vector<std::uint8_t> bytes;  // empty for the embedded face
  std::span<const std::uint8_t> data;
  int index = 0;
  stbtt_fontinfo info{};
  std::vector<char32_t> chars;  // placed on this face beyond the base ranges

  bool open(std::span<const std::uint8_t> font, int face) {
    data = font;
    index = face;
    const int offset = stbtt_GetFontOffsetForIndex(data.data(), face);
    return offset >= 0 && stbtt_InitFont(&info, data.data(), offset) != 0;
  }
  bool has(char32_t c) const { return stbtt_FindGlyphIndex(&info, static_cast<int>(c)) != 0; }
};

WindowGlyphs::WindowGlyphs() {
  auto embedded = std::make_unique<Loaded>();
  embedded->open(embedded_font(), 0);
  loaded_.push_back(std::move(embedded));
  faces();
}

WindowGlyphs::~WindowGlyphs() = default;

bool WindowGlyphs::note(std::string_view text) {
  bool plain = true;
  for (const char ch : text) plain = plain && static_cast<unsigned char>(ch) < 0x80;
  if (plain) return false;
  const auto decoded = decode_utf8(text);
  if (!decoded) return false;
  bool added = false;
  for (const char32_t c : *decoded) {
    if (c > 0xFFFF || c < 0x20 || in_base(c) || !seen_.insert(c).second) continue;
    pending_.push_back(c);
    added = true;
  }
  return added;
}

void WindowGlyphs::place(char32_t c) {
  for (auto& face : loaded_) {
    if (face->has(c)) {
      face->chars.push_back(c);
      return;
    }
  }
  if (loaded_.size() > kMaxSystemFonts) return;
  const auto id = system_font_for(c);
  if (!id || !ids_.insert(*id).second) return;  // none, or a face already loaded that lacks it
  auto font = load_system_font(*id);
  if (!font) return;
  auto face = std::make_unique<Loaded>();
  face->bytes = std::move(font->bytes);
  if (!face->open(face->bytes, font->index) || !face->has(c)) return;
  face->chars.push_back(c);
  loaded_.push_back(std::move(face));
}

const std::vector<GlyphFace>& WindowGlyphs::faces() {
  if (!pending_.empty() || faces_.empty()) {
    for (const char32_t c : pending_) place(c);
    pending_.clear();
    faces_.clear();
    for (std::size_t i = 0; i < loaded_.size(); ++i) {
      const Loaded& face = *loaded_[i];
      GlyphFace out;
      out.bytes = face.data;
      out.index = face.index;
      out.embedded = i == 0;
      if (i == 0) out.ranges.assign(std::begin(kBaseRanges), std::end(kBaseRanges));
      for (const char32_t c : face.chars) {
        out.ranges.push_back(static_cast<std::uint16_t>(c));
        out.ranges.push_back(static_cast<std::uint16_t>(c));
      }
      if (out.ranges.empty()) continue;
      out.ranges.push_back(0);
      faces_.push_back(std::move(out));
    }
  }
  return faces_;
}

}  // namespace corvel
