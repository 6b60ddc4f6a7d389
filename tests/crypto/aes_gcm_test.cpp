/*
 * Tests the opening of AES-128-GCM messages, both with the one-shot function and with the keyed
 * Aes128GcmOpener. The published vectors go through check, which opens each as given and then with
 * single bits flipped in the tag, the ciphertext and the additional data, where opening has to
 * fail. Another test seals a message with libgcrypt directly and opens it here. The last one
 * reuses, copies and moves a keyed opener.
 */
#include "crypto/aes_gcm.h"

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <array>

#include "crypto/gcrypt_init.h"
#include "test_hex.h"

namespace corvel {
namespace {

using test::from_hex;
using test::to_hex;

// Decodes hex into exactly N bytes. A wrong length fails the test but does not stop it, so the
// loop also ends at the shorter of the two lengths and the remaining bytes stay 0.
template <std::size_t N>
std::array<std::uint8_t, N> fixed(std::string_view hex) {
  const auto bytes = from_hex(hex);
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N);
  for (std::size_t i = 0; i < N && i < bytes.size(); ++i) out[i] = bytes[i];
  return out;
}

// One test case with its fields in hex. The aad is authenticated but not encrypted, and the
// ciphertext is as long as the plaintext, since GCM keeps the tag apart.
struct Vector {
  const char* key;
  const char* nonce;
  const char* plaintext;
  const char* aad;
  const char* ciphertext;
  const char* tag;
};

// McGrew and Viega, "The Galois/Counter Mode of Operation (GCM)", test cases
// 1 to 4 (AES-128).
const Vector kCase1{"00000000000000000000000000000000", "000000000000000000000000", "", "", "",
                    "58e2fccefa7e3061367f1d57a4e7455a"};
const Vector kCase2{"00000000000000000000000000000000", "000000000000000000000000",
                    "00000000000000000000000000000000", "", "0388dace60b6a392f328c2b971b2fe78",
                    "ab6e47d42cec13bdf53a67b21257bddf"};
const Vector kCase3{
    "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
    "",
    "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
    "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
    "4d5c2af327cd64a62cf35abd2ba6fab4"};
// Uses the key and nonce of case 3 with the last 4 plaintext bytes dropped: 60 bytes end in a
// partial block of 12. GCM encrypts with a keystream, so the ciphertext is the first 60 bytes of
// case 3's, while the tag differs. The 20 bytes of aad do not fill whole blocks either.
const Vector kCase4{
    "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
    "feedfacedeadbeeffeedfacedeadbeefabaddad2",
    "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
    "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
    "5bc94fbc3221a5db94fae95ae7121a47"};

// Takes key and nonce from the vector, but the other inputs separately, so that check can spoil
// one at a time.
std::optional<std::vector<std::uint8_t>> open(const Vector& v, std::vector<std::uint8_t> ciphertext,
                                              std::array<std::uint8_t, 16> tag,
                                              std::vector<std::uint8_t> aad) {
  return aes128_gcm_open(fixed<16>(v.key), fixed<12>(v.nonce), aad, ciphertext, tag);
}

void check(const Vector& v) {
  const auto ciphertext = from_hex(v.ciphertext);
  const auto tag = fixed<16>(v.tag);
  const auto aad = from_hex(v.aad);
  const auto plaintext = open(v, ciphertext, tag, aad);
  // A failed ASSERT returns from check, so an empty optional is not dereferenced below.
  ASSERT_TRUE(plaintext.has_value());
  EXPECT_EQ(to_hex(*plaintext), v.plaintext);

  // Tries bits 0, 37, 74 and 111, which lie in bytes 0, 4, 9 and 13. Bit 37, for example, is bit 5
  // of byte 4, so that byte is XORed with 0x20.
  for (std::size_t bit = 0; bit < 128; bit += 37) {
    auto bad_tag = tag;
    bad_tag[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(open(v, ciphertext, bad_tag, aad).has_value()) << "tag bit " << bit;
  }
  // Case 1 has no ciphertext, and size() - 1 would wrap around for it. For the 60 bytes of case 4
  // the indexes are 0, 30 and 59, the last one in the partial block.
  if (!ciphertext.empty()) {
    for (std::size_t i : {std::size_t{0}, ciphertext.size() / 2, ciphertext.size() - 1}) {
      auto bad = ciphertext;
      bad[i] ^= 0x01;
      EXPECT_FALSE(open(v, bad, tag, aad).has_value()) << "ciphertext byte " << i;
    }
  }
  if (!aad.empty()) {
    auto bad_aad = aad;
    bad_aad[0] ^= 0x80;
    EXPECT_FALSE(open(v, ciphertext, tag, bad_aad).has_value());
    // Leaving the aad out must be refused just like changing a bit of it.
    EXPECT_FALSE(open(v, ciphertext, tag, {}).has_value());
  }
}

TEST(Aes128Gcm, McGrewViegaCase1Empty) { check(kCase1); }
TEST(Aes128Gcm, McGrewViegaCase2) { check(kCase2); }
TEST(Aes128Gcm, McGrewViegaCase3) { check(kCase3); }
TEST(Aes128Gcm, McGrewViegaCase4WithAad) { check(kCase4); }

// The inputs stay intact except for one flipped bit, first in the key and then in the last nonce
// byte, so each refusal comes from that bit alone.
TEST(Aes128Gcm, WrongKeyOrNonceFails) {
  const Vector& v = kCase4;
  auto key = fixed<16>(v.key);
  key[0] ^= 1;
  EXPECT_FALSE(aes128_gcm_open(key, fixed<12>(v.nonce), from_hex(v.aad), from_hex(v.ciphertext),
                               fixed<16>(v.tag))
                   .has_value());
  auto nonce = fixed<12>(v.nonce);
  nonce[11] ^= 1;
  EXPECT_FALSE(aes128_gcm_open(fixed<16>(v.key), nonce, from_hex(v.aad), from_hex(v.ciphertext),
                               fixed<16>(v.tag))
                   .has_value());
}

// A round trip against libgcrypt's own sealing, as the vyr tests seal.
TEST(Aes128Gcm, OpensWhatLibgcryptSeals) {
  // The cipher calls below go straight to libgcrypt, so it is initialised before the first handle
  // is opened.
  gcrypt_init();
  std::array<std::uint8_t, 16> key{};
  std::array<std::uint8_t, 12> nonce{};
  // No byte value repeats within the key or the nonce, so a swapped order would show: the key runs
  // 1, 14, 27 up to 196, the nonce 2, 9, 16 up to 79.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 13 + 1);
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i * 7 + 2);
  const std::vector<std::uint8_t> aad = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // 20 bytes make one full block and a partial one of 4.
  std::vector<std::uint8_t> message(20);
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(0xa0 + i);

  gcry_cipher_hd_t hd = nullptr;
  ASSERT_EQ(gcry_cipher_open(&hd, GCRY_CIPHER_AES128, GCRY_CIPHER_MODE_GCM, 0), 0u);
  ASSERT_EQ(gcry_cipher_setkey(hd, key.data(), key.size()), 0u);
  ASSERT_EQ(gcry_cipher_setiv(hd, nonce.data(), nonce.size()), 0u);
  // The order is fixed: key and nonce first, then the aad before any encryption, and the tag last,
  // because it covers both aad and ciphertext.
  ASSERT_EQ(gcry_cipher_authenticate(hd, aad.data(), aad.size()), 0u);
  std::vector<std::uint8_t> ciphertext(message.size());
  ASSERT_EQ(gcry_cipher_encrypt(hd, ciphertext.data(), ciphertext.size(), message.data(), message.size()),
            0u);
  std::array<std::uint8_t, 16> tag{};
  ASSERT_EQ(gcry_cipher_gettag(hd, tag.data(), tag.size()), 0u);
  gcry_cipher_close(hd);

  const auto opened = aes128_gcm_open(key, nonce, aad, ciphertext, tag);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, message);
}

