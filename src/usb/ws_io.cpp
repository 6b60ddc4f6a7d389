/*
 * Turns single receive and send calls into whole-buffer transfers and sorts system socket errors
 * into WsError kinds. Both loops stop at the first failure and pass it through socket_error, so
 * callers meet one error type. How many bytes had already moved is not reported.
 */
#include "usb/ws_io.h"

namespace corvel {

WsError end_of_stream_error(std::string text) { return WsError{WsErrorKind::EndOfStream, std::move(text)}; }

WsError invalid_data_error(std::string text) { return WsError{WsErrorKind::InvalidData, std::move(text)}; }

WsError socket_error(const OsError& error) {
  switch (socket_error_kind(error)) {
    case SocketErrorKind::TimedOut: return WsError{WsErrorKind::TimedOut, error.text()};
    case SocketErrorKind::ConnectionReset: return WsError{WsErrorKind::ConnectionReset, error.text()};
    case SocketErrorKind::ConnectionAborted: return WsError{WsErrorKind::ConnectionAborted, error.text()};
    // Drops the system text, so a shut-down socket and a 0-byte receive give the same error.
    case SocketErrorKind::Shutdown: return end_of_stream_error();
    case SocketErrorKind::Other: break;
  }
  return WsError{WsErrorKind::Other, error.text()};
}

std::expected<void, WsError> recv_exact(WsStream& stream, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    // One receive may bring less than asked: if 4 bytes are wanted and 3 come, the next call gets
    // the last 1-byte span.
    auto n = stream.recv(buffer.subspan(done));
    if (!n) return std::unexpected(socket_error(n.error()));
    if (*n == 0) return std::unexpected(end_of_stream_error());
    done += *n;
  }
  return {};
}

std::expected<void, WsError> send_all(WsStream& stream, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = stream.send(bytes.subspan(done));
    if (!n) return std::unexpected(socket_error(n.error()));
    if (*n == 0) return std::unexpected(WsError{WsErrorKind::WriteZero, "failed to write whole buffer"});
    done += *n;
  }
  return {};
}

}  // namespace corvel
