#include "platform/tcp_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <climits>

#include "platform/udp_socket.h"

namespace corvel {

namespace {

SOCKET sock_of(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

std::expected<void, OsError> set_timeout(std::intptr_t handle, int name, std::chrono::milliseconds timeout) {
  // Negative timeouts become 0, which Winsock takes as no time limit. Large ones are capped
  // instead of wrapping in the 32-bit DWORD: 4294967296 ms would otherwise turn into 0 and wait
  // forever.
  const auto ms = timeout.count() < 0 ? 0 : timeout.count();
  const DWORD value = ms > 0xFFFFFFFE ? 0xFFFFFFFE : static_cast<DWORD>(ms);
  if (::setsockopt(sock_of(handle), SOL_SOCKET, name, reinterpret_cast<const char*>(&value), sizeof value) != 0) {
    return std::unexpected(last_socket_error());
  }
  return {};
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  // Port and address go out in network byte order: port 8080 (0x1F90) is stored as the bytes 1F
  // 90.
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sin;
}

// Child processes must not inherit the bridge's sockets (a long-lived adb
// server would keep the port bound).
SOCKET not_inherited(SOCKET s) {
  // An invalid socket passes through with no API call made, so the error that caused it is still
  // there for last_socket_error.
  if (s != INVALID_SOCKET) SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return s;
}

// Winsock lengths are int, so a larger span is cut to INT_MAX and the caller sees a partial count.
int clamp_len(std::size_t n) { return n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

}  // namespace

SocketErrorKind socket_error_kind(const OsError& error) {
  // A blocking socket whose timeout expires reports WSAETIMEDOUT, a non-blocking one with nothing
  // to do WSAEWOULDBLOCK; both mean that the caller may try again.
  switch (error.code) {
    case WSAETIMEDOUT:
    case WSAEWOULDBLOCK:
      return SocketErrorKind::TimedOut;
    case WSAECONNRESET: return SocketErrorKind::ConnectionReset;
    case WSAECONNABORTED: return SocketErrorKind::ConnectionAborted;
    case WSAESHUTDOWN: return SocketErrorKind::Shutdown;
    default: return SocketErrorKind::Other;
  }
}

OsError timed_out_error() { return OsError{WSAETIMEDOUT}; }

void TcpSocket::close() {
  if (handle_ != kInvalid) {
    ::closesocket(sock_of(handle_));
    // Makes a second close do nothing; otherwise it could close another socket that was given the
    // same handle value in the meantime.
    handle_ = kInvalid;
  }
}

std::expected<TcpSocket, OsError> TcpSocket::connect_loopback(std::uint16_t port) {
  network_init();
  const SOCKET s = not_inherited(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (s == INVALID_SOCKET) return std::unexpected(last_socket_error());
  TcpSocket socket(static_cast<std::intptr_t>(s));
  const sockaddr_in sin = loopback(port);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) {
    return std::unexpected(last_socket_error());
  }
  return socket;
}

std::expected<void, OsError> TcpSocket::set_nodelay(bool on) {
  // With the option on, small writes leave at once instead of waiting for earlier data to be
  // acknowledged (Nagle's algorithm).
  const BOOL value = on ? TRUE : FALSE;
  if (::setsockopt(sock_of(handle_), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&value),
                   sizeof value) != 0) {
    return std::unexpected(last_socket_error());
  }
  return {};
}

std::expected<void, OsError> TcpSocket::set_receive_timeout(std::chrono::milliseconds timeout) {
  return set_timeout(handle_, SO_RCVTIMEO, timeout);
}

std::expected<void, OsError> TcpSocket::set_send_timeout(std::chrono::milliseconds timeout) {
  return set_timeout(handle_, SO_SNDTIMEO, timeout);
}

std::expected<std::size_t, OsError> TcpSocket::recv(std::span<std::uint8_t> data) {
  int n = 0;
  do {
    n = ::recv(sock_of(handle_), reinterpret_cast<char*>(data.data()), clamp_len(data.size()), 0);
  } while (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEINTR);
  if (n == SOCKET_ERROR) return std::unexpected(last_socket_error());
  return static_cast<std::size_t>(n);
}

std::expected<std::size_t, OsError> TcpSocket::send(std::span<const std::uint8_t> data) {
  int n = 0;
  do {
    n = ::send(sock_of(handle_), reinterpret_cast<const char*>(data.data()), clamp_len(data.size()), 0);
  } while (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEINTR);
  if (n == SOCKET_ERROR) return std::unexpected(last_socket_error());
  return static_cast<std::size_t>(n);
}

void TcpSocket::shutdown_both() {
  // Ends traffic both ways but keeps the handle, so close is still needed. It acts on the
  // connection itself, so descriptors made by duplicate are affected as well.
  if (handle_ != kInvalid) ::shutdown(sock_of(handle_), SD_BOTH);
}

std::expected<TcpSocket, OsError> TcpSocket::duplicate() const {
  // Winsock duplicates in two steps: describe the socket for a target process, here this one, then
  // open a second descriptor from that description. Both share one connection, which lasts until
  // the last descriptor is closed.
  WSAPROTOCOL_INFOW info{};
  if (::WSADuplicateSocketW(sock_of(handle_), GetCurrentProcessId(), &info) != 0) {
    return std::unexpected(last_socket_error());
  }
  const SOCKET s = not_inherited(::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info,
                                              0, WSA_FLAG_OVERLAPPED));
  if (s == INVALID_SOCKET) return std::unexpected(last_socket_error());
  return TcpSocket(static_cast<std::intptr_t>(s));
}

void TcpListener::close() {
  if (handle_ != kInvalid) {
    ::closesocket(sock_of(handle_));
    handle_ = kInvalid;
  }
}

// Port 0 lets the system choose a free port, which port() then reports. The exclusive-use option
// must be set before bind to have effect.
std::expected<TcpListener, OsError> TcpListener::listen_loopback(std::uint16_t port, int backlog) {
  network_init();
  const SOCKET s = not_inherited(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (s == INVALID_SOCKET) return std::unexpected(last_socket_error());
  TcpListener listener(static_cast<std::intptr_t>(s));
  // No other socket may bind over this one while it listens.
  const BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  const sockaddr_in sin = loopback(port);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) {
    return std::unexpected(last_socket_error());
  }
  if (::listen(s, backlog) != 0) return std::unexpected(last_socket_error());
  return listener;
}

std::expected<std::uint16_t, OsError> TcpListener::port() const {
  sockaddr_in sin{};
  int size = sizeof sin;
  if (::getsockname(sock_of(handle_), reinterpret_cast<sockaddr*>(&sin), &size) != 0) {
    return std::unexpected(last_socket_error());
  }
  return ntohs(sin.sin_port);
}

std::expected<TcpSocket, OsError> TcpListener::accept() {
  SOCKET s = INVALID_SOCKET;
  do {
    s = not_inherited(::accept(sock_of(handle_), nullptr, nullptr));
  } while (s == INVALID_SOCKET && ::WSAGetLastError() == WSAEINTR);
  if (s == INVALID_SOCKET) return std::unexpected(last_socket_error());
  return TcpSocket(static_cast<std::intptr_t>(s));
}

}  // namespace corvel
