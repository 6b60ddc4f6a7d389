/*
 * Checks HKDF-SHA256 against published vectors and against its own length rules. The vectors go
 * through check, which compares the extracted key, the expansion of that key and the one-call form
 * in turn, so a failure shows which stage is wrong. The other tests feed the result of
 * hkdf_extract to hkdf_expand or compare two extractions.
 */
#include "crypto/hkdf.h"

#include <gtest/gtest.h>

#include "test_hex.h"

namespace corvel {
namespace {

using test::counting;
using test::repeated;
using test::to_hex;

struct Case {
  // The order here is ikm, salt, info, but the calls in check take the salt first. All three have
  // the same type, so a swap still compiles.
  std::vector<std::uint8_t> ikm, salt, info;
  std::size_t length;
  const char* prk;
  const char* okm;
};

void check(const Case& c) {
  const auto prk = hkdf_extract(c.salt, c.ikm);
  EXPECT_EQ(to_hex(prk), c.prk);
  EXPECT_EQ(to_hex(hkdf_expand(prk, c.info, c.length)), c.okm);
  EXPECT_EQ(to_hex(hkdf_sha256(c.salt, c.ikm, c.info, c.length)), c.okm);
}

// RFC 5869, appendix A.
TEST(Hkdf, Rfc5869Case1) {
  check({repeated(0x0b, 22), counting(0x00, 13), counting(0xf0, 10), 42,
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"});
}

TEST(Hkdf, Rfc5869Case2) {
  check({counting(0x00, 80), counting(0x60, 80), counting(0xb0, 80), 82,
         "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
         "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
         "cc30c58179ec3e87c14c01d5c1f3434f1d87"});
}

TEST(Hkdf, Rfc5869Case3EmptySaltAndInfo) {
  check({repeated(0x0b, 22), {}, {}, 42,
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"});
}

TEST(Hkdf, EmptySaltIsThirtyTwoZeros) {
  const auto ikm = repeated(0x0b, 22);
  // HMAC fills a short key with zeros up to its 64-byte block, so no salt and 32 zero bytes give
  // the same block.
  EXPECT_EQ(hkdf_extract({}, ikm), hkdf_extract(repeated(0, 32), ikm));
}

TEST(Hkdf, LengthsUpToTheMaximum) {
  const auto prk = hkdf_extract({}, repeated(0x0b, 22));
  EXPECT_TRUE(hkdf_expand(prk, {}, 0).empty());
  // HKDF numbers its blocks with one byte, which limits SHA-256 output to 255 * 32 = 8160 bytes.
  const auto longest = hkdf_expand(prk, {}, kHkdfSha256MaxLength);
  ASSERT_EQ(longest.size(), kHkdfSha256MaxLength);
  // Every shorter output is a prefix of the longer one.
  for (std::size_t length : {1u, 31u, 32u, 33u, 64u, 1000u}) {
    // 31, 32 and 33 lie around the end of the first 32-byte block.
    const auto shorter = hkdf_expand(prk, {}, length);
    ASSERT_EQ(shorter.size(), length);
    EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), longest.begin()));
  }
}

// Death tests re-run the binary; under Wine that is not dependable.
#if !defined(_WIN32)
TEST(HkdfDeathTest, TooLongEndsTheProcess) {
  const auto prk = hkdf_extract({}, repeated(0x0b, 22));
  EXPECT_DEATH(hkdf_expand(prk, {}, kHkdfSha256MaxLength + 1), "HKDF-Expand");
}
#endif

}  // namespace
}  // namespace corvel
