/*
 * Reads masked client frames from a byte stream and builds the server's short unmasked ones. read
 * asks fill for the two header bytes, takes the length from them and then asks for the whole
 * frame. buf_ and have_ carry a partial frame over a time-out; every other outcome of read sets
 * have_ back to 0.
 */
#include "usb/ws_frame.h"

#include <algorithm>

namespace corvel {

// need counts from the start of the frame: with 5 bytes held and a need of 10, at most 5 are
// received. Nothing past need is taken, so the next frame stays in the stream.
std::expected<void, WsError> WsFrameReader::fill(WsStream& stream, std::size_t need) {
  while (have_ < need) {
    auto n = stream.recv(std::span<std::uint8_t>(buf_).subspan(have_, need - have_));
    if (!n) return std::unexpected(socket_error(n.error()));
    if (*n == 0) return std::unexpected(end_of_stream_error());
    have_ += *n;
  }
  return {};
}

std::expected<std::optional<WsFrame>, WsError> WsFrameReader::read(WsStream& stream) {
  if (auto header = fill(stream, 2); !header) {
    if (header.error().kind == WsErrorKind::EndOfStream) {
      have_ = 0;
      return std::optional<WsFrame>{};
    }
    if (header.error().kind != WsErrorKind::TimedOut) have_ = 0;
    return std::unexpected(header.error());
  }
  if ((buf_[1] & 0x80) == 0) {
    have_ = 0;
    return std::unexpected(invalid_data_error("client frame not masked (RFC 6455 violation)"));
  }
  const std::size_t len = buf_[1] & 0x7F;
  // The values 126 and 127 announce longer length fields; both are above the limit and end here.
  // The check also keeps 6 + len within buf_.
  if (len > kMaxClientPayload) {
    have_ = 0;
    return std::unexpected(invalid_data_error("frame too large"));
  }
  // Two header bytes, four mask bytes and the payload: a length of 10 needs 16.
  if (auto rest = fill(stream, 6 + len); !rest) {
    if (rest.error().kind != WsErrorKind::TimedOut) have_ = 0;
    return std::unexpected(rest.error());
  }
  // Resets only the count; the bytes in buf_ are still decoded below.
  have_ = 0;

  WsFrame frame;
  switch (buf_[0] & 0x0F) {
    case 2: frame.kind = WsFrameKind::Binary; break;
    case 9: frame.kind = WsFrameKind::Ping; break;
    case 10: frame.kind = WsFrameKind::Pong; break;
    case 8: frame.kind = WsFrameKind::Close; break;
    default: frame.kind = WsFrameKind::Other; break;
  }
  if (frame.kind == WsFrameKind::Binary || frame.kind == WsFrameKind::Ping) {
    frame.payload.resize(len);
    // The four mask bytes repeat: payload byte 5 is buf_[11] ^ buf_[3].
    for (std::size_t i = 0; i < len; ++i) frame.payload[i] = buf_[6 + i] ^ buf_[2 + i % 4];
  }
  return std::optional<WsFrame>{std::move(frame)};
}

std::array<std::uint8_t, 2 + kAckSize> ws_ack_frame(const AckMessage& ack) {
  // 0x82 is FIN with opcode 2, binary.
  std::array<std::uint8_t, 2 + kAckSize> f{0x82, static_cast<std::uint8_t>(kAckSize)};
  std::ranges::copy(ack, f.begin() + 2);
  return f;
}

std::array<std::uint8_t, 2 + kRumbleSize> ws_rumble_frame(std::uint8_t large, std::uint8_t small) {
  std::array<std::uint8_t, 2 + kRumbleSize> f{0x82, static_cast<std::uint8_t>(kRumbleSize)};
  const RumbleMessage m = make_rumble(large, small);
  std::ranges::copy(m, f.begin() + 2);
  return f;
}

std::vector<std::uint8_t> ws_pong_frame(std::span<const std::uint8_t> payload) {
  // The cap keeps the length within the seven bits of a one-byte length.
  const std::size_t n = std::min(payload.size(), kMaxClientPayload);
  std::vector<std::uint8_t> f(2 + n);
  f[0] = 0x8A;
  f[1] = static_cast<std::uint8_t>(n);
  for (std::size_t i = 0; i < n; ++i) f[2 + i] = payload[i];
  return f;
}

// 0x89 is FIN with opcode 9, a ping, here with three payload bytes.
std::array<std::uint8_t, 5> ws_keepalive_frame() { return {0x89, 0x03, 'l', 'n', 'k'}; }

}  // namespace corvel
