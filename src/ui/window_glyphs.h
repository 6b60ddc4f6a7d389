// The characters that the window's texts show and the faces that draw them.
// The embedded face is loaded for Latin, Greek, Cyrillic and the general
// punctuation; any other character (a device name in Chinese, an Arabic
// message typed into the feedback dialog) is noted when a text holding it is
// drawn, and the font atlas is then built again with it: from the embedded
// face where it has the glyph, else from the font that the system picks for
// the character. So the atlas holds the glyphs actually shown, not tens of
// thousands loaded at start-up. ImGui stores characters in 16 bits: nothing
// above U+FFFF is drawn.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

// One face of the atlas with the ImGui glyph ranges it is loaded for (pairs
// of first and last character, ending in 0).
struct GlyphFace {
  std::span<const std::uint8_t> bytes;
  int index = 0;  // in a font collection
  bool embedded = false;
  std::vector<std::uint16_t> ranges;
};

class WindowGlyphs {
 public:
  WindowGlyphs();
  WindowGlyphs(const WindowGlyphs&) = delete;
  WindowGlyphs& operator=(const WindowGlyphs&) = delete;
  ~WindowGlyphs();

  // Notes the characters of a text that is drawn; true when one of them is
  // new (the atlas is then due to be built again).
  bool note(std::string_view text);

  // Characters were noted since the faces were last taken.
  bool changed() const { return !pending_.empty(); }

  // The faces for the atlas, the embedded one first: finds a face for every
  // character noted since the last call.
  const std::vector<GlyphFace>& faces();

 private:
  struct Loaded;
  void place(char32_t c);

  std::set<char32_t> seen_;
  std::vector<char32_t> pending_;
  std::set<std::string> ids_;  // system fonts asked for already
  std::vector<std::unique_ptr<Loaded>> loaded_;
  std::vector<GlyphFace> faces_;
};

}  // namespace corvel
