/*
 * Gives the end-to-end tests a blocking UDP client plus builders and a parser for the packets they
 * exchange with the server. Each phone owns one socket, kept as a std::intptr_t so that a Windows
 * SOCKET and a POSIX int both fit, and cast back at each system call. Replies pass through recv,
 * which waits for readability before reading; recv_tagged and drain loop over it against a fixed
 * deadline. The packet functions work on plain byte vectors and need no socket.
 */
#include "e2e/udp_phone.h"

#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace corvel::test {

namespace {

#ifdef _WIN32
using sock_t = SOCKET;
void close_sock(std::intptr_t s) { closesocket(static_cast<SOCKET>(s)); }
#else
using sock_t = int;
void close_sock(std::intptr_t s) { close(static_cast<int>(s)); }
#endif

sockaddr_in make_addr(const std::string& ip, unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// False covers both a timeout and a failed wait. For select the time is split into seconds and
// microseconds: 1500 ms becomes 1 s and 500000 us.
bool wait_readable(std::intptr_t s, std::chrono::milliseconds timeout) {
#ifdef _WIN32
  fd_set set;
  FD_ZERO(&set);
  FD_SET(static_cast<SOCKET>(s), &set);
  timeval tv{static_cast<long>(timeout.count() / 1000), static_cast<long>((timeout.count() % 1000) * 1000)};
  return select(0, &set, nullptr, nullptr, &tv) > 0;
#else
  pollfd p{static_cast<int>(s), POLLIN, 0};
  return poll(&p, 1, static_cast<int>(timeout.count())) > 0;
#endif
}

}  // namespace

UdpPhone::UdpPhone(const std::string& local_ip) {
#ifdef _WIN32
  // Winsock must be started before the first socket call; the static initialiser does this once
  // per process, however many phones are made.
  static bool wsa = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)wsa;
#endif
  const sock_t s = socket(AF_INET, SOCK_DGRAM, 0);
  sock_ = static_cast<std::intptr_t>(s);
  // Port 0 lets the system pick a free port, which local_port() reads back afterwards.
  const sockaddr_in a = make_addr(local_ip, 0);
  ok_ = bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

UdpPhone::~UdpPhone() { close_sock(sock_); }

unsigned short UdpPhone::local_port() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(static_cast<sock_t>(sock_), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

void UdpPhone::send(unsigned short server_port, const std::vector<std::uint8_t>& bytes, const std::string& server_ip) {
  const sockaddr_in to = make_addr(server_ip, server_port);
  sendto(static_cast<sock_t>(sock_), reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0,
         reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

std::optional<std::vector<std::uint8_t>> UdpPhone::recv(std::chrono::milliseconds timeout) {
  if (!wait_readable(sock_, timeout)) return std::nullopt;
  std::vector<std::uint8_t> buf(4096);
  const auto n = ::recv(static_cast<sock_t>(sock_), reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0);
  // A zero-length datagram gives n == 0 and comes back as an empty vector, distinct from the none
  // of a timeout or error.
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::optional<std::vector<std::uint8_t>> UdpPhone::recv_tagged(const std::string& tag,
                                                               std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so skipped datagrams use up the time instead of extending it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto d = recv(left);
    if (!d) return std::nullopt;
    // Only the leading bytes are compared; the datagram's total length is not checked.
    if (tag.empty() || (d->size() >= tag.size() && std::memcmp(d->data(), tag.data(), tag.size()) == 0)) return d;
  }
}

std::vector<std::vector<std::uint8_t>> UdpPhone::drain(std::chrono::milliseconds within) {
  std::vector<std::vector<std::uint8_t>> all;
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto d = recv(left);
    // None means the remaining time ran out or the read failed, so either ends the collection.
    if (!d) break;
    all.push_back(std::move(*d));
  }
  return all;
}

bool loopback_aliases_work() {
  // Probed once per process and remembered, since a failed probe can take a full second.
  static const bool works = [] {
    UdpPhone receiver("127.0.0.1");
    UdpPhone sender("127.0.0.2");
    if (!receiver.ok() || !sender.ok()) return false;
    sender.send(receiver.local_port(), {1, 2, 3});
    sockaddr_in from{};
    socklen_t len = sizeof from;
    if (!wait_readable(receiver.sock_, std::chrono::milliseconds(1000))) return false;
    char buf[16];
    // recvfrom is used directly because recv() does not report the sender's address.
    if (recvfrom(static_cast<sock_t>(receiver.sock_), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) {
      return false;
    }
    return ntohl(from.sin_addr.s_addr) == 0x7F000002u;
  }();
  return works;
}

std::vector<std::uint8_t> cleartext_frame(std::uint64_t seq, std::uint16_t buttons, std::uint32_t token,
                                          std::uint8_t lt, std::uint8_t rt) {
  std::vector<std::uint8_t> f(20, 0);
  // Multi-byte fields go low byte first: token 0x0a1b2c3d is stored as 3d 2c 1b 0a in bytes 16 to
  // 19.
  for (int i = 0; i < 8; ++i) f[static_cast<size_t>(i)] = static_cast<std::uint8_t>(seq >> (8 * i));
  f[8] = static_cast<std::uint8_t>(buttons);
  f[9] = static_cast<std::uint8_t>(buttons >> 8);
  f[10] = lt;
  f[11] = rt;
  f[12] = f[13] = f[14] = f[15] = 128;
  for (int i = 0; i < 4; ++i) f[16 + static_cast<size_t>(i)] = static_cast<std::uint8_t>(token >> (8 * i));
  return f;
}

std::uint64_t ack_seq(const std::vector<std::uint8_t>& ack) {
  std::uint64_t seq = 0;
  // The number starts after the 3-byte tag; a short packet contributes just the bytes it has, and
  // one of three bytes or fewer yields 0.
  for (size_t i = 0; i < 8 && 3 + i < ack.size(); ++i) seq |= static_cast<std::uint64_t>(ack[3 + i]) << (8 * i);
  return seq;
}

std::vector<std::uint8_t> device_name_packet(const std::string& name) {
  std::vector<std::uint8_t> p(48, 0);
  p[0] = 'K';
  p[1] = 'V';
  p[2] = 'N';
  p[3] = 1;
  // 43 is what remains of 48 bytes after the 5-byte header; longer names are cut by bytes, shorter
  // ones leave zeros behind them.
  const size_t n = name.size() > 43 ? 43 : name.size();
  p[4] = static_cast<std::uint8_t>(n);
  std::memcpy(p.data() + 5, name.data(), n);
  return p;
}

}  // namespace corvel::test
