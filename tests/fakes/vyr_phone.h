// A test-side phone of the vyr protocol, written from the protocol
// description directly on libgcrypt (its own X25519 calls, transcript, HMAC
// through gcry_md, HKDF, confirm tags and GCM sealing), so that the server
// is checked against a construction of its own. It uses no test framework,
// so that the fuzz targets drive real handshakes with it too.
#pragma once

#include <gcrypt.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/gcrypt_init.h"

namespace corvel::test {

using Bytes = std::vector<std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kPhoneProtocolId = "tessaly-vyr-v1";

inline Key32 pattern32(std::uint8_t from) {
  Key32 out{};
  for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(from + i);
  return out;
}

// A libgcrypt call of the phone that fails, or a broken layout, is a fault of
// the test itself: it ends the program at once.
inline void phone_require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "test phone: %s failed\n", what);
  std::abort();
}

inline void append_le(Bytes& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}


inline Bytes phone_hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  gcry_md_hd_t hd = nullptr;
  phone_require(gcry_md_open(&hd, GCRY_MD_SHA256, GCRY_MD_FLAG_HMAC) == 0, "gcry_md_open");
  phone_require(gcry_md_setkey(hd, key.data(), key.size()) == 0, "gcry_md_setkey");
  gcry_md_write(hd, data.data(), data.size());
  const unsigned char* mac = gcry_md_read(hd, GCRY_MD_SHA256);
  Bytes out(mac, mac + 32);
  gcry_md_close(hd);
  return out;
}

inline Bytes phone_hkdf_expand(std::span<const std::uint8_t> prk, std::string_view info, std::size_t length) {
  Bytes okm;
  Bytes t;
  for (std::uint8_t i = 1; okm.size() < length; ++i) {
    Bytes block = t;
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    t = phone_hmac(prk, block);
    okm.insert(okm.end(), t.begin(), t.end());
  }
  okm.resize(length);
  return okm;
}

inline Key32 phone_x25519(const Key32& scalar, const std::uint8_t* point) {
  gcrypt_init();
  Key32 clamped = scalar;
  clamped[0] &= 0xf8;
  clamped[31] = static_cast<std::uint8_t>((clamped[31] & 0x7f) | 0x40);
  Key32 out{};
  phone_require(gcry_ecc_mul_point(GCRY_ECC_CURVE25519, out.data(), clamped.data(), point) == 0, "gcry_ecc_mul_point");
  return out;
}

struct VyrPhone {
  Key32 secret;
  Key32 public_key;
  Key32 psk;
  Bytes id;
  // From SERVER_HELLO:
  Bytes transcript_hash;
  Bytes confirm_key;
  Bytes c2s;
  Bytes s2c;

  VyrPhone(std::uint8_t seed, const Key32& psk_in, std::string_view id_text = kPhoneProtocolId)
      : secret(pattern32(seed)), psk(psk_in), id(id_text.begin(), id_text.end()) {
    public_key = phone_x25519(secret, nullptr);
  }

  Bytes hello(std::size_t extra = 0) const { return hello_with(id, static_cast<std::uint32_t>(id.size()), extra); }

