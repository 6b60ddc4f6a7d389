#include "crypto/hmac_sha256.h"

#include <gcrypt.h>

#include "crypto/gcrypt_init.h"

namespace corvel {

std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> data) {
  gcrypt_init();
  gcry_mac_hd_t hd = nullptr;
  gcry_error_t err = gcry_mac_open(&hd, GCRY_MAC_HMAC_SHA256, GCRY_MAC_FLAG_SECURE, nullptr);
  if (err != 0) gcrypt_fatal("HMAC-SHA256 open", err);

  // HMAC pads a short key with zeros to the 64-byte block, so the empty key
  // and a key of 32 zero bytes are the same key; the second one spares the
  // library a zero-length key.
  static const std::uint8_t kZeroKey[32] = {};
  if (key.empty()) {
    err = gcry_mac_setkey(hd, kZeroKey, sizeof kZeroKey);
  } else {
    err = gcry_mac_setkey(hd, key.data(), key.size());
  }
  if (err != 0) gcrypt_fatal("HMAC-SHA256 key", err);
  if (!data.empty()) {
    err = gcry_mac_write(hd, data.data(), data.size());
    if (err != 0) gcrypt_fatal("HMAC-SHA256 write", err);
  }
  std::array<std::uint8_t, 32> tag{};
  std::size_t length = tag.size();
  err = gcry_mac_read(hd, tag.data(), &length);
  if (err != 0 || length != tag.size()) gcrypt_fatal("HMAC-SHA256 read", err);
  gcry_mac_close(hd);
  return tag;
}

}  // namespace corvel
