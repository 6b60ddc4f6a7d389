/*
 * Hashes bytes with SHA-256, either a whole buffer at once or piece by piece through a libgcrypt
 * handle that the hasher owns. Moving a hasher passes the handle on and leaves null behind, which
 * the destructor skips and the next update or finish replaces with a new handle.
 */
#include "crypto/sha256.h"

#include <gcrypt.h>

#include <cstring>
#include <utility>

#include "crypto/gcrypt_init.h"

namespace corvel {
namespace {

gcry_md_hd_t open_sha256() {
  gcrypt_init();
  gcry_md_hd_t hd = nullptr;
  const gcry_error_t err = gcry_md_open(&hd, GCRY_MD_SHA256, 0);
  if (err != 0) gcrypt_fatal("SHA-256 open", err);
  return hd;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  gcrypt_init();
  std::array<std::uint8_t, 32> digest{};
  // An empty span may carry a null pointer, so the library gets a valid address with length 0.
  static const std::uint8_t kNothing = 0;
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), data.empty() ? &kNothing : data.data(),
                      data.size());
  return digest;
}

Sha256::Sha256() : handle_(open_sha256()) {}

Sha256::~Sha256() {
  if (handle_ != nullptr) gcry_md_close(handle_);
}

Sha256::Sha256(Sha256&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // Without this check a self-move would close the handle and then keep it.
  if (this != &other) {
    if (handle_ != nullptr) gcry_md_close(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

void Sha256::update(std::span<const std::uint8_t> data) {
  // A moved-from hasher gets a handle of its own again.
  if (handle_ == nullptr) handle_ = open_sha256();
  if (!data.empty()) gcry_md_write(handle_, data.data(), data.size());
}

std::array<std::uint8_t, 32> Sha256::finish() {
  if (handle_ == nullptr) handle_ = open_sha256();
  std::array<std::uint8_t, 32> digest{};
  const unsigned char* value = gcry_md_read(handle_, GCRY_MD_SHA256);
  if (value == nullptr) gcrypt_fatal("SHA-256 read", GPG_ERR_DIGEST_ALGO);
  // The value points into the handle's own buffer, so it is copied out before the reset.
  std::memcpy(digest.data(), value, digest.size());
  gcry_md_reset(handle_);
  return digest;
}

}  // namespace corvel
