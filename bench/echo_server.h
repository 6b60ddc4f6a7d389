// The benchmark's baselines, each run as a process of its own like the
// server: a bare UDP echo, and an echo that makes the server's socket
// choices (0.0.0.0, 1 MiB buffers, DSCP, packet information on receive and
// send, the server's receive: a batch receive where the system has one, else
// a blocking receive and a drain). Both run at the server's
// priorities and answer a 20-byte frame or a 41-byte DATA message with an
// 11-byte "ACK" reply carrying its sequence number, as the server does.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/udp_socket.h"

namespace corvel::bench {

// The ACK an echo sends for one datagram; none for other sizes.
std::optional<std::array<std::uint8_t, 11>> echo_reply(std::span<const std::uint8_t> datagram);

// A socket bound like the server's (0.0.0.0, any port, 200 ms receive
// time-out, 1 MiB buffers, DSCP); exits when it cannot bind.
UdpSocket bind_server_style_socket();

// Each prints "echo on <port>" once it serves, then serves for ever.
[[noreturn]] void run_bare_echo();
[[noreturn]] void run_server_style_echo();

}  // namespace corvel::bench
