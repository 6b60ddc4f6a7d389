// A raw WebSocket peer over a loopback TCP socket for the bridge tests: it
// sends exactly the bytes a test chooses (well-formed or not) and reads the
// server's frames with a time limit.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "platform/tcp_socket.h"
#include "server/datagram.h"
#include "support/ack.h"
#include "usb/scripted_stream.h"

namespace corvel::test {

struct ServerFrame {
  std::uint8_t opcode = 0;
  std::string payload;
};

class WsTestClient {
 public:
  explicit WsTestClient(std::uint16_t port) {
    if (auto s = TcpSocket::connect_loopback(port)) socket = std::move(*s);
  }

  bool send_raw(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      auto n = socket.send(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()) + done, bytes.size() - done));
      if (!n || *n == 0) return false;
      done += *n;
    }
    return true;
  }

  // Sends an upgrade request (with the extra header lines) and reads the
  // answer's head; true for a 101 answer.
  bool handshake(const std::string& extra_lines = "") {
    if (!send_raw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                  extra_lines + "\r\n")) {
      return false;
    }
    response = read_head(std::chrono::seconds(5));
    return response.starts_with("HTTP/1.1 101 ");
  }

  bool send_frame(std::uint8_t opcode, const std::string& payload) { return send_raw(masked_frame(opcode, payload)); }

  // The next server frame, or none when none came in time or the stream ended.
  std::optional<ServerFrame> next_frame(std::chrono::milliseconds limit) {
    std::string header;
    if (!read_exact(header, 2, limit)) return std::nullopt;
    ServerFrame f{static_cast<std::uint8_t>(header[0]), {}};
    const std::size_t len = static_cast<std::uint8_t>(header[1]) & 0x7F;
    if (len > 0 && !read_exact(f.payload, len, limit)) return std::nullopt;
    return f;
  }

  // The next frame that is not an RMB frame.
  std::optional<ServerFrame> next_non_rumble(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto f = next_frame(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!f) return std::nullopt;
      if (!f->payload.starts_with("RMB")) return f;
    }
    return std::nullopt;
  }

  // True when the server ends the connection within the limit (frames that
  // arrive before are passed over).
  bool closed_by_server(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::uint8_t buf[256];
    (void)socket.set_receive_timeout(std::chrono::milliseconds(50));
    while (std::chrono::steady_clock::now() < deadline) {
      auto n = socket.recv(buf);
      if (n && *n == 0) return true;
      if (!n && socket_error_kind(n.error()) != SocketErrorKind::TimedOut) return true;
    }
    return false;
  }

  std::string read_head(std::chrono::milliseconds limit) {
    std::string head;
    while (!head.ends_with("\r\n\r\n")) {
      std::string one;
      if (!read_exact(one, 1, limit)) break;
      head += one;
    }
    return head;
  }

  bool read_exact(std::string& out, std::size_t n, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::uint8_t buf[128];
    while (n > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      (void)socket.set_receive_timeout(left);
      auto got = socket.recv(std::span(buf, std::min(n, sizeof buf)));
      if (!got || *got == 0) return false;
      out.append(reinterpret_cast<const char*>(buf), *got);
      n -= *got;
    }
    return true;
  }

  TcpSocket socket;
  std::string response;
};

// A 20-byte input frame payload.
inline std::string input_payload(std::uint64_t seq, std::uint16_t buttons = 0) {
  InputFrame f;
  f.seq = seq;
  f.buttons = buttons;
  f.lx = f.ly = f.rx = f.ry = 128;
  const auto b = encode_input_frame(f);
  return std::string(b.begin(), b.end());
}

inline std::optional<std::uint64_t> ack_seq(const ServerFrame& f) {
  if (f.opcode != 0x82) return std::nullopt;
  return ack_seq_in(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(f.payload.data()),
                                                  f.payload.size()));
}

}  // namespace corvel::test
