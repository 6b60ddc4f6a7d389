// The window icon, decoded from the PNG embedded in the program.
#pragma once

#include <cstdint>
#include <span>

#include "platform/gui_host.h"

namespace corvel {

// Decodes PNG bytes into 8-bit RGBA (any colour type or bit depth). On
// failure: "warn: could not decode the window icon" on standard error and
// the 1 x 1 fully transparent icon.
RgbaImage decode_window_icon(std::span<const std::uint8_t> png);

// The embedded icon, decoded.
RgbaImage load_window_icon();

}  // namespace corvel
