/*
 * Checks the helpers for handling secret bytes: comparison, wiping, and the Secret container that
 * owns a fixed number of bytes. The container tests follow the bytes from a raw array into a
 * Secret, on through moves, and to their end by wipe or destructor. After each handover by take or
 * move they look at the source as well as the target, since the source must be left zero.
 */
#include "crypto/secure_memory.h"

#include <gtest/gtest.h>

#include <array>
#include <new>
#include <utility>
#include <vector>

namespace corvel {
namespace {

TEST(ConstantTimeEqual, EqualAndDifferent) {
  std::array<std::uint8_t, 32> a{};
  std::array<std::uint8_t, 32> b{};
  // The cast keeps the low 8 bits, so i = 24 gives 264 - 256 = 8.
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = b[i] = static_cast<std::uint8_t>(i * 11);
  EXPECT_TRUE(constant_time_equal(a, b));
  // A difference in any byte and in any bit is seen.
  for (std::size_t i = 0; i < b.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      // A fresh copy each round keeps the difference to exactly one bit.
      auto c = b;
      c[i] ^= static_cast<std::uint8_t>(1u << bit);
      EXPECT_FALSE(constant_time_equal(a, c)) << i << " " << bit;
    }
  }
}

TEST(ConstantTimeEqual, Lengths) {
  const std::vector<std::uint8_t> empty;
  const std::vector<std::uint8_t> one = {0};
  // All bytes are zero, so only the length can tell these vectors apart.
  const std::vector<std::uint8_t> two = {0, 0};
  EXPECT_TRUE(constant_time_equal(empty, empty));
  EXPECT_FALSE(constant_time_equal(empty, one));
  EXPECT_FALSE(constant_time_equal(one, two));
  EXPECT_FALSE(constant_time_equal(two, one));
  EXPECT_TRUE(constant_time_equal(two, two));
}

TEST(SecureWipe, ZeroesEveryByte) {
  std::vector<std::uint8_t> bytes(100, 0xa5);
  secure_wipe(bytes);
  for (std::uint8_t b : bytes) EXPECT_EQ(b, 0);
  // An empty span must be accepted too.
  secure_wipe({});
}

TEST(SecureWipe, PartOfABuffer) {
  std::array<std::uint8_t, 8> bytes{1, 2, 3, 4, 5, 6, 7, 8};
  // Offset 2 and count 3 select indexes 2 to 4; the neighbours on both sides must survive.
  secure_wipe(std::span<std::uint8_t>(bytes).subspan(2, 3));
  EXPECT_EQ(bytes, (std::array<std::uint8_t, 8>{1, 2, 0, 0, 0, 6, 7, 8}));
}

TEST(Secret, StartsZeroAndCopiesFrom) {
  Secret<4> zero;
  for (std::size_t i = 0; i < zero.size(); ++i) EXPECT_EQ(zero[i], 0);
  const std::array<std::uint8_t, 4> raw{9, 8, 7, 6};
  Secret<4> s{std::span<const std::uint8_t, 4>(raw)};
  EXPECT_EQ(s[0], 9);
  EXPECT_EQ(s[3], 6);
}

TEST(Secret, TakeWipesTheSource) {
  std::array<std::uint8_t, 4> raw{9, 8, 7, 6};
  Secret<4> s = Secret<4>::take(raw);
  EXPECT_EQ(raw, (std::array<std::uint8_t, 4>{}));
  EXPECT_EQ(s[1], 8);
}

TEST(Secret, MoveWipesTheSource) {
  const std::array<std::uint8_t, 4> raw{1, 2, 3, 4};
  Secret<4> a{std::span<const std::uint8_t, 4>(raw)};
  Secret<4> b = std::move(a);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(a[i], 0);  // NOLINT(bugprone-use-after-move): the point of the test
    EXPECT_EQ(b[i], raw[i]);
  }
  Secret<4> c;
  // Move assignment is a different operator from the move construction above, so it needs its own
  // check.
  c = std::move(b);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(b[i], 0);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(c[i], raw[i]);
  }
}

TEST(Secret, WipesItselfOnDestruction) {
  // The object lives in a buffer of ours, so its bytes can be read after the
  // destructor ran.
  alignas(Secret<16>) std::uint8_t storage[sizeof(Secret<16>)];
  std::array<std::uint8_t, 16> raw{};
  raw.fill(0x5a);
  auto* s = new (storage) Secret<16>(std::span<const std::uint8_t, 16>(raw));
  EXPECT_EQ((*s)[7], 0x5a);
  // An object made by placement new is not destroyed automatically, so this is its only destructor
  // call.
  s->~Secret<16>();
  // The loop covers the whole object, so any byte beyond the 16 stored ones must be zero as well.
  for (std::uint8_t b : storage) EXPECT_EQ(b, 0);
}

TEST(Secret, ExplicitWipe) {
  const std::array<std::uint8_t, 2> raw{1, 2};
  Secret<2> s{std::span<const std::uint8_t, 2>(raw)};
  s.wipe();
  EXPECT_EQ(s[0], 0);
  EXPECT_EQ(s[1], 0);
}

}  // namespace
}  // namespace corvel