// One keyed handle for a stream of messages: a refused message in between
// leaves no state behind, and a copy works on its own handle.
TEST(Aes128GcmOpener, OpensMessageAfterMessageUnderOneKey) {
  const Vector& v = kCase4;
  Aes128GcmOpener opener(fixed<16>(v.key));
  const auto ciphertext = from_hex(v.ciphertext);
  const auto aad = from_hex(v.aad);
  auto tag = fixed<16>(v.tag);
  std::vector<std::uint8_t> plain(ciphertext.size());
  for (int round = 0; round < 3; ++round) {
    // The buffer holds only zeros before each round, at first from its construction and later from
    // the refused open, so a match proves that this call wrote the plaintext.
    ASSERT_TRUE(opener.open(fixed<12>(v.nonce), aad, ciphertext, tag, plain)) << round;
    EXPECT_EQ(to_hex(plain), v.plaintext);
    auto bad = tag;
    bad[5] ^= 0x10;
    EXPECT_FALSE(opener.open(fixed<12>(v.nonce), aad, ciphertext, bad, plain));
    EXPECT_EQ(plain, std::vector<std::uint8_t>(plain.size(), 0));  // wiped
  }
  Aes128GcmOpener copy = opener;
  // Starts under a different key, so the assignment has to replace that key for the message to
  // open below. After the move, copy is not used again.
  Aes128GcmOpener other(fixed<16>(kCase2.key));
  other = copy;
  Aes128GcmOpener moved = std::move(copy);
  for (Aes128GcmOpener* o : {&opener, &other, &moved}) {
    ASSERT_TRUE(o->open(fixed<12>(v.nonce), aad, ciphertext, tag, plain));
    EXPECT_EQ(to_hex(plain), v.plaintext);
  }
  // Under another key the same message is refused.
  Aes128GcmOpener wrong(fixed<16>(kCase2.key));
  EXPECT_FALSE(wrong.open(fixed<12>(v.nonce), aad, ciphertext, tag, plain));
}

}  // namespace
}  // namespace corvel
