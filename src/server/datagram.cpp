/*
 * Translates between raw datagram bytes and the server's structs, and keeps no state.
 * classify_datagram decides from length and leading bytes which decoder a datagram is meant for.
 * The input frame's offsets appear in both decode_input_frame and encode_input_frame, so the two
 * must change together.
 */
#include "server/datagram.h"

#include <cstring>

#include "util/utf.h"

namespace corvel {

namespace {

// Handshake thresholds: the shortest datagram of each type that reaches the
// handshake code (which refuses ones shorter than the real message).
constexpr std::size_t kHelloThreshold = 34;
constexpr std::size_t kConfirmThreshold = 33;
constexpr std::size_t kServerHelloThreshold = 65;

constexpr std::uint8_t kDeviceNameMagic[3] = {'K', 'V', 'N'};
constexpr std::uint8_t kDeviceNameVersion = 1;
constexpr std::size_t kDeviceNameMaxLen = 43;
constexpr std::size_t kDeviceNameMaxCodePoints = 24;

// Covers the C0 controls, DEL and the C1 controls.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Works in place; text made up only of white space becomes empty.
void trim(std::u32string& cps) {
  std::size_t end = cps.size();
  while (end > 0 && is_unicode_white_space(cps[end - 1])) --end;
  cps.resize(end);
  std::size_t begin = 0;
  while (begin < cps.size() && is_unicode_white_space(cps[begin])) ++begin;
  cps.erase(0, begin);
}

template <typename T>
T read_le(std::span<const std::uint8_t> bytes, std::size_t offset) {
  T value = 0;
  // Each byte is widened to T before the shift; as a plain int, the upper bytes of a 64-bit value
  // would be shifted too far. Bytes 34 12 (hex) read as 16 bits give 0x1234. The caller ensures
  // that offset + sizeof(T) lies within the span.
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(T{bytes[offset + i]} << (8 * i));
  return value;
}

template <typename T>
void write_le(std::span<std::uint8_t> bytes, std::size_t offset, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

// The handshake test comes first, so 41 bytes starting with 0xE3 are a Handshake and not Input. A
// type byte on a datagram below its threshold is no reason to drop it: 41 bytes starting with 0xE2
// are under 65 and count as Input.
DatagramClass classify_datagram(std::span<const std::uint8_t> datagram) {
  const std::size_t n = datagram.size();
  if (n == 0) return DatagramClass::Dropped;
  const std::uint8_t first = datagram[0];
  if ((first == kVyrHelloType && n >= kHelloThreshold) || (first == kVyrConfirmType && n >= kConfirmThreshold) ||
      (first == kVyrServerHelloType && n >= kServerHelloThreshold))
    return DatagramClass::Handshake;
  if (n == kDeviceNameSize)
    return std::memcmp(datagram.data(), kDeviceNameMagic, 3) == 0 ? DatagramClass::DeviceName
                                                                   : DatagramClass::Dropped;
  if (n == kInputFrameSize || n == kVyrDataSize) return DatagramClass::Input;
  return DatagramClass::Dropped;
}

InputFrame decode_input_frame(std::span<const std::uint8_t, kInputFrameSize> bytes) {
  const std::span<const std::uint8_t> b = bytes;
  InputFrame f;
  f.seq = read_le<std::uint64_t>(b, 0);
  f.buttons = read_le<std::uint16_t>(b, 8);
  f.lt = b[10];
  f.rt = b[11];
  f.lx = b[12];
  f.ly = b[13];
  f.rx = b[14];
  f.ry = b[15];
  f.token = read_le<std::uint32_t>(b, 16);
  return f;
}

std::array<std::uint8_t, kInputFrameSize> encode_input_frame(const InputFrame& frame) {
  std::array<std::uint8_t, kInputFrameSize> out{};
  // T is deduced from the field, so a field's type also sets how many bytes it takes on the wire.
  write_le(out, 0, frame.seq);
  write_le(out, 8, frame.buttons);
  out[10] = frame.lt;
  out[11] = frame.rt;
  out[12] = frame.lx;
  out[13] = frame.ly;
  out[14] = frame.rx;
  out[15] = frame.ry;
  write_le(out, 16, frame.token);
  return out;
}

AckMessage make_ack(std::uint64_t seq) {
  AckMessage out{'A', 'C', 'K'};
  // The sequence number fills bytes 3 to 10, the rest of the 11.
  write_le(out, 3, seq);
  return out;
}

RumbleMessage make_rumble(std::uint8_t large, std::uint8_t small) { return RumbleMessage{'R', 'M', 'B', large, small}; }

std::optional<std::string> parse_device_name(std::span<const std::uint8_t> packet) {
  if (packet.size() != kDeviceNameSize) return std::nullopt;
  if (std::memcmp(packet.data(), kDeviceNameMagic, 3) != 0 || packet[3] != kDeviceNameVersion) return std::nullopt;
  const std::size_t len = packet[4];
  // The name starts at byte 5, so 43 bytes reach exactly to the end of the 48; a larger length
  // would read past the packet.
  if (len < 1 || len > kDeviceNameMaxLen) return std::nullopt;

  const std::string_view raw(reinterpret_cast<const char*>(packet.data() + 5), len);
  auto decoded = decode_utf8(raw);
  if (!decoded) return std::nullopt;

  std::u32string cps;
  cps.reserve(decoded->size());
  // Controls go before trimming, since one at the edge would shield the white space behind it. A
  // tab inside a name vanishes too: "A", tab, "B" becomes "AB".
  for (char32_t cp : *decoded)
    if (!is_control(cp)) cps.push_back(cp);
  trim(cps);
  if (cps.size() > kDeviceNameMaxCodePoints) cps.resize(kDeviceNameMaxCodePoints);
  // The cut can leave white space at the end: 23 letters, a blank and a letter are cut to 24 code
  // points, then trimmed to 23.
  trim(cps);
  if (cps.empty()) return std::nullopt;
  return encode_utf8(cps);
}

}  // namespace corvel
