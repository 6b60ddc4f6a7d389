/*
 * Decrypts and authenticates AES-128-GCM messages with libgcrypt. An Aes128GcmOpener keeps a keyed
 * cipher handle beside a copy of its key, so many messages can be opened without repeating the key
 * setup; aes128_gcm_open wraps one for a single message. A wrong tag is an ordinary false or none,
 * while misuse and library errors go to the fatal handlers.
 */
#include "crypto/aes_gcm.h"

#include <gcrypt.h>

#include <utility>

#include "crypto/gcrypt_init.h"

namespace corvel {
namespace {

// gcrypt_init comes first because libgcrypt has to be initialised before a cipher is opened. The
// caller owns the returned handle.
gcry_cipher_hd_t open_keyed(std::span<const std::uint8_t, 16> key) {
  gcrypt_init();
  gcry_cipher_hd_t hd = nullptr;
  gcry_error_t err = gcry_cipher_open(&hd, GCRY_CIPHER_AES128, GCRY_CIPHER_MODE_GCM, GCRY_CIPHER_SECURE);
  if (err != 0) gcrypt_fatal("AES-128-GCM open", err);
  err = gcry_cipher_setkey(hd, key.data(), key.size());
  if (err != 0) gcrypt_fatal("AES-128-GCM key", err);
  return hd;
}

}  // namespace

Aes128GcmOpener::Aes128GcmOpener(std::span<const std::uint8_t, 16> key) : key_(key), handle_(open_keyed(key)) {}

// Each opener closes its own handle, so a copy cannot share one and sets up a second from the key.
// It reads its own key_, which must therefore be declared before handle_. Copying an opener
// without a handle gives another without one.
Aes128GcmOpener::Aes128GcmOpener(const Aes128GcmOpener& other)
    : key_(other.key_), handle_(other.handle_ != nullptr ? open_keyed(key_.span()) : nullptr) {}

Aes128GcmOpener& Aes128GcmOpener::operator=(const Aes128GcmOpener& other) {
  if (this != &other) {
    // The old handle is released before handle_ is overwritten, or it would leak. The
    // self-assignment test keeps this from closing the handle about to be copied.
    close();
    key_ = other.key_;
    handle_ = other.handle_ != nullptr ? open_keyed(key_.span()) : nullptr;
  }
  return *this;
}

// The source is left with a null handle, so its destructor closes nothing and a later open on it
// is fatal.
Aes128GcmOpener::Aes128GcmOpener(Aes128GcmOpener&& other) noexcept
    : key_(std::move(other.key_)), handle_(std::exchange(other.handle_, nullptr)) {}

Aes128GcmOpener& Aes128GcmOpener::operator=(Aes128GcmOpener&& other) noexcept {
  if (this != &other) {
    close();
    key_ = std::move(other.key_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Aes128GcmOpener::~Aes128GcmOpener() { close(); }

void Aes128GcmOpener::close() noexcept {
  // gcry_cipher_close wipes the key schedule.
  if (handle_ != nullptr) gcry_cipher_close(static_cast<gcry_cipher_hd_t>(handle_));
  // Clearing the pointer makes a second close do nothing.
  handle_ = nullptr;
}

bool Aes128GcmOpener::open(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
                           std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t, 16> tag,
                           std::span<std::uint8_t> plaintext) {
  // GCM keeps the length: 20 bytes of ciphertext give 20 bytes of plaintext, with the tag passed
  // separately.
  if (handle_ == nullptr || plaintext.size() != ciphertext.size()) {
    crypto_fatal("AES-128-GCM open on a handle without a key or with a wrong output size");
  }
  const auto hd = static_cast<gcry_cipher_hd_t>(handle_);
  // Reset drops the previous message's state but keeps the key. The nonce must then be set before
  // any data, and the additional data must go in before the ciphertext.
  gcry_error_t err = gcry_cipher_reset(hd);
  if (err != 0) gcrypt_fatal("AES-128-GCM reset", err);
  err = gcry_cipher_setiv(hd, nonce.data(), nonce.size());
  if (err != 0) gcrypt_fatal("AES-128-GCM nonce", err);
  if (!aad.empty()) {
    err = gcry_cipher_authenticate(hd, aad.data(), aad.size());
    if (err != 0) gcrypt_fatal("AES-128-GCM additional data", err);
  }
  if (!ciphertext.empty()) {
    // Marks the next decrypt call as the last, since the whole ciphertext goes through in one
    // call.
    gcry_cipher_final(hd);
    err = gcry_cipher_decrypt(hd, plaintext.data(), plaintext.size(), ciphertext.data(), ciphertext.size());
    if (err != 0) {
      secure_wipe(plaintext);
      gcrypt_fatal("AES-128-GCM decrypt", err);
    }
  }
  // Constant-time comparison inside libgcrypt.
  err = gcry_cipher_checktag(hd, tag.data(), tag.size());
  if (err == 0) return true;
  // Decryption has already written to the caller's buffer before the tag was checked, so the
  // unauthenticated bytes are wiped on every failure.
  secure_wipe(plaintext);
  // Only a tag mismatch is reported to the caller; another error means the check itself failed.
  if (gcry_err_code(err) == GPG_ERR_CHECKSUM) return false;
  gcrypt_fatal("AES-128-GCM tag check", err);
}

std::optional<std::vector<std::uint8_t>> aes128_gcm_open(std::span<const std::uint8_t, 16> key,
                                                         std::span<const std::uint8_t, 12> nonce,
                                                         std::span<const std::uint8_t> aad,
                                                         std::span<const std::uint8_t> ciphertext,
                                                         std::span<const std::uint8_t, 16> tag) {
  Aes128GcmOpener opener(key);
  std::vector<std::uint8_t> plaintext(ciphertext.size());
  // An empty ciphertext with a valid tag gives an empty vector, which differs from none, the
  // result for a wrong tag.
  if (!opener.open(nonce, aad, ciphertext, tag, plaintext)) return std::nullopt;
  return plaintext;
}

}  // namespace corvel
