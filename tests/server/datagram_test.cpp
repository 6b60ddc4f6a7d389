/*
 * Checks datagram classification, the 20-byte input frame codec, the ACK and rumble layouts and
 * the parsing of device names against hand-written bytes. Small builders make the packets, so a
 * table row states just what differs from a zero-filled one. Classification and name parsing are
 * separate steps: a packet can be classed as a device name and still yield no name. The closing
 * fuzz loop runs both on the same random datagrams and compares their answers, and sends 20-byte
 * ones through the codec and back.
 */
#include "server/datagram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace corvel {
namespace {

// The bytes after the first stay zero, so a result can depend on nothing but the first byte and
// the length. Length 0 gives an empty vector, which has no d[0] to write.
std::vector<std::uint8_t> bytes_of(std::uint8_t first, std::size_t length) {
  std::vector<std::uint8_t> d(length, 0x00);
  if (length > 0) d[0] = first;
  return d;
}

struct ClassifyCase {
  std::uint8_t first;
  std::size_t length;
  DatagramClass expected;
};

// The thresholds are minimums that depend on the type byte, and they are met before the 41-byte
// rule applies. At 41 bytes 0xE1 has passed its 34 and is a handshake, while 0xE2 would need 65
// and so falls through to input.
TEST(ClassifyDatagram, FirstByteAndLengthDecide) {
  const ClassifyCase cases[] = {
      {0x00, 0, DatagramClass::Dropped},
      // A 20-byte frame is input whatever its first byte.
      {0xE1, 20, DatagramClass::Input},
      {0xE2, 20, DatagramClass::Input},
      {0xE3, 20, DatagramClass::Input},
      {0x07, 20, DatagramClass::Input},
      // 41 bytes: DATA unless a handshake threshold is met first.
      {0x01, 41, DatagramClass::Input},
      {0xE1, 41, DatagramClass::Handshake},
      {0xE3, 41, DatagramClass::Handshake},
      {0xE2, 41, DatagramClass::Input},
      // Handshake thresholds.
      {0xE1, 33, DatagramClass::Dropped},
      {0xE1, 34, DatagramClass::Handshake},
      {0xE3, 32, DatagramClass::Dropped},
      {0xE3, 33, DatagramClass::Handshake},
      {0xE2, 64, DatagramClass::Dropped},
      {0xE2, 65, DatagramClass::Handshake},
      {0xE1, 2048, DatagramClass::Handshake},
      // 48 bytes without the magic.
      {0x00, 48, DatagramClass::Dropped},
      {0xE1, 48, DatagramClass::Handshake},
      {0xE2, 48, DatagramClass::Dropped},
      // Lengths next to the recognised ones.
      {0x01, 1, DatagramClass::Dropped},
      {0x01, 19, DatagramClass::Dropped},
      {0x01, 21, DatagramClass::Dropped},
      {0x01, 40, DatagramClass::Dropped},
      {0x01, 42, DatagramClass::Dropped},
      {0x01, 47, DatagramClass::Dropped},
      {0x01, 49, DatagramClass::Dropped},
      {0x4B, 49, DatagramClass::Dropped},
  };
  for (const auto& c : cases) {
    const auto d = bytes_of(c.first, c.length);
    // The first byte is widened to int because a stream prints a uint8_t as a character. std::hex
    // stays in force until changed, hence std::dec before the length.
    EXPECT_EQ(classify_datagram(d), c.expected) << "first=0x" << std::hex << int{c.first} << std::dec
                                                << " length=" << c.length;
  }
}

// One byte is spoiled at a time. The lower-case 'v' shows that the comparison is exact about case.
TEST(ClassifyDatagram, DeviceNameNeedsAllThreeMagicBytes) {
  std::vector<std::uint8_t> d(48, 0);
  d[0] = 'K';
  d[1] = 'V';
  d[2] = 'N';
  EXPECT_EQ(classify_datagram(d), DatagramClass::DeviceName);
  d[2] = 'X';
  EXPECT_EQ(classify_datagram(d), DatagramClass::Dropped);
  d[2] = 'N';
  d[1] = 'v';
  EXPECT_EQ(classify_datagram(d), DatagramClass::Dropped);
  d.push_back(0);  // 49 bytes with the magic
  // The magic is whole again from here, so the extra byte is the one reason left for the drop.
  d[1] = 'V';
  EXPECT_EQ(classify_datagram(d), DatagramClass::Dropped);
}

// Each multi-byte field has differing bytes and each axis its own value, so a swapped order or
// offset shows up. The token bytes 78 56 34 12 must read as 0x12345678.
TEST(InputFrameCodec, LittleEndianAtTheFixedOffsets) {
  const std::array<std::uint8_t, 20> wire = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // seq
                                             0x34, 0x12,                                      // buttons
                                             10, 11, 12, 13, 14, 15,                          // axes
                                             0x78, 0x56, 0x34, 0x12};                         // token
  const InputFrame f = decode_input_frame(wire);
  EXPECT_EQ(f.seq, 0x0102030405060708u);
  EXPECT_EQ(f.buttons, 0x1234u);
  EXPECT_EQ(f.lt, 10);
  EXPECT_EQ(f.rt, 11);
  EXPECT_EQ(f.lx, 12);
  EXPECT_EQ(f.ly, 13);
  EXPECT_EQ(f.rx, 14);
  EXPECT_EQ(f.ry, 15);
  EXPECT_EQ(f.token, 0x12345678u);
  // Comparing the whole array shows that encoding is the exact inverse of decoding for this frame.
  EXPECT_EQ(encode_input_frame(f), wire);
  EXPECT_EQ((f.pad_state()), (PadState{0x1234, 10, 11, 12, 13, 14, 15}));
}

