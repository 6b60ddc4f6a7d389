// The bridge's own SHA-1 and Base64 against the published test vectors, and
// the accept value of RFC 6455's example.
#include <gtest/gtest.h>

#include <string>

#include "support/hex.h"
#include "usb/base64.h"
#include "usb/sha1.h"
#include "usb/ws_handshake.h"

namespace corvel {
namespace {

// The span points into the string's own storage and owns nothing, so the string must outlive it.
// The temporaries passed below last until the end of the full expression that hashes or encodes
// them.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

using test::to_hex;

TEST(Sha1, MatchesTheFipsVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1'000'000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(sha1(bytes(c.input))), c.digest) << c.input.size();
}

TEST(Sha1, PadsAtTheBlockEdges) {
  // Lengths around the 56- and 64-byte edges where the padding spills into
  // another block (reference digests of runs of 'q').
  const std::pair<std::size_t, const char*> cases[] = {
      {55, "7b271259bf2d2d3311f75d398745f5309ff76e09"},
      {56, "cc30d5bc02bd26f3da6c5801880078dad9a63032"},
      {63, "0807f7f930492f9e95070290aeac189e3721bf07"},
      {64, "ce2798652a5cbba06c6f736ddeca9724e479e5b7"},
      {65, "b0931a65ae5cf3e027199de5f7c56eb0f073c552"},
      {119, "c69516277e59324c6533caed0d3f7974cbc86061"},
      {120, "b265d110f022092352c9471f056c857b31ad79d8"},
  };
  for (const auto& [n, digest] : cases) EXPECT_EQ(to_hex(sha1(bytes(std::string(n, 'q')))), digest) << n;
}

TEST(Base64, MatchesTheRfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(bytes(in)), out) << in;
  // These bits split into the six-bit groups 62, 63, 62, 63, which reaches the two symbols of the
  // alphabet that are not letters or digits.
  const std::uint8_t high[] = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(base64_encode(high), "+/+/");
}

TEST(WsAcceptResponse, AnswersTheRfc6455Example) {
  EXPECT_EQ(ws_accept_response("dGhlIHNhbXBsZSBub25jZQ=="),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

}  // namespace
}  // namespace corvel
