// The pairing QR code as the window's texture "pairing-qr".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/gui_host.h"

namespace corvel {

// One pixel per module with the 4-module quiet zone, opaque black on opaque
// white. None when the text cannot be encoded.
std::optional<RgbaImage> make_qr_image(std::string_view pairing_text);

// Encodes the pairing text and registers the image with the host (nearest
// sampling, clamped, no mipmaps). None, after "warn: could not render the
// pairing QR — Wi-Fi pairing will not work" on standard error, when the text
// cannot be encoded or the upload fails.
std::optional<std::uintptr_t> make_qr_texture(GuiContext& context, std::string_view pairing_text);

}  // namespace corvel
