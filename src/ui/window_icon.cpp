/*
 * Turns the embedded PNG into the RGBA image the window host takes, falling back to a transparent
 * pixel so that a bad icon does not stop the window from opening. stb_image is compiled into this
 * unit with static linkage, limited to PNG and memory input.
 */
#include "ui/window_icon.h"

#include <climits>
#include <cstring>

#include "platform/console.h"
#include "ui/embedded_resources.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace corvel {

RgbaImage decode_window_icon(std::span<const std::uint8_t> png) {
  int w = 0, h = 0, channels = 0;
  stbi_uc* pixels = nullptr;
  // stb_image takes the length as an int, so a larger size must be turned away before the cast.
  if (!png.empty() && png.size() <= static_cast<std::size_t>(INT_MAX)) {
    // The final 4 forces four channels whatever the PNG holds; channels receives the file's own
    // count and must not be used for the buffer size.
    pixels = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &channels, 4);
  }
  if (pixels == nullptr || w <= 0 || h <= 0) {
    if (pixels) stbi_image_free(pixels);
    console_err("warn: could not decode the window icon\n");
    return RgbaImage{1, 1, {0, 0, 0, 0}};
  }
  RgbaImage icon;
  icon.width = w;
  icon.height = h;
  // The cast makes the product a size_t, and the pixels are copied before stb's buffer is freed. A
  // 32 x 32 icon takes 4096 bytes.
  icon.pixels.assign(pixels, pixels + static_cast<std::size_t>(w) * h * 4);
  stbi_image_free(pixels);
  return icon;
}

RgbaImage load_window_icon() { return decode_window_icon(embedded_icon_png()); }

}  // namespace corvel
