/*
 * Wraps an IPv4 UDP socket of Winsock or POSIX in an object that owns it and closes it when
 * destroyed. The handle is kept as an integer, with -1 for an object that owns nothing, such as
 * one moved from. Callers deal in host byte order, and the conversion happens here. On Windows
 * start_networking has to run before the first bind.
 */
#include "bench_socket.h"

#include <utility>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace corvel::bench {

namespace {

#ifdef _WIN32
using Native = SOCKET;
Native native(std::intptr_t h) { return static_cast<Native>(h); }
void close_native(std::intptr_t h) { closesocket(native(h)); }
#else
using Native = int;
Native native(std::intptr_t h) { return static_cast<Native>(h); }
void close_native(std::intptr_t h) { close(native(h)); }
#endif

sockaddr_in address(std::uint32_t ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip);
  a.sin_port = htons(port);
  return a;
}

}  // namespace

void start_networking() {
#ifdef _WIN32
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
#endif
}

std::optional<BenchSocket> BenchSocket::bind(std::uint32_t ip, std::uint16_t port,
                                             std::chrono::milliseconds receive_timeout) {
  const Native s = ::socket(AF_INET, SOCK_DGRAM, 0);
#ifdef _WIN32
  if (s == INVALID_SOCKET) return std::nullopt;
  // Windows takes this time-out as a count of milliseconds, POSIX as a timeval.
  const DWORD tv = static_cast<DWORD>(receive_timeout.count());
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&tv), sizeof tv);
#else
  if (s < 0) return std::nullopt;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(receive_timeout.count() / 1000);
  // The remainder below a second, in microseconds: 200 ms gives 0 s and 200,000 µs.
  tv.tv_usec = static_cast<suseconds_t>(receive_timeout.count() % 1000 * 1000);
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
  // Owned from here on, so that the return after a failed bind closes the socket.
  BenchSocket out(static_cast<std::intptr_t>(s));
  const sockaddr_in a = address(ip, port);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return std::nullopt;
  return out;
}

BenchSocket::BenchSocket(BenchSocket&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

BenchSocket& BenchSocket::operator=(BenchSocket&& other) noexcept {
  // Without this test, moving an object onto itself would close the handle it goes on to keep.
  if (this != &other) {
    if (handle_ != -1) close_native(handle_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

BenchSocket::~BenchSocket() {
  if (handle_ != -1) close_native(handle_);
}

std::uint16_t BenchSocket::port() const {
  // Asks the system, since a socket bound to port 0 learns its number only then.
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(native(handle_), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

bool BenchSocket::send_to(std::span<const std::uint8_t> data, std::uint32_t ip, std::uint16_t port) const {
  const sockaddr_in to = address(ip, port);
  const auto n = ::sendto(native(handle_), reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), 0,
                          reinterpret_cast<const sockaddr*>(&to), sizeof to);
  // The sign is tested first, because -1 cast to size_t would be a huge number.
  return n >= 0 && static_cast<std::size_t>(n) == data.size();
}

std::optional<std::size_t> BenchSocket::recv(std::span<std::uint8_t> data, std::uint32_t* from_ip,
                                             std::uint16_t* from_port) const {
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const auto n = ::recvfrom(native(handle_), reinterpret_cast<char*>(data.data()), static_cast<int>(data.size()), 0,
                            reinterpret_cast<sockaddr*>(&from), &len);
  // A time-out and an error look the same to the caller, while an empty datagram returns 0.
  if (n < 0) return std::nullopt;
  if (from_ip != nullptr) *from_ip = ntohl(from.sin_addr.s_addr);
  if (from_port != nullptr) *from_port = ntohs(from.sin_port);
  return static_cast<std::size_t>(n);
}

}  // namespace corvel::bench