TEST(InputFrameCodec, PadStateIgnoresSeqAndToken) {
  InputFrame a{.seq = 1, .buttons = 3, .lt = 4, .token = 9};
  InputFrame b = a;
  b.seq = 2;
  b.token = 0;
  EXPECT_EQ(a.pad_state(), b.pad_state());
  // A changed axis must make the states differ; without this check a comparison that is always
  // equal would pass too.
  b.ry = 1;
  EXPECT_NE(a.pad_state(), b.pad_state());
}

// The sequence number follows the three letters with its low byte first, so 0x88 leads. The rumble
// message carries its two arguments in call order.
TEST(Replies, AckAndRumbleLayouts) {
  const AckMessage ack = make_ack(0x1122334455667788u);
  const AckMessage expected_ack = {'A', 'C', 'K', 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(ack, expected_ack);
  const RumbleMessage rmb = make_rumble(200, 7);
  const RumbleMessage expected_rmb = {'R', 'M', 'B', 200, 7};
  EXPECT_EQ(rmb, expected_rmb);
}

// Builds a 48-byte name packet. A negative len writes the real size of the name into byte 4;
// another value lets the header disagree with the bytes that follow.
std::vector<std::uint8_t> name_packet(std::string_view name, std::uint8_t version = 1, int len = -1) {
  std::vector<std::uint8_t> p(48, 0);
  p[0] = 'K';
  p[1] = 'V';
  p[2] = 'N';
  p[3] = version;
  p[4] = static_cast<std::uint8_t>(len < 0 ? name.size() : static_cast<std::size_t>(len));
  // The name starts at byte 5, which leaves room for 43 bytes. The bound on i keeps a longer one
  // from running past the packet.
  for (std::size_t i = 0; i < name.size() && 5 + i < 48; ++i) p[5 + i] = static_cast<std::uint8_t>(name[i]);
  return p;
}

// An expected value of nullopt means that the whole packet is refused, not that the name comes out
// empty.
struct NameCase {
  const char* label;
  std::string bytes;
  std::optional<std::string> expected;
};

TEST(ParseDeviceName, Table) {
  const std::string nbsp = "\xC2\xA0";
  // Each repeat adds one code point of two bytes. Twenty letters and seven of these are 27 code
  // points in 34 bytes, and the cut to 24 leaves four of the seven.
  const auto e_acute = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\xC3\xA9";
    return s;
  };
  const std::string twenty(20, 'a');
  // Some literals are split because a hex escape takes in every hex digit after it: "\x80B" would
  // be read as one escape. The row with the trailing blank has 23 letters and a blank in its first
  // 24 characters, so trimming must also happen after the cut.
  const NameCase cases[] = {
      {"plain", "Pixel 8", "Pixel 8"},
      {"tab removed, text closes up", "Pix\tel", "Pixel"},
      {"outer blanks trimmed, inner kept", "  My  Phone  ", "My  Phone"},
      {"only blanks", "    ", std::nullopt},
      {"only controls", "\x01\x02\x1F\x7F", std::nullopt},
      {"C1 controls removed", "A\xC2\x80" "B\xC2\x9F" "C", "ABC"},
      {"U+00A0 is kept inside", "A" + nbsp + "B", "A" + nbsp + "B"},
      {"no-break space at both ends", nbsp + "Phone" + nbsp, "Phone"},
      {"30 letters cut to 24", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcd", "ABCDEFGHIJKLMNOPQRSTUVWX"},
      {"cut leaves a trailing blank", "ABCDEFGHIJKLMNOPQRSTUVW XYZ", "ABCDEFGHIJKLMNOPQRSTUVW"},
      {"21 two-byte code points kept whole", e_acute(21), e_acute(21)},
      {"cut counts code points, not bytes", twenty + e_acute(7), twenty + e_acute(4)},
      {"control removal happens before the cut", "\t\t\tABCDEFGHIJKLMNOPQRSTUVWX", "ABCDEFGHIJKLMNOPQRSTUVWX"},
      {"invalid byte at the start", "\xFF" "abc", std::nullopt},
      {"invalid byte past the 24th code point", "ABCDEFGHIJKLMNOPQRSTUVWXYZ\xC3", std::nullopt},
      {"truncated sequence at the end", "Phone\xE2\x82", std::nullopt},
      {"surrogate encoded", "A\xED\xA0\x80", std::nullopt},
      {"overlong encoding", "A\xC0\xAF", std::nullopt},
      {"four-byte emoji counts as one", "\xF0\x9F\x8E\xAE Pad", "\xF0\x9F\x8E\xAE Pad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_device_name(name_packet(c.bytes)), c.expected) << c.label;
  }
}

// The version must be 1 and the length between 1 and 43. A length of 44 would end at byte 49, one
// past the packet.
TEST(ParseDeviceName, HeaderRules) {
  EXPECT_EQ(parse_device_name(name_packet("Phone", 2)), std::nullopt);
  EXPECT_EQ(parse_device_name(name_packet("Phone", 0)), std::nullopt);
  EXPECT_EQ(parse_device_name(name_packet("Phone", 1, 0)), std::nullopt);
  EXPECT_EQ(parse_device_name(name_packet("Phone", 1, 44)), std::nullopt);
  EXPECT_EQ(parse_device_name(name_packet("Phone", 1, 255)), std::nullopt);
  auto bad_magic = name_packet("Phone");
  bad_magic[2] = 'M';
  EXPECT_EQ(parse_device_name(bad_magic), std::nullopt);

  // name_len 3 of "Phone": the bytes after it are not looked at, even invalid ones.
  auto short_len = name_packet("Phone", 1, 3);
  // The name bytes counted by the header are 5 to 7, so byte 8 is the first one outside it.
  short_len[8] = 0xFF;
  EXPECT_EQ(parse_device_name(short_len), "Pho");

  // name_len 43: all of bytes 5 to 47 form the name (cut to 24 code points).
  const std::string forty_three(43, 'x');
  auto full = name_packet(forty_three);
  EXPECT_EQ(parse_device_name(full), std::string(24, 'x'));
  // The cut to 24 would have thrown this byte away, so the refusal shows that the full name is
  // validated before it is shortened.
  full[47] = 0xC3;  // invalid as the last name byte
  EXPECT_EQ(parse_device_name(full), std::nullopt);
}

TEST(ParseDeviceName, OnlyExactly48Bytes) {
  auto p = name_packet("Phone");
  EXPECT_EQ(parse_device_name(p), "Phone");
  // The byte left off is zero padding after the name; the size alone causes the refusal.
  EXPECT_EQ(parse_device_name(std::span(p).first(47)), std::nullopt);
  p.push_back(0);
  EXPECT_EQ(parse_device_name(p), std::nullopt);
  EXPECT_EQ(parse_device_name({}), std::nullopt);
}

// Every length a datagram can have, with random content and with the prefixes
// that steer classification, gives a defined result without reading past the
// end (checked by the sanitizers).
TEST(DatagramFuzz, EveryLengthRandomBytes) {
  // The fixed seed repeats the same data on each run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> byte(0, 255);
  // Slices start at 255 * 24 = 6120 at most and are up to 2048 long, so they end by 8168, inside
  // the pool.
  std::vector<std::uint8_t> pool(8192);
  for (auto& b : pool) b = static_cast<std::uint8_t>(byte(rng));
  const std::uint8_t firsts[] = {0xE1, 0xE2, 0xE3, 0x01, 'K'};
  for (std::size_t len = 0; len <= 2048; ++len) {
    for (int round = 0; round < 8; ++round) {
      // An allocation of exactly len bytes, so that any read past it is caught.
      const std::size_t from = static_cast<std::size_t>(byte(rng)) * 24;
      std::vector<std::uint8_t> d(pool.begin() + static_cast<std::ptrdiff_t>(from),
                                  pool.begin() + static_cast<std::ptrdiff_t>(from + len));
      // Rounds 0 to 4 force a steering first byte, and the later rounds start from a random one.
      if (len > 0 && round < 5) d[0] = firsts[round];
      // From 5 bytes on, rounds 4 to 7 get a full name header. Its length byte runs from 0 to 49
      // and so falls on both sides of the valid 1 to 43.
      if (len >= 5 && round >= 4) {
        d[0] = 'K';
        d[1] = 'V';
        d[2] = 'N';
        d[3] = 1;
        d[4] = static_cast<std::uint8_t>(byte(rng) % 50);
      }
      // What each class promises the queues: input is 20 or 41 bytes, a
      // device name 48 bytes with the magic, a handshake message one of the
      // three types; and a 20-byte frame is always input.
      const DatagramClass c = classify_datagram(d);
      switch (c) {
        case DatagramClass::Input:
          EXPECT_TRUE(len == 20 || len == 41) << len;
          break;
        case DatagramClass::DeviceName:
          EXPECT_EQ(len, 48u);
          EXPECT_TRUE(d[0] == 'K' && d[1] == 'V' && d[2] == 'N');
          break;
        case DatagramClass::Handshake:
          EXPECT_TRUE(d[0] == 0xE1 || d[0] == 0xE2 || d[0] == 0xE3) << int{d[0]};
          // 33 is the lowest of the three thresholds, the one for 0xE3.
          EXPECT_GE(len, 33u);
          break;
        case DatagramClass::Dropped:
          EXPECT_NE(len, 20u);
          break;
      }
      const auto name = parse_device_name(d);
      if (len != 48) {
        EXPECT_EQ(name, std::nullopt);
      } else if (name) {
        // This holds in one direction only: a bad length byte or invalid UTF-8 leaves a DeviceName
        // datagram without a name.
        EXPECT_EQ(c, DatagramClass::DeviceName);
        EXPECT_FALSE(name->empty());
      }
      if (len == 20) {
        // A span of fixed extent 20 requires exactly that many elements, which the length check
        // above ensures.
        const InputFrame f = decode_input_frame(std::span<const std::uint8_t, 20>(d.data(), 20));
        const auto back = encode_input_frame(f);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), d.begin()));
      }
    }
  }
}

}  // namespace
}  // namespace corvel
