// The system's fonts for characters that the embedded face lacks: which font
// the system's own font matching picks for a character (fontconfig on Linux,
// GDI on Windows), and that font file's bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvel {

struct SystemFont {
  std::vector<std::uint8_t> bytes;  // a TrueType / OpenType file or collection
  int index = 0;                    // the face's index in a collection
};

// The font that the system picks for the character and that has a glyph for
// it, as an id for load_system_font; none when no installed font has one.
std::optional<std::string> system_font_for(char32_t c);

// The bytes of the font with that id; none when it cannot be read.
std::optional<SystemFont> load_system_font(const std::string& id);

}  // namespace corvel
