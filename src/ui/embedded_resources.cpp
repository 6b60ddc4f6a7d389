/*
 * Gives out the embedded font and icon as views of memory linked into the program, without
 * copying, so they stay valid for its whole run.
 */
#include "ui/embedded_resources.h"

// Defined by the build's embedding step (cmake/embed.cmake).
extern "C" const unsigned char corvel_font_ttf[];
extern "C" const unsigned char corvel_font_ttf_end[];
extern "C" const unsigned char corvel_icon_png[];
extern "C" const unsigned char corvel_icon_png_end[];

namespace corvel {

std::span<const std::uint8_t> embedded_font() {
  // The end symbol's address lies just past the last byte.
  return {corvel_font_ttf, static_cast<std::size_t>(corvel_font_ttf_end - corvel_font_ttf)};
}

std::span<const std::uint8_t> embedded_icon_png() {
  return {corvel_icon_png, static_cast<std::size_t>(corvel_icon_png_end - corvel_icon_png)};
}

}  // namespace corvel
