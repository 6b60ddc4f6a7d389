/*
 * Turns the pairing text into an RGBA image and uploads it as a texture. Failed encoding and
 * failed upload meet in one warning and an empty result.
 */
#include "ui/qr_texture.h"

#include "platform/console.h"
#include "ui/qr.h"

namespace corvel {

std::optional<RgbaImage> make_qr_image(std::string_view pairing_text) {
  const auto matrix = encode_qr(pairing_text);
  if (!matrix) return std::nullopt;
  const int w = matrix->rendered_size();
  RgbaImage image;
  image.width = w;
  image.height = w;
  // Starts opaque white, quiet zone included; the loop then blackens the dark modules and leaves
  // alpha at 255.
  image.pixels.assign(static_cast<std::size_t>(w) * w * 4, 255);
  for (int y = 0; y < matrix->size; ++y) {
    for (int x = 0; x < matrix->size; ++x) {
      if (!matrix->dark(x, y)) continue;
      // For a 21-module symbol w is 29, so module (0, 0) starts at byte (4 * 29 + 4) * 4 = 480.
      const std::size_t at = (static_cast<std::size_t>(y + kQrQuietZone) * w + (x + kQrQuietZone)) * 4;
      image.pixels[at] = 0;
      image.pixels[at + 1] = 0;
      image.pixels[at + 2] = 0;
    }
  }
  return image;
}

std::optional<std::uintptr_t> make_qr_texture(GuiContext& context, std::string_view pairing_text) {
  const auto image = make_qr_image(pairing_text);
  std::optional<std::uintptr_t> texture;
  if (image) texture = context.upload_texture(*image);
  if (!texture) console_err("warn: could not render the pairing QR — Wi-Fi pairing will not work\n");
  return texture;
}

}  // namespace corvel
