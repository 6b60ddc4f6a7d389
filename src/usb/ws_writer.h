// The sending side of one bridge connection: a second handle to its socket
// behind a lock, shared by the connection's handler and its rumble pusher, so
// that their frames never interleave. The handle closes with the last holder.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <span>

#include "platform/tcp_socket.h"
#include "usb/ws_io.h"

namespace corvel {

class WsWriter {
 public:
  explicit WsWriter(TcpSocket socket) : socket_(std::move(socket)) {}

  // Writes the whole frame while holding the lock.
  std::expected<void, WsError> send_frame(std::span<const std::uint8_t> frame) {
    std::lock_guard lock(mutex_);
    SocketStream stream(socket_);
    return send_all(stream, frame);
  }

 private:
  std::mutex mutex_;
  TcpSocket socket_;
};

}  // namespace corvel
