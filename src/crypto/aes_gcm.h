// AES-128-GCM authenticated decryption (NIST SP 800-38D) through libgcrypt.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvel {

// Decrypts the ciphertext and checks the 16-byte tag over the additional data
// and the ciphertext in constant time. Returns the plaintext, or nothing when
// the tag does not match (the plaintext computed meanwhile is wiped).
std::optional<std::vector<std::uint8_t>> aes128_gcm_open(std::span<const std::uint8_t, 16> key,
                                                         std::span<const std::uint8_t, 12> nonce,
                                                         std::span<const std::uint8_t> aad,
                                                         std::span<const std::uint8_t> ciphertext,
                                                         std::span<const std::uint8_t, 16> tag);

}  // namespace corvel
