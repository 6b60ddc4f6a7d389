// IPv4 TCP sockets: a listener on 127.0.0.1 and connected streams with the
// calls the USB bridge makes on them (options, receive, send, a second handle
// to the same connection). Every call maps onto one system call; what to do
// with the results is decided by the callers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "platform/error.h"

namespace corvel {

// What a failed socket call means, the same on both platforms.
enum class SocketErrorKind : std::uint8_t {
  TimedOut,           // the receive or send time-out expired (WSAETIMEDOUT, WSAEWOULDBLOCK; EAGAIN)
  ConnectionReset,    // WSAECONNRESET; ECONNRESET
  ConnectionAborted,  // WSAECONNABORTED; ECONNABORTED
  Shutdown,           // WSAESHUTDOWN; ESHUTDOWN, EPIPE
  Other,
};

SocketErrorKind socket_error_kind(const OsError& error);

// The platform's time-out error (WSAETIMEDOUT; ETIMEDOUT).
OsError timed_out_error();

// A connected TCP stream. Moves own the handle; the destructor closes it.
class TcpSocket {
 public:
  TcpSocket() = default;
  ~TcpSocket();
  TcpSocket(TcpSocket&& other) noexcept;
  TcpSocket& operator=(TcpSocket&& other) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // A stream connected to 127.0.0.1 at the port.
  static std::expected<TcpSocket, OsError> connect_loopback(std::uint16_t port);

  bool is_open() const { return handle_ != kInvalid; }
  void close();

  std::expected<void, OsError> set_nodelay(bool on);  // TCP_NODELAY
  // SO_RCVTIMEO and SO_SNDTIMEO (0 waits for ever).
  std::expected<void, OsError> set_receive_timeout(std::chrono::milliseconds timeout);
  std::expected<void, OsError> set_send_timeout(std::chrono::milliseconds timeout);

  // One recv (flags 0) of at most 2,147,483,647 bytes; 0 means the peer
  // closed its side. Receives, sends and accepts interrupted by a signal
  // (EINTR, WSAEINTR) are made again.
  std::expected<std::size_t, OsError> recv(std::span<std::uint8_t> data);
  // One send of at most 2,147,483,647 bytes; never raises SIGPIPE.
  std::expected<std::size_t, OsError> send(std::span<const std::uint8_t> data);
  // Stops both directions (the peer sees the end of the stream); the handle
  // stays open.
  void shutdown_both();

  // A second handle to the same connection (WSADuplicateSocketW and
  // WSASocketW on Windows, dup on Linux); each handle closes on its own.
  std::expected<TcpSocket, OsError> duplicate() const;

 private:
  friend class TcpListener;
  static constexpr std::intptr_t kInvalid = -1;
  explicit TcpSocket(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = kInvalid;  // file descriptor or SOCKET
};

// A listening TCP socket on 127.0.0.1.
class TcpListener {
 public:
  TcpListener() = default;
  ~TcpListener();
  TcpListener(TcpListener&& other) noexcept;
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Bound to 127.0.0.1 at the port (0: any free port) and listening with the
  // backlog. Binding fails while another socket listens there.
  static std::expected<TcpListener, OsError> listen_loopback(std::uint16_t port, int backlog);

  void close();
  // The bound port.
  std::expected<std::uint16_t, OsError> port() const;
  // Waits for the next connection.
  std::expected<TcpSocket, OsError> accept();

 private:
  static constexpr std::intptr_t kInvalid = -1;
  explicit TcpListener(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = kInvalid;
};

}  // namespace corvel
