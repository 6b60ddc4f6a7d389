// HMAC-SHA256 (RFC 2104) through libgcrypt.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace corvel {

// HMAC-SHA256 of the data under the key; any key length, the empty one too.
std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> data);

}  // namespace corvel
