// The UDP protocol between a phone and the server as the server sees it:
// datagram classes, the 20-byte input frame, the ACK and RMB replies and the
// device-name packet. Every multi-byte integer is little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace corvel {

inline constexpr std::size_t kMaxDatagram = 2048;
inline constexpr std::size_t kInputFrameSize = 20;
inline constexpr std::size_t kDeviceNameSize = 48;
inline constexpr std::size_t kAckSize = 11;
inline constexpr std::size_t kRumbleSize = 5;

// The vyr message type bytes (first byte) and the size of a DATA message,
// the encrypted input frame.
inline constexpr std::uint8_t kVyrHelloType = 0xE1;
inline constexpr std::uint8_t kVyrServerHelloType = 0xE2;
inline constexpr std::uint8_t kVyrConfirmType = 0xE3;
inline constexpr std::uint8_t kVyrDataType = 0x01;
inline constexpr std::size_t kVyrDataSize = 41;

enum class DatagramClass { Handshake, DeviceName, Input, Dropped };

// The eight bytes of a frame that reach the pad.
struct PadState {
  std::uint16_t buttons = 0;
  std::uint8_t lt = 0;
  std::uint8_t rt = 0;
  std::uint8_t lx = 0;
  std::uint8_t ly = 0;
  std::uint8_t rx = 0;
  std::uint8_t ry = 0;
  friend bool operator==(const PadState&, const PadState&) = default;
};

struct InputFrame {
  std::uint64_t seq = 0;
  std::uint16_t buttons = 0;
  std::uint8_t lt = 0;
  std::uint8_t rt = 0;
  std::uint8_t lx = 0;
  std::uint8_t ly = 0;
  std::uint8_t rx = 0;
  std::uint8_t ry = 0;
  std::uint32_t token = 0;

  PadState pad_state() const { return PadState{buttons, lt, rt, lx, ly, rx, ry}; }
  friend bool operator==(const InputFrame&, const InputFrame&) = default;
};

using AckMessage = std::array<std::uint8_t, kAckSize>;
using RumbleMessage = std::array<std::uint8_t, kRumbleSize>;

// Sorts a received datagram (0 to 2048 bytes) by its first byte and length.
DatagramClass classify_datagram(std::span<const std::uint8_t> datagram);

// Decodes exactly 20 bytes; no field is validated.
InputFrame decode_input_frame(std::span<const std::uint8_t, kInputFrameSize> bytes);
std::array<std::uint8_t, kInputFrameSize> encode_input_frame(const InputFrame& frame);

AckMessage make_ack(std::uint64_t seq);
RumbleMessage make_rumble(std::uint8_t large, std::uint8_t small);

// The name of a 48-byte device-name packet, or none when it is not acceptable
// (also for a span of any other length).
std::optional<std::string> parse_device_name(std::span<const std::uint8_t> packet);

}  // namespace corvel
