/*
 * Computes a SHA-1 digest in one call: it pads a copy of the input to whole 64-byte blocks, mixes
 * each block into five 32-bit words and writes those out as 20 bytes.
 */
#include "usb/sha1.h"

#include <bit>
#include <vector>

namespace corvel {

std::array<std::uint8_t, 20> sha1(std::span<const std::uint8_t> data) {
  std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

  // The message, a 1 bit, zeros up to 56 mod 64 bytes, then the bit length
  // as a big-endian 64-bit number.
  std::vector<std::uint8_t> msg(data.begin(), data.end());
  // Counted from data, because the padding must not enter the length.
  const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  // 3 input bytes grow to 4 here, to 56 with zeros and to 64 with the length. 56 input bytes no
  // longer fit one block and grow to 128.
  msg.push_back(0x80);
  while (msg.size() % 64 != 56) msg.push_back(0);
  for (int i = 7; i >= 0; --i) msg.push_back(static_cast<std::uint8_t>(bits >> (i * 8)));

  std::uint32_t w[80];
  for (std::size_t block = 0; block < msg.size(); block += 64) {
    for (int t = 0; t < 16; ++t) {
      const std::uint8_t* p = &msg[block + static_cast<std::size_t>(t) * 4];
      w[t] = static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
             static_cast<std::uint32_t>(p[2]) << 8 | p[3];
    }
    // Each word mixes four earlier ones, so they must be filled in rising order.
    for (int t = 16; t < 80; ++t) w[t] = std::rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int t = 0; t < 80; ++t) {
      std::uint32_t f, k;
      if (t < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (t < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (t < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      // Sums wrap modulo 2^32, as the algorithm requires.
      const std::uint32_t temp = std::rotl(a, 5) + f + e + k + w[t];
      // Shifted from e down to a, so each word is read before it is overwritten.
      e = d;
      d = c;
      c = std::rotl(b, 30);
      b = a;
      a = temp;
    }
    // Adding to h, not replacing it, chains the blocks: the next one starts from this result.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }

  std::array<std::uint8_t, 20> out{};
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 4; ++j) out[static_cast<std::size_t>(i * 4 + j)] = static_cast<std::uint8_t>(h[i] >> (24 - j * 8));
  }
  return out;
}

}  // namespace corvel
