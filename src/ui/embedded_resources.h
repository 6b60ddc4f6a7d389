// Files embedded into the program at build time: the DejaVu Sans face the
// window draws its text with, and the window icon (a 256 x 256 RGBA PNG).
#pragma once

#include <cstdint>
#include <span>

namespace corvel {

std::span<const std::uint8_t> embedded_font();
std::span<const std::uint8_t> embedded_icon_png();

}  // namespace corvel
