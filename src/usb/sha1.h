// SHA-1 (FIPS 180-1), used only for the WebSocket accept value.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace corvel {

std::array<std::uint8_t, 20> sha1(std::span<const std::uint8_t> data);

}  // namespace corvel
