// AES-128-GCM authenticated decryption (NIST SP 800-38D) through libgcrypt.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "crypto/secure_memory.h"

namespace corvel {

// Decrypts the ciphertext and checks the 16-byte tag over the additional data
// and the ciphertext in constant time. Returns the plaintext, or nothing when
// the tag does not match (the plaintext computed meanwhile is wiped).
std::optional<std::vector<std::uint8_t>> aes128_gcm_open(std::span<const std::uint8_t, 16> key,
                                                         std::span<const std::uint8_t, 12> nonce,
                                                         std::span<const std::uint8_t> aad,
                                                         std::span<const std::uint8_t> ciphertext,
                                                         std::span<const std::uint8_t, 16> tag);

// One key's cipher handle, opened and keyed once and reset for every message,
// so that a stream of messages under one key costs no handle, key schedule or
// allocation each. The handle lives in libgcrypt's secure memory and is wiped
// when it is closed; a copy gets a handle of its own under the same key.
class Aes128GcmOpener {
 public:
  explicit Aes128GcmOpener(std::span<const std::uint8_t, 16> key);
  Aes128GcmOpener(const Aes128GcmOpener& other);
  Aes128GcmOpener& operator=(const Aes128GcmOpener& other);
  Aes128GcmOpener(Aes128GcmOpener&& other) noexcept;
  Aes128GcmOpener& operator=(Aes128GcmOpener&& other) noexcept;
  ~Aes128GcmOpener();

  // Decrypts into plaintext (of the ciphertext's size) and checks the tag in
  // constant time. False when the tag does not match; plaintext is wiped then.
  bool open(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t, 16> tag,
            std::span<std::uint8_t> plaintext);

 private:
  void close() noexcept;
  Secret<16> key_;
  void* handle_ = nullptr;  // gcry_cipher_hd_t
};

}  // namespace corvel