  Bytes hello_with(const Bytes& id_bytes, std::uint32_t n, std::size_t extra = 0) const {
    // Laid out by index into a buffer of the final size.
    Bytes m(37 + id_bytes.size() + extra, 0);
    m[0] = 0xE1;
    std::copy(public_key.begin(), public_key.end(), m.begin() + 1);
    for (int i = 0; i < 4; ++i) m[33 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    std::copy(id_bytes.begin(), id_bytes.end(), m.begin() + 37);
    for (std::size_t i = 0; i < extra; ++i) m[37 + id_bytes.size() + i] = static_cast<std::uint8_t>(0x5A ^ i);
    return m;
  }

  Bytes tag(std::uint8_t role) const {
    Bytes data = transcript_hash;
    data.push_back(role);
    return phone_hmac(confirm_key, data);
  }

  // Derives the session from SERVER_HELLO; true when the server's tag is the
  // one this phone expects.
  bool accept_server_hello(std::span<const std::uint8_t> reply) {
    if (reply.size() != 65 || reply[0] != 0xE2) return false;
    const std::uint8_t* server_public = reply.data() + 1;
    const Key32 shared = phone_x25519(secret, server_public);

    Bytes transcript;
    append_le(transcript, 2, 4);
    transcript.push_back(1);
    transcript.push_back(1);
    append_le(transcript, 32, 4);
    transcript.insert(transcript.end(), public_key.begin(), public_key.end());
    append_le(transcript, 32, 4);
    transcript.insert(transcript.end(), server_public, server_public + 32);
    append_le(transcript, id.size(), 4);
    transcript.insert(transcript.end(), id.begin(), id.end());
    phone_require(transcript.size() == 82 + id.size(), "transcript layout");
    transcript_hash.assign(32, 0);
    gcry_md_hash_buffer(GCRY_MD_SHA256, transcript_hash.data(), transcript.data(), transcript.size());

    Bytes ikm(shared.begin(), shared.end());
    ikm.insert(ikm.end(), psk.begin(), psk.end());
    const Bytes prk = phone_hmac(transcript_hash, ikm);
    c2s = phone_hkdf_expand(prk, "vyr c2s v1", 16);
    s2c = phone_hkdf_expand(prk, "vyr s2c v1", 16);
    confirm_key = phone_hkdf_expand(prk, "vyr confirm v1", 32);

    const Bytes expected = tag('S');
    return std::equal(expected.begin(), expected.end(), reply.begin() + 33);
  }

  Bytes confirm(std::size_t extra = 0) const {
    Bytes m = {0xE3};
    const Bytes t = tag('C');
    m.insert(m.end(), t.begin(), t.end());
    m.resize(m.size() + extra, 0xEE);
    return m;
  }

  // A DATA packet for the 64-bit sequence number c, with the low 32 bits of
  // c in the header (unless `field` says otherwise).
  Bytes data(std::uint64_t c, const std::array<std::uint8_t, 20>& frame,
             std::optional<std::uint32_t> field = std::nullopt, std::uint32_t prefix = 1,
             const Bytes* key = nullptr) const {
    Bytes nonce;
    append_le(nonce, prefix, 4);
    append_le(nonce, c, 8);
    Bytes aad = {0x01};
    append_le(aad, c, 8);
    const Bytes& k = key != nullptr ? *key : c2s;

    gcry_cipher_hd_t hd = nullptr;
    phone_require(gcry_cipher_open(&hd, GCRY_CIPHER_AES128, GCRY_CIPHER_MODE_GCM, 0) == 0, "gcry_cipher_open");
    phone_require(gcry_cipher_setkey(hd, k.data(), k.size()) == 0, "gcry_cipher_setkey");
    phone_require(gcry_cipher_setiv(hd, nonce.data(), nonce.size()) == 0, "gcry_cipher_setiv");
    phone_require(gcry_cipher_authenticate(hd, aad.data(), aad.size()) == 0, "gcry_cipher_authenticate");
    std::array<std::uint8_t, 20> ciphertext{};
    phone_require(gcry_cipher_encrypt(hd, ciphertext.data(), 20, frame.data(), 20) == 0, "gcry_cipher_encrypt");
    std::array<std::uint8_t, 16> gcm_tag{};
    phone_require(gcry_cipher_gettag(hd, gcm_tag.data(), 16) == 0, "gcry_cipher_gettag");
    gcry_cipher_close(hd);

    Bytes m = {0x01};
    append_le(m, field.value_or(static_cast<std::uint32_t>(c)), 4);
    m.insert(m.end(), ciphertext.begin(), ciphertext.end());
    m.insert(m.end(), gcm_tag.begin(), gcm_tag.end());
    return m;
  }
};

}  // namespace corvel::test
