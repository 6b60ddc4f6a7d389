/*
 * Checks SHA-256 both as a single call and as a hasher fed in pieces, against the same expected
 * digests. A Sha256 object collects input through update and gives the digest from finish, which
 * also makes it ready for a new message. The later tests rely on that reset and on moves that
 * carry a half-fed state along.
 */
#include "crypto/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "test_hex.h"

namespace corvel {
namespace {

using test::bytes_of;
using test::to_hex;

constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* k448 = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
constexpr const char* kMillionA = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
constexpr const char* k448Text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

TEST(Sha256, Abc) { EXPECT_EQ(to_hex(sha256(bytes_of("abc"))), kAbc); }

TEST(Sha256, Empty) { EXPECT_EQ(to_hex(sha256({})), kEmpty); }

// The text has 56 bytes. With the 0x80 marker and the 8-byte length it no longer fits one 64-byte
// block, so padding needs a second.
TEST(Sha256, FourHundredFortyEightBits) { EXPECT_EQ(to_hex(sha256(bytes_of(k448Text))), k448); }

TEST(Sha256, MillionA) {
  const std::vector<std::uint8_t> data(1000000, 'a');
  EXPECT_EQ(to_hex(sha256(data)), kMillionA);
}

TEST(Sha256Incremental, PiecesGiveTheWholeDigest) {
  const auto text = bytes_of(k448Text);
  Sha256 hasher;
  std::span<const std::uint8_t> rest = text;
  // Pieces grow by one byte: 1 to 10 make 55, and the eleventh is cut to the last byte.
  for (std::size_t piece = 1; !rest.empty(); ++piece) {
    const std::size_t n = std::min(piece, rest.size());
    hasher.update(rest.first(n));
    rest = rest.subspan(n);
  }
  EXPECT_EQ(to_hex(hasher.finish()), k448);
}

TEST(Sha256Incremental, MillionAInChunks) {
  const std::vector<std::uint8_t> chunk(1000, 'a');
  Sha256 hasher;
  // 1000 bytes are 15 blocks and 40 bytes, so the leftover differs from call to call.
  for (int i = 0; i < 1000; ++i) hasher.update(chunk);
  EXPECT_EQ(to_hex(hasher.finish()), kMillionA);
}

TEST(Sha256Incremental, NothingWrittenIsTheEmptyDigest) {
  Sha256 hasher;
  hasher.update({});
  EXPECT_EQ(to_hex(hasher.finish()), kEmpty);
}

TEST(Sha256Incremental, StartsOverAfterFinish) {
  Sha256 hasher;
  hasher.update(bytes_of("ab"));
  hasher.update(bytes_of("c"));
  EXPECT_EQ(to_hex(hasher.finish()), kAbc);
  hasher.update(bytes_of("abc"));
  EXPECT_EQ(to_hex(hasher.finish()), kAbc);
  // Nothing was added since the last finish, so this is the empty digest.
  EXPECT_EQ(to_hex(hasher.finish()), kEmpty);
}

TEST(Sha256Incremental, Moves) {
  Sha256 first;
  first.update(bytes_of("a"));
  Sha256 second = std::move(first);
  second.update(bytes_of("bc"));
  EXPECT_EQ(to_hex(second.finish()), kAbc);
  Sha256 third;
  third.update(bytes_of("xyz"));
  // The pending "xyz" must be dropped, and second is already back at its start after finish.
  third = std::move(second);
  third.update(bytes_of("abc"));
  EXPECT_EQ(to_hex(third.finish()), kAbc);
}

}  // namespace
}  // namespace corvel
