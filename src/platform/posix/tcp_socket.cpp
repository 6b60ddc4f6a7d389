#include "platform/tcp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace corvel {

namespace {

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

// Splits the time into seconds and microseconds: 1500 ms gives tv_sec 1 and tv_usec 500000. A
// negative time counts as 0, which these socket options take as no timeout, so calls then wait
// without limit.
std::expected<void, OsError> set_timeout(std::intptr_t handle, int name, std::chrono::milliseconds timeout) {
  const auto ms = timeout.count() < 0 ? 0 : timeout.count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  if (::setsockopt(fd_of(handle), SOL_SOCKET, name, &tv, sizeof tv) != 0) {
    return std::unexpected(last_socket_error());
  }
  return {};
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sin;
}

// A longer buffer is cut to INT_MAX bytes, which merely makes the transfer partial; stream callers
// have to expect that anyway.
std::size_t clamp_len(std::size_t n) { return n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : n; }

}  // namespace

// A receive or send that runs into its SO_RCVTIMEO or SO_SNDTIMEO limit fails with EAGAIN, so that
// code counts as a timeout along with ETIMEDOUT.
SocketErrorKind socket_error_kind(const OsError& error) {
  switch (error.code) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Where both names have one value, a second case label would not compile, hence the condition
    // around it.
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT:
      return SocketErrorKind::TimedOut;
    case ECONNRESET: return SocketErrorKind::ConnectionReset;
    case ECONNABORTED: return SocketErrorKind::ConnectionAborted;
    case ESHUTDOWN:
    case EPIPE:
      return SocketErrorKind::Shutdown;
    default: return SocketErrorKind::Other;
  }
}

OsError timed_out_error() { return OsError{ETIMEDOUT}; }

void TcpSocket::close() {
  if (handle_ != kInvalid) {
    ::close(fd_of(handle_));
    handle_ = kInvalid;
  }
}

std::expected<TcpSocket, OsError> TcpSocket::connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return std::unexpected(last_socket_error());
  TcpSocket socket(fd);
  const sockaddr_in sin = loopback(port);
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) {
    if (errno == EINTR) continue;
    return std::unexpected(last_socket_error());
  }
  return socket;
}

std::expected<void, OsError> TcpSocket::set_nodelay(bool on) {
  const int value = on ? 1 : 0;
  if (::setsockopt(fd_of(handle_), IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) {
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

// A result of 0 for a non-empty buffer means the peer has finished sending, not that data is still
// to come.
std::expected<std::size_t, OsError> TcpSocket::recv(std::span<std::uint8_t> data) {
  for (;;) {
    const ssize_t n = ::recv(fd_of(handle_), data.data(), clamp_len(data.size()), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_socket_error());
  }
}

std::expected<std::size_t, OsError> TcpSocket::send(std::span<const std::uint8_t> data) {
  for (;;) {
    // Without MSG_NOSIGNAL, sending on a broken connection would raise SIGPIPE, which ends the
    // process by default. With it the call fails with EPIPE, which socket_error_kind reports as
    // Shutdown.
    const ssize_t n = ::send(fd_of(handle_), data.data(), clamp_len(data.size()), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_socket_error());
  }
}

// Ends both directions but keeps the descriptor, so close is still needed. It acts on the
// connection itself and therefore reaches duplicates too; a thread blocked in recv wakes up.
void TcpSocket::shutdown_both() {
  if (handle_ != kInvalid) ::shutdown(fd_of(handle_), SHUT_RDWR);
}

// The copy is a second descriptor for the same socket: timeouts and other options are shared,
// while each descriptor is closed on its own.
std::expected<TcpSocket, OsError> TcpSocket::duplicate() const {
  const int fd = ::fcntl(fd_of(handle_), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_socket_error());
  return TcpSocket(fd);
}

void TcpListener::close() {
  if (handle_ != kInvalid) {
    ::close(fd_of(handle_));
    handle_ = kInvalid;
  }
}

std::expected<TcpListener, OsError> TcpListener::listen_loopback(std::uint16_t port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return std::unexpected(last_socket_error());
  TcpListener listener(fd);
  // Lets a restarted server bind over connections of its previous run that
  // linger in TIME_WAIT (Windows allows that by default); a socket that
  // listens at the port still makes the bind fail.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in sin = loopback(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) {
    return std::unexpected(last_socket_error());
  }
  if (::listen(fd, backlog) != 0) return std::unexpected(last_socket_error());
  return listener;
}

// Asks the system for the bound port, which is how a caller that listened on port 0 learns the one
// chosen for it.
std::expected<std::uint16_t, OsError> TcpListener::port() const {
  sockaddr_in sin{};
  socklen_t size = sizeof sin;
  if (::getsockname(fd_of(handle_), reinterpret_cast<sockaddr*>(&sin), &size) != 0) {
    return std::unexpected(last_socket_error());
  }
  return ntohs(sin.sin_port);
}

std::expected<TcpSocket, OsError> TcpListener::accept() {
  for (;;) {
    const int fd = ::accept4(fd_of(handle_), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return TcpSocket(fd);
    if (errno != EINTR) return std::unexpected(last_socket_error());
  }
}

}  // namespace corvel
