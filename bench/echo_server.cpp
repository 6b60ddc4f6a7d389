#include "echo_server.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "bench_socket.h"
#include "platform/process.h"
#include "platform/tcp_socket.h"
#include "platform/udp_socket.h"
#include "server/cycle_receiver.h"
#include "server/datagram.h"
#include "server/net.h"
#include "tcp_io.h"

namespace corvel::bench {

namespace {

constexpr int kServerSocketBuffer = 1'048'576;
constexpr int kServerTos = 184;

void raise_priorities_like_the_server() {
  (void)raise_process_priority();
  (void)raise_current_thread_priority();
}

// The benchmark reads the port from this exact text. It is flushed because the process goes on to
// serve and never exits normally.
void announce(std::uint16_t port) {
  std::printf("echo on %u\n", static_cast<unsigned>(port));
  std::fflush(stdout);
}

}  // namespace

// Three letters, then eight bytes of sequence number, lowest first. A DATA message fills only the
// first four of these and the rest stay zero: counter 300 gives 2C 01 00 00 00 00 00 00.
std::optional<std::array<std::uint8_t, 11>> echo_reply(std::span<const std::uint8_t> datagram) {
  std::array<std::uint8_t, 11> reply{'A', 'C', 'K'};
  if (datagram.size() == kInputFrameSize) {
    for (int i = 0; i < 8; ++i) reply[3 + i] = datagram[i];
  } else if (datagram.size() == kVyrDataSize) {
    // The low 32 bits of the message's counter; the phone keeps it equal to
    // the sequence number of the frame inside.
    for (int i = 0; i < 4; ++i) reply[3 + i] = datagram[1 + i];
  } else {
    return std::nullopt;
  }
  return reply;
}

void run_bare_echo() {
  raise_priorities_like_the_server();
  auto socket = BenchSocket::bind(kLoopback, 0, std::chrono::milliseconds(200));
  if (!socket) {
    std::fprintf(stderr, "echo: cannot bind\n");
    std::exit(1);
  }
  announce(socket->port());
  std::array<std::uint8_t, kMaxDatagram> buffer{};
  for (;;) {
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    const auto n = socket->recv(buffer, &ip, &port);
    // Also reached each 200 ms without traffic, when the receive times out.
    if (!n) continue;
    if (const auto reply = echo_reply(std::span(buffer.data(), *n))) socket->send_to(*reply, ip, port);
  }
}

UdpSocket bind_server_style_socket() {
  auto bound = UdpSocket::bind_udp(0);
  if (!bound) {
    std::fprintf(stderr, "echo: cannot bind: %s\n", bound.error().text().c_str());
    std::exit(1);
  }
  UdpSocket socket = std::move(*bound);
  (void)socket.set_receive_timeout(std::chrono::milliseconds(200));
  (void)socket.set_receive_buffer(kServerSocketBuffer);
  (void)socket.set_send_buffer(kServerSocketBuffer);
  (void)socket.set_tos(kServerTos);
  return socket;
}

void run_server_style_echo() {
  raise_priorities_like_the_server();
  UdpSocket socket = bind_server_style_socket();
  const ArrivalPinning pinning = enable_arrival_pinning(socket);
  const AdapterSource adapters = [] { return list_adapters(); };
  const auto port = socket.local_address();
  announce(port ? port->port : 0);
  // The server's order: the cycle's receive (CycleReceiver: it waits for
  // the first datagram and takes those already queued), then the replies.
  struct Reply {
    std::array<std::uint8_t, 11> bytes;
    SocketAddress peer;
    std::optional<ArrivalInfo> arrival;
  };
  std::vector<Reply> replies;
  replies.reserve(kMaxDrain);
  CycleReceiver receiver;
  for (;;) {
    replies.clear();
    (void)receiver.receive(
        pinning, socket,
        [&](std::span<const std::uint8_t> bytes, const ReceivedDatagram& d) {
          if (const auto reply = echo_reply(bytes)) replies.push_back(Reply{*reply, d.source, d.arrival});
        },
        [](const OsError&) {});
    for (const Reply& r : replies) (void)send_reply(pinning, socket, r.bytes, r.peer, r.arrival, adapters);
  }
}

std::array<std::uint8_t, 2 + kAckSize> tcp_echo_reply(std::span<const std::uint8_t, 6 + kInputFrameSize> frame) {
  std::array<std::uint8_t, 2 + kAckSize> reply{0x82, static_cast<std::uint8_t>(kAckSize), 'A', 'C', 'K'};
  for (std::size_t i = 0; i < 8; ++i) reply[5 + i] = frame[6 + i] ^ frame[2 + i % 4];
  return reply;
}

void run_bare_tcp_echo() {
  // The bridge's connection threads run at the raised process priority only
  // (the server raises the thread priority of its UDP receive loop alone).
  (void)raise_process_priority();
  auto listener = TcpListener::listen_loopback(0, 128);
  if (!listener || !listener->port()) {
    std::fprintf(stderr, "echo: cannot listen\n");
    std::exit(1);
  }
  announce(*listener->port());
  for (;;) {
    auto accepted = listener->accept();
    if (!accepted) continue;
    auto socket = std::make_shared<TcpSocket>(std::move(*accepted));
    (void)socket->set_nodelay(true);
    std::thread([socket] {
      std::array<std::uint8_t, 6 + kInputFrameSize> frame{};
      while (recv_all(*socket, frame)) {
        if (!send_all(*socket, tcp_echo_reply(frame))) break;
      }
    }).detach();
  }
}

}  // namespace corvel::bench
