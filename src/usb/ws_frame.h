// WebSocket frames on the bridge: the reader for the small masked frames a
// phone sends, and the four frames the server sends (unmasked, FIN set, a
// one-byte length).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "server/datagram.h"
#include "usb/ws_io.h"

namespace corvel {

inline constexpr std::size_t kMaxClientPayload = 96;

enum class WsFrameKind : std::uint8_t { Binary, Ping, Pong, Close, Other };

struct WsFrame {
  WsFrameKind kind = WsFrameKind::Other;
  // The unmasked payload of a Binary or Ping frame; empty for the others.
  std::vector<std::uint8_t> payload;
};

// Reads one client frame at a time from a stream. When a receive times out
// inside a frame, the bytes read so far stay here and the next read goes on
// from them, so no byte of the stream is lost or read twice.
class WsFrameReader {
 public:
  // A frame; none for the end of the stream before a new frame began; or
  // the failure (a time-out keeps the frame read so far).
  std::expected<std::optional<WsFrame>, WsError> read(WsStream& stream);
  // Bytes of an unfinished frame held over from a timed-out read.
  std::size_t pending() const { return have_; }

 private:
  std::expected<void, WsError> fill(WsStream& stream, std::size_t need);
  std::array<std::uint8_t, 6 + kMaxClientPayload> buf_{};
  std::size_t have_ = 0;
};

// The frames the server sends.
std::array<std::uint8_t, 2 + kAckSize> ws_ack_frame(const AckMessage& ack);
std::array<std::uint8_t, 2 + kRumbleSize> ws_rumble_frame(std::uint8_t large, std::uint8_t small);
// Echoes a Ping's payload (at most 96 bytes).
std::vector<std::uint8_t> ws_pong_frame(std::span<const std::uint8_t> payload);
std::array<std::uint8_t, 5> ws_keepalive_frame();

}  // namespace corvel
