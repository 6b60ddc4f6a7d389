/*
 * Checks X25519 against published vectors and against the rules for its inputs. Hex strings become
 * 32-byte arrays through key, go into x25519 as scalar and u-coordinate, and the result is
 * compared as hex or with a second call. The rule tests change bits that must not matter and
 * expect the same output. Numbers are little-endian throughout, so byte 0 is the lowest and byte
 * 31 holds the top bit.
 */
#include "crypto/x25519.h"

#include <gtest/gtest.h>

#include <array>

#include "test_hex.h"

namespace corvel {
namespace {

using test::from_hex;
using test::to_hex;

// Turns 64 hex digits into a fixed array. A wrong length is reported as a test failure, yet the
// function still returns, with missing bytes left zero and extra ones dropped. EXPECT_EQ is used
// because ASSERT_EQ works only in functions that return void.
std::array<std::uint8_t, 32> key(std::string_view hex) {
  const auto bytes = from_hex(hex);
  std::array<std::uint8_t, 32> out{};
  EXPECT_EQ(bytes.size(), 32u);
  for (std::size_t i = 0; i < 32 && i < bytes.size(); ++i) out[i] = bytes[i];
  return out;
}

// RFC 7748, section 5.2.
TEST(X25519, Rfc7748Vector1) {
  const auto k = key("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  const auto u = key("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
  EXPECT_EQ(to_hex(x25519(k, u)), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
}

TEST(X25519, Rfc7748Vector2) {
  const auto k = key("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d");
  // The last byte has its top bit set; it must be ignored.
  const auto u = key("e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493");
  // The last byte of u, 0x93, counts as 0x13.
  EXPECT_EQ(to_hex(x25519(k, u)), "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");
}

// RFC 7748, section 5.2: k = u = 9, then k <- X25519(k, u), u <- old k.
std::array<std::uint8_t, 32> iterate(int count) {
  std::array<std::uint8_t, 32> k{};
  k[0] = 9;
  std::array<std::uint8_t, 32> u = k;
  for (int i = 0; i < count; ++i) {
    const auto r = x25519(k, u);
    // u must take the old k before k is overwritten. After one round u is 9 and k is X25519(9, 9).
    u = k;
    k = r;
  }
  return k;
}

TEST(X25519, Rfc7748OneIteration) {
  EXPECT_EQ(to_hex(iterate(1)), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
}

TEST(X25519, Rfc7748ThousandIterations) {
  // Each result feeds the next round, so one wrong result anywhere spoils the final value.
  EXPECT_EQ(to_hex(iterate(1000)), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// A minute or more; run with --gtest_also_run_disabled_tests.
TEST(X25519, DISABLED_Rfc7748MillionIterations) {
  EXPECT_EQ(to_hex(iterate(1000000)), "7c3911e0ab2586fd864497297e575e6f3bc601c0883c30df5f4dd2d24f665424");
}

// RFC 7748, section 6.1.
TEST(X25519, Rfc7748DiffieHellman) {
  const auto alice = key("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob = key("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const auto alice_public = x25519_base(alice);
  const auto bob_public = x25519_base(bob);
  EXPECT_EQ(to_hex(alice_public), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(bob_public), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Both sides reach the same point, since a * (b * G) equals b * (a * G).
  EXPECT_EQ(to_hex(x25519(alice, bob_public)), shared);
  EXPECT_EQ(to_hex(x25519(bob, alice_public)), shared);
}

TEST(X25519, BaseIsMultiplicationOfNine) {
  const auto k = key("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  std::array<std::uint8_t, 32> nine{};
  // The base point has u = 9, and in little-endian form that is a 9 in byte 0.
  nine[0] = 9;
  EXPECT_EQ(x25519_base(k), x25519(k, nine));
}

TEST(X25519, ScalarIsClamped) {
  auto k = key("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  const auto u = key("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
  const auto expected = x25519(k, u);
  // The bits that clamping overwrites do not matter.
  k[0] ^= 0x07;
  // Clamping clears the low three bits of byte 0 and the top bit of byte 31, so flipping them
  // changes nothing.
  k[31] ^= 0x80;
  EXPECT_EQ(x25519(k, u), expected);
  // Clamping also sets bit 6 of byte 31. That byte went from 0xc4 to 0x44 above and is now 0x04,
  // and clamping restores the bit.
  k[31] &= static_cast<std::uint8_t>(~0x40);
  EXPECT_EQ(x25519(k, u), expected);
}

TEST(X25519, TopBitOfUIsIgnored) {
  const auto k = key("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  auto u = key("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
  const auto expected = x25519(k, u);
  // This turns the last byte from 0x4c into 0xcc.
  u[31] |= 0x80;
  EXPECT_EQ(x25519(k, u), expected);
  std::array<std::uint8_t, 32> nine{};
  nine[0] = 9;
  const auto base = x25519(k, nine);
  // The same must hold for a small u, where the top bit is the only one set in byte 31.
  nine[31] = 0x80;
  EXPECT_EQ(x25519(k, nine), base);
}

TEST(X25519, NonCanonicalUIsReduced) {
  const auto k = key("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  std::array<std::uint8_t, 32> nine{};
  nine[0] = 9;
  // p + 9 = 2^255 - 10.
  std::array<std::uint8_t, 32> p_plus_nine{};
  p_plus_nine.fill(0xff);
  // 2^255 - 10 ends in 256 - 10 = 0xf6, and its highest byte is 0x7f because bit 255 is clear. As
  // a residue modulo p it is 9.
  p_plus_nine[0] = 0xf6;
  p_plus_nine[31] = 0x7f;
  EXPECT_EQ(x25519(k, p_plus_nine), x25519(k, nine));
}

TEST(X25519, LowOrderPointsGiveZerosWithoutError) {
  // A clamped scalar is a multiple of 8 and the points below have orders that divide 8, so each
  // product is the neutral point, which is encoded as zeros. The function returns normally, so a
  // caller can recognise such a point only by the zero result.
  const auto k = key("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  const std::array<std::uint8_t, 32> zeros{};
  const char* points[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",  // 0
      "0100000000000000000000000000000000000000000000000000000000000000",  // 1
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p (= 0)
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p + 1 (= 1)
      "0000000000000000000000000000000000000000000000000000000000000080",  // 0, top bit set
  };
  for (const char* point : points) {
    EXPECT_EQ(x25519(k, key(point)), zeros) << point;
  }
}

}  // namespace
}  // namespace corvel
