// The benchmarks' baselines, each run as a process of its own like the
// server. For the UDP path: a bare UDP echo, and an echo that makes the
// server's socket choices (0.0.0.0, 1 MiB buffers, DSCP, packet information
// on receive and send, and the server's cycle: its receive, a batch receive
// where the system has one, else one receive that waits and a drain of what
// is queued, and only then the replies); both run at
// the server's priorities and answer a 20-byte frame or a 41-byte DATA
// message with an 11-byte "ACK" reply carrying its sequence number, as the
// server does. For the WebSocket bridge: a bare TCP echo on 127.0.0.1 with
// the bridge's TCP_NODELAY, a thread per connection at the process priority
// the server gives the bridge's threads, answering each 26-byte masked client
// frame with the 13-byte ACK frame the bridge sends.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/udp_socket.h"
#include "server/datagram.h"

namespace corvel::bench {

// The ACK an echo sends for one datagram; none for other sizes.
std::optional<std::array<std::uint8_t, 11>> echo_reply(std::span<const std::uint8_t> datagram);

// A socket bound like the server's (0.0.0.0, any port, 200 ms receive
// time-out, 1 MiB buffers, DSCP); exits when it cannot bind.
UdpSocket bind_server_style_socket();

// The bridge's ACK frame for one masked client frame with a 20-byte payload
// (the masked sequence number is at bytes 6 to 13).
std::array<std::uint8_t, 2 + kAckSize> tcp_echo_reply(std::span<const std::uint8_t, 6 + kInputFrameSize> frame);

// Each prints "echo on <port>" once it serves, then serves for ever.
[[noreturn]] void run_bare_echo();
[[noreturn]] void run_server_style_echo();
[[noreturn]] void run_bare_tcp_echo();

}  // namespace corvel::bench
