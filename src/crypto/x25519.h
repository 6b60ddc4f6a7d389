// X25519 (RFC 7748, section 5) through libgcrypt.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace corvel {

// X25519(scalar, u): the scalar is clamped (the low 3 bits of its first byte
// cleared, the top bit of its last byte cleared and the bit below it set), the
// top bit of u is ignored and a non-canonical u is taken modulo 2^255 - 19. A
// point of small order gives 32 zero bytes, which is returned, not refused.
std::array<std::uint8_t, 32> x25519(std::span<const std::uint8_t, 32> scalar,
                                    std::span<const std::uint8_t, 32> u);

// X25519(scalar, 9): the public key of the secret scalar.
std::array<std::uint8_t, 32> x25519_base(std::span<const std::uint8_t, 32> scalar);

}  // namespace corvel
