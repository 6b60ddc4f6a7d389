// The window's dark theme: the palette, the ImGui style built from it, and
// the text sizes (the DejaVu Sans face at every size the window uses, with
// the system's fonts merged in for the other scripts shown).
#pragma once

#include <array>
#include <cstdint>

#include "ui/window_glyphs.h"

struct ImFont;

namespace corvel {

struct Rgba {
  std::uint8_t r, g, b, a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

inline constexpr Rgba TEXT_COLOR{234, 222, 216};
inline constexpr Rgba BRIGHT_TEXT_COLOR{246, 237, 233};
inline constexpr Rgba ACCENT_COLOR{255, 85, 0};
inline constexpr Rgba BACKGROUND_COLOR{26, 18, 16};
inline constexpr Rgba SURFACE_COLOR{37, 26, 23};
inline constexpr Rgba BORDER_COLOR{63, 46, 40};
inline constexpr Rgba RAISED_COLOR{54, 38, 31};
inline constexpr Rgba DEEP_COLOR{20, 13, 11};
// ACCENT_COLOR at alpha 89, premultiplied: (89, 30, 0, 89).
inline constexpr Rgba SELECTION_FILL{89, 30, 0, 89};
inline constexpr Rgba ERROR_COLOR{255, 107, 91};
inline constexpr Rgba SUCCESS_COLOR{76, 217, 123};
inline constexpr Rgba WHITE_COLOR{255, 255, 255};
// Weak (dimmed) text: TEXT_COLOR with every channel times 0.6, premultiplied.
inline constexpr Rgba WEAK_TEXT_COLOR{140, 133, 130, 153};

// Text sizes in points.
inline constexpr float kHeadingSize = 21.0f;
inline constexpr float kBodySize = 14.0f;
inline constexpr float kButtonSize = 14.0f;

// The faces the window draws with, one per size in points.
struct UiFonts {
  ImFont* heading = nullptr;  // 21
  ImFont* body = nullptr;     // 14 (also buttons)
  ImFont* size13 = nullptr;
  ImFont* size12 = nullptr;
  ImFont* size11 = nullptr;
};

// ImGui's packed colour (premultiplied colours are converted back to straight
// alpha, which is what ImGui blends with).
std::uint32_t to_imgui(Rgba c);

// The clear colour: BACKGROUND_COLOR, opaque, in 0..1.
std::array<float, 4> clear_color();

// Installs the dark theme into the current ImGui context: the palette on
// ImGui's style colours, 1.0-wide outlines, corner radii, item spacing 8 x 6
// and button padding 12 x 7, all scaled by pixels_per_point from ImGui's
// defaults; and replaces the fonts with the embedded face at each size (the
// first one, 14, is the default). Called again when the scale changes.
UiFonts apply_theme(float pixels_per_point, WindowGlyphs& glyphs);

// Replaces the fonts with the faces of glyphs at each size: the embedded face
// with the system fonts merged into it for the characters it lacks. Called
// again when new characters were noted.
UiFonts build_fonts(float pixels_per_point, WindowGlyphs& glyphs);

}  // namespace corvel
