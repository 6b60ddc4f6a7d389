// Whole-buffer sends and receives on a TCP stream for the WebSocket
// benchmark's phones and its TCP echo: each call loops until every byte has
// gone or come, or the stream fails.
#pragma once

#include <cstdint>
#include <span>

#include "platform/tcp_socket.h"

namespace corvel::bench {

// False when the stream failed or timed out before every byte was sent.
bool send_all(TcpSocket& socket, std::span<const std::uint8_t> data);
// False when the stream ended, failed or timed out before data was filled.
bool recv_all(TcpSocket& socket, std::span<std::uint8_t> data);

}  // namespace corvel::bench
