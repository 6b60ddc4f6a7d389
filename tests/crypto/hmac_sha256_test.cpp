/*
 * Checks the one-shot HMAC-SHA256 against published vectors and then against the rule for short
 * keys. Key and message are built by the hex helpers, the key goes first, and the tag is compared
 * as lower-case hex. The keys run from empty to 131 bytes, so both padded and hashed keys are
 * covered.
 */
#include "crypto/hmac_sha256.h"

#include <gtest/gtest.h>

#include "test_hex.h"

namespace corvel {
namespace {

using test::bytes_of;
using test::counting;
using test::repeated;
using test::to_hex;

// RFC 4231, section 4.
TEST(HmacSha256, Rfc4231Case1) {
  EXPECT_EQ(to_hex(hmac_sha256(repeated(0x0b, 20), bytes_of("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
}

TEST(HmacSha256, Rfc4231Case2) {
  EXPECT_EQ(to_hex(hmac_sha256(bytes_of("Jefe"), bytes_of("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(HmacSha256, Rfc4231Case3) {
  EXPECT_EQ(to_hex(hmac_sha256(repeated(0xaa, 20), repeated(0xdd, 50))),
            "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe");
}

TEST(HmacSha256, Rfc4231Case4) {
  // The key is the 25 bytes 0x01 to 0x19, so a mix-up in byte order would show.
  EXPECT_EQ(to_hex(hmac_sha256(counting(0x01, 25), repeated(0xcd, 50))),
            "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b");
}

TEST(HmacSha256, Rfc4231Case6) {
  // 131 bytes exceed the 64-byte block, so HMAC uses the 32-byte SHA-256 digest of the key
  // instead.
  EXPECT_EQ(to_hex(hmac_sha256(repeated(0xaa, 131),
                               bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"))),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(HmacSha256, Rfc4231Case7) {
  EXPECT_EQ(to_hex(hmac_sha256(
                repeated(0xaa, 131),
                bytes_of("This is a test using a larger than block-size key and a larger than block-size "
                         "data. The key needs to be hashed before being used by the HMAC algorithm."))),
            "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2");
}

TEST(HmacSha256, EmptyKeyEqualsZeroKey) {
  // Keys of up to 64 bytes are filled with zeros, so 0, 32 and 64 zero bytes act as one key.
  EXPECT_EQ(hmac_sha256({}, bytes_of("data")), hmac_sha256(repeated(0, 32), bytes_of("data")));
  EXPECT_EQ(hmac_sha256({}, {}), hmac_sha256(repeated(0, 64), {}));
}

}  // namespace
}  // namespace corvel
