#include "crypto/aes_gcm.h"

#include <gcrypt.h>

#include "crypto/gcrypt_init.h"
#include "crypto/secure_memory.h"

namespace corvel {
namespace {

// Closes the handle on every path; gcry_cipher_close wipes the key schedule.
class CipherHandle {
 public:
  CipherHandle() {
    const gcry_error_t err =
        gcry_cipher_open(&hd_, GCRY_CIPHER_AES128, GCRY_CIPHER_MODE_GCM, GCRY_CIPHER_SECURE);
    if (err != 0) gcrypt_fatal("AES-128-GCM open", err);
  }
  ~CipherHandle() { gcry_cipher_close(hd_); }
  CipherHandle(const CipherHandle&) = delete;
  CipherHandle& operator=(const CipherHandle&) = delete;
  gcry_cipher_hd_t get() const { return hd_; }

 private:
  gcry_cipher_hd_t hd_ = nullptr;
};

}  // namespace

std::optional<std::vector<std::uint8_t>> aes128_gcm_open(std::span<const std::uint8_t, 16> key,
                                                         std::span<const std::uint8_t, 12> nonce,
                                                         std::span<const std::uint8_t> aad,
                                                         std::span<const std::uint8_t> ciphertext,
                                                         std::span<const std::uint8_t, 16> tag) {
  gcrypt_init();
  CipherHandle cipher;
  gcry_error_t err = gcry_cipher_setkey(cipher.get(), key.data(), key.size());
  if (err != 0) gcrypt_fatal("AES-128-GCM key", err);
  err = gcry_cipher_setiv(cipher.get(), nonce.data(), nonce.size());
  if (err != 0) gcrypt_fatal("AES-128-GCM nonce", err);
  if (!aad.empty()) {
    err = gcry_cipher_authenticate(cipher.get(), aad.data(), aad.size());
    if (err != 0) gcrypt_fatal("AES-128-GCM additional data", err);
  }

  std::vector<std::uint8_t> plaintext(ciphertext.size());
  if (!ciphertext.empty()) {
    gcry_cipher_final(cipher.get());
    err = gcry_cipher_decrypt(cipher.get(), plaintext.data(), plaintext.size(), ciphertext.data(),
                              ciphertext.size());
    if (err != 0) {
      secure_wipe(plaintext);
      gcrypt_fatal("AES-128-GCM decrypt", err);
    }
  }

  // Constant-time comparison inside libgcrypt.
  err = gcry_cipher_checktag(cipher.get(), tag.data(), tag.size());
  if (err == 0) return plaintext;
  secure_wipe(plaintext);
  if (gcry_err_code(err) == GPG_ERR_CHECKSUM) return std::nullopt;
  gcrypt_fatal("AES-128-GCM tag check", err);
}

}  // namespace corvel
