/*
 * Turns input keying material into key bytes of a requested length by chaining HMAC-SHA256 calls.
 * The combined function condenses the material into a 32-byte key, then stretches that key block
 * by block, each block feeding the next. No state survives a call; wiping the returned bytes is up
 * to the caller.
 */
#include "crypto/hkdf.h"

#include <algorithm>
#include <string>

#include "crypto/gcrypt_init.h"
#include "crypto/hmac_sha256.h"
#include "crypto/secure_memory.h"

namespace corvel {

std::array<std::uint8_t, 32> hkdf_extract(std::span<const std::uint8_t> salt,
                                          std::span<const std::uint8_t> ikm) {
  // An empty salt is HashLen zero bytes (RFC 5869, 2.2); HMAC treats the two
  // alike, hmac_sha256 accepts both.
  return hmac_sha256(salt, ikm);
}

std::vector<std::uint8_t> hkdf_expand(std::span<const std::uint8_t, 32> prk,
                                      std::span<const std::uint8_t> info,
                                      std::size_t length) {
  // The block counter is a single byte, so a 256th block would wrap it to 0.
  if (length > kHkdfSha256MaxLength) {
    crypto_fatal("HKDF-Expand asked for " + std::to_string(length) + " bytes, more than " +
                 std::to_string(kHkdfSha256MaxLength));
  }
  std::vector<std::uint8_t> okm;
  okm.reserve(length);
  // T(i) = HMAC(PRK, T(i-1) || info || i), T(0) empty.
  std::vector<std::uint8_t> block;
  // Room for the longest input up front: a later reallocation would free a copy of the previous
  // block unwiped.
  block.reserve(32 + info.size() + 1);
  std::array<std::uint8_t, 32> t{};
  std::size_t t_length = 0;
  for (unsigned int i = 1; okm.size() < length; ++i) {
    block.assign(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(t_length));
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(static_cast<std::uint8_t>(i));
    t = hmac_sha256(prk, block);
    t_length = t.size();
    // The last block may be cut: a length of 42 takes 32 bytes, then 10. A length of 0 skips the
    // loop.
    const std::size_t take = std::min<std::size_t>(t.size(), length - okm.size());
    okm.insert(okm.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(take));
  }
  secure_wipe(t);
  secure_wipe(block);
  return okm;
}

std::vector<std::uint8_t> hkdf_sha256(std::span<const std::uint8_t> salt,
                                      std::span<const std::uint8_t> ikm,
                                      std::span<const std::uint8_t> info,
                                      std::size_t length) {
  std::array<std::uint8_t, 32> prk = hkdf_extract(salt, ikm);
  std::vector<std::uint8_t> okm = hkdf_expand(prk, info, length);
  secure_wipe(prk);
  return okm;
}

}  // namespace corvel
