#include "crypto/x25519.h"

#include <gcrypt.h>

#include "crypto/gcrypt_init.h"
#include "crypto/secure_memory.h"

namespace corvel {
namespace {

// The u-coordinates (little-endian, canonical) of the points whose multiple
// by a clamped scalar is the neutral element: the points of order 1, 2, 4 and
// 8 on the curve and on its twist.
constexpr std::uint8_t kLowOrder[][32] = {
    {0x00},
    {0x01},
    {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3, 0xfa, 0xf1, 0x9f, 0xc4, 0x6a,
     0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32, 0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00},
    {0x5f, 0x9c, 0x95, 0xbc, 0xa3, 0x50, 0x8c, 0x24, 0xb1, 0xd0, 0xb1, 0x55, 0x9c, 0x83, 0xef, 0x5b,
     0x04, 0x44, 0x5c, 0xc4, 0x58, 0x1c, 0x8e, 0x86, 0xd8, 0x22, 0x4e, 0xdd, 0xd0, 0x9f, 0x11, 0x57},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
};

// Reduces a u with the top bit already cleared modulo p = 2^255 - 19. Only
// the 19 values p .. 2^255 - 1 are non-canonical; they differ from p in the
// first byte only.
void reduce_u(std::array<std::uint8_t, 32>& u) {
  bool all_ff = u[31] == 0x7f;
  for (std::size_t i = 1; i < 31; ++i) all_ff = all_ff && u[i] == 0xff;
  if (all_ff && u[0] >= 0xed) {
    const std::uint8_t low = static_cast<std::uint8_t>(u[0] - 0xed);
    u.fill(0);
    u[0] = low;
  }
}

bool is_low_order(const std::array<std::uint8_t, 32>& u) {
  for (const auto& point : kLowOrder) {
    bool same = true;
    for (std::size_t i = 0; i < 32; ++i) same = same && u[i] == point[i];
    if (same) return true;
  }
  return false;
}

std::array<std::uint8_t, 32> multiply(std::span<const std::uint8_t, 32> scalar,
                                      const std::array<std::uint8_t, 32>* point) {
  gcrypt_init();
  // Clamped here, so that the result does not depend on whether the library
  // clamps (libgcrypt 1.10 does; clamping twice changes nothing).
  Secret<32> k{scalar};
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;

  std::array<std::uint8_t, 32> u{};
  if (point != nullptr) {
    u = *point;
    u[31] &= 0x7f;
    reduce_u(u);
  } else {
    u[0] = 9;
  }

  std::array<std::uint8_t, 32> result{};
  const gcry_error_t err = gcry_ecc_mul_point(GCRY_ECC_CURVE25519, result.data(), k.data(), u.data());
  if (err != 0) {
    // Versions that refuse the neutral element as a result: RFC 7748 gives
    // zeros there, and only a point of small order leads to it.
    if (is_low_order(u)) {
      result.fill(0);
      return result;
    }
    secure_wipe(result);
    gcrypt_fatal("X25519", err);
  }
  return result;
}

}  // namespace

std::array<std::uint8_t, 32> x25519(std::span<const std::uint8_t, 32> scalar,
                                    std::span<const std::uint8_t, 32> u) {
  std::array<std::uint8_t, 32> point{};
  for (std::size_t i = 0; i < 32; ++i) point[i] = u[i];
  return multiply(scalar, &point);
}

std::array<std::uint8_t, 32> x25519_base(std::span<const std::uint8_t, 32> scalar) {
  return multiply(scalar, nullptr);
}

}  // namespace corvel
