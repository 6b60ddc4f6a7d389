// The byte stream under the WebSocket code, the failure of a bridge socket
// operation, and the two blocking routines everything else rests on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "platform/error.h"
#include "platform/tcp_socket.h"

namespace corvel {

// A blocking byte stream: one receive or send call each (a connected TCP
// socket in the server; scripted byte sources in tests).
class WsStream {
 public:
  virtual ~WsStream() = default;
  // 0 bytes: the peer closed its side.
  virtual std::expected<std::size_t, OsError> recv(std::span<std::uint8_t> data) = 0;
  virtual std::expected<std::size_t, OsError> send(std::span<const std::uint8_t> data) = 0;
};

// A TCP socket as a WsStream (the socket stays the caller's).
class SocketStream final : public WsStream {
 public:
  explicit SocketStream(TcpSocket& socket) : socket_(socket) {}
  std::expected<std::size_t, OsError> recv(std::span<std::uint8_t> data) override { return socket_.recv(data); }
  std::expected<std::size_t, OsError> send(std::span<const std::uint8_t> data) override {
    return socket_.send(data);
  }

 private:
  TcpSocket& socket_;
};

enum class WsErrorKind : std::uint8_t {
  EndOfStream,
  InvalidData,
  PermissionDenied,
  TimedOut,
  ConnectionReset,
  ConnectionAborted,
  WriteZero,
  Other,
};

struct WsError {
  WsErrorKind kind = WsErrorKind::Other;
  std::string text;
};

// The fixed text of an end of stream outside the handshake (never printed).
inline constexpr const char* kEndOfStreamText = "end of stream";

WsError end_of_stream_error(std::string text = kEndOfStreamText);
WsError invalid_data_error(std::string text);
// A failed receive or send: its kind from the system code, the system text.
// The socket's shut-down error counts as the end of the stream.
WsError socket_error(const OsError& error);

// Fills the buffer: a 0-byte receive or the shut-down error is an end of
// stream, any other failure that error; nothing is retried.
std::expected<void, WsError> recv_exact(WsStream& stream, std::span<std::uint8_t> buffer);
// Writes every byte: a send of 0 bytes fails with "failed to write whole buffer".
std::expected<void, WsError> send_all(WsStream& stream, std::span<const std::uint8_t> bytes);

}  // namespace corvel
