// HKDF with SHA-256 (RFC 5869).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvel {

// The largest output of one HKDF-Expand with SHA-256: 255 blocks of 32 bytes.
inline constexpr std::size_t kHkdfSha256MaxLength = 255 * 32;

// HKDF-Extract: HMAC-SHA256 keyed with the salt over the input keying
// material. An empty salt stands for 32 zero bytes (RFC 5869, section 2.2).
std::array<std::uint8_t, 32> hkdf_extract(std::span<const std::uint8_t> salt,
                                          std::span<const std::uint8_t> ikm);

// HKDF-Expand: `length` bytes of output keying material from the pseudo-random
// key and the info. A length above kHkdfSha256MaxLength is a broken invariant
// of the caller: the process ends with a line on standard error.
std::vector<std::uint8_t> hkdf_expand(std::span<const std::uint8_t, 32> prk,
                                      std::span<const std::uint8_t> info,
                                      std::size_t length);

// Extract then Expand.
std::vector<std::uint8_t> hkdf_sha256(std::span<const std::uint8_t> salt,
                                      std::span<const std::uint8_t> ikm,
                                      std::span<const std::uint8_t> info,
                                      std::size_t length);

}  // namespace corvel
