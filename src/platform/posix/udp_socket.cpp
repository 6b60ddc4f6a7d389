#include "platform/udp_socket.h"

#include "platform/sockaddr_conversion.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace corvel {

// The control bytes from recv_msg are described by kLinuxPktinfoLayout rather than by the system's
// structures. These checks stop the build if the constants and the system headers disagree.
static_assert(sizeof(cmsghdr) == kControlHeaderSize);
static_assert(offsetof(in_pktinfo, ipi_ifindex) == kLinuxPktinfoLayout.ifindex_offset);
static_assert(offsetof(in_pktinfo, ipi_addr) == kLinuxPktinfoLayout.addr_offset);
static_assert(CMSG_LEN(sizeof(in_pktinfo)) == kLinuxPktinfoLayout.min_len);
static_assert(IP_PKTINFO == kLinuxPktinfoLayout.type && IPPROTO_IP == kLinuxPktinfoLayout.level);

namespace {

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

std::expected<void, OsError> set_option(std::intptr_t handle, int level, int name, const void* value,
                                        socklen_t size) {
  if (::setsockopt(fd_of(handle), level, name, value, size) != 0) return std::unexpected(last_socket_error());
  return {};
}

std::expected<void, OsError> set_int_option(std::intptr_t handle, int level, int name, int value) {
  return set_option(handle, level, name, &value, sizeof value);
}


}  // namespace

// Linux sockets need no start-up call.
void network_init() {}

const PktinfoLayout& platform_pktinfo_layout() { return kLinuxPktinfoLayout; }

void UdpSocket::close() {
  if (handle_ != kInvalid) {
    ::close(fd_of(handle_));
    handle_ = kInvalid;
  }
}

// Port 0 lets the system pick a free port, which local_address then reports.
std::expected<UdpSocket, OsError> UdpSocket::bind_udp(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return std::unexpected(last_socket_error());
  UdpSocket socket(fd);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) {
    return std::unexpected(last_socket_error());
  }
  return socket;
}

std::expected<void, OsError> UdpSocket::set_receive_timeout(std::chrono::milliseconds timeout) {
  // A negative time becomes 0, which means waiting without limit. For example, 2250 ms gives 2 s
  // and 250000 µs.
  const auto ms = timeout.count() < 0 ? 0 : timeout.count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return set_option(handle_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Linux silently caps the size at a system-wide limit, so success does not prove that the buffer
// became this large.
std::expected<void, OsError> UdpSocket::set_receive_buffer(int bytes) {
  return set_int_option(handle_, SOL_SOCKET, SO_RCVBUF, bytes);
}

std::expected<void, OsError> UdpSocket::set_send_buffer(int bytes) {
  return set_int_option(handle_, SOL_SOCKET, SO_SNDBUF, bytes);
}

std::expected<void, OsError> UdpSocket::set_tos(int tos) { return set_int_option(handle_, IPPROTO_IP, IP_TOS, tos); }

// Only stores a flag; the descriptor itself stays in blocking mode. The two receive methods turn
// the flag into MSG_DONTWAIT on each call, while the send methods ignore it.
std::expected<void, OsError> UdpSocket::set_nonblocking(bool on) {
  if (handle_ == kInvalid) return std::unexpected(OsError{EBADF});
  nonblocking_ = on;
  return {};
}

std::expected<std::size_t, OsError> UdpSocket::queued_bytes() const {
  int value = 0;
  if (::ioctl(fd_of(handle_), FIONREAD, &value) != 0) return std::unexpected(last_socket_error());
  return static_cast<std::size_t>(value < 0 ? 0 : value);
}

// Makes the kernel attach an IP_PKTINFO control message to received datagrams; recv_msg passes it
// on in its control buffer.
std::expected<void, OsError> UdpSocket::enable_pktinfo() {
  return set_int_option(handle_, IPPROTO_IP, IP_PKTINFO, 1);
}

// Here recvmsg is an ordinary function, so there is nothing to look up. recv_msg only tests that
// the entry is set and then calls ::recvmsg directly.
std::expected<RecvMsgEntry, OsError> UdpSocket::load_recvmsg() {
  if (handle_ == kInvalid) return std::unexpected(OsError{EBADF});
  return RecvMsgEntry{reinterpret_cast<void (*)()>(&::recvmsg)};
}

// No packet is sent. The system records the peer, delivers only datagrams from it from then on,
// and settles the local address that local_address returns.
std::expected<void, OsError> UdpSocket::connect(const SocketAddress& peer) {
  socklen_t size = 0;
  const sockaddr_storage storage = to_sockaddr(peer, size);
  if (::connect(fd_of(handle_), reinterpret_cast<const sockaddr*>(&storage), size) != 0) {
    return std::unexpected(last_socket_error());
  }
  return {};
}

std::expected<SocketAddress, OsError> UdpSocket::local_address() const {
  sockaddr_storage storage{};
  socklen_t size = sizeof storage;
  if (::getsockname(fd_of(handle_), reinterpret_cast<sockaddr*>(&storage), &size) != 0) {
    return std::unexpected(last_socket_error());
  }
  return from_sockaddr(storage);
}

std::expected<std::size_t, OsError> UdpSocket::recv_from(std::span<std::uint8_t> data, SocketAddress& source) {
  // recvmsg rather than recvfrom so that a cut datagram is reported, as
  // Windows does.
  sockaddr_storage storage{};
  iovec iov{data.data(), data.size()};
  msghdr msg{};
  msg.msg_name = &storage;
  msg.msg_namelen = sizeof storage;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t n = 0;
  do {
    msg.msg_namelen = sizeof storage;
    n = ::recvmsg(fd_of(handle_), &msg, nonblocking_ ? MSG_DONTWAIT : 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(last_socket_error());
  if (msg.msg_flags & MSG_TRUNC) return std::unexpected(OsError{EMSGSIZE});
  source = from_sockaddr(storage);
  return static_cast<std::size_t>(n);
}

std::expected<RecvMsgResult, OsError> UdpSocket::recv_msg(RecvMsgEntry entry, std::span<std::uint8_t> data,
                                                          std::span<std::uint8_t, kRecvNameSize> name,
                                                          std::span<std::uint8_t, kRecvControlSize> control) {
  if (!entry) return std::unexpected(OsError{EINVAL});
  static_assert(sizeof(sockaddr_in) == kRecvNameSize);
  iovec iov{data.data(), data.size()};
  msghdr msg{};
  msg.msg_name = name.data();
  msg.msg_namelen = static_cast<socklen_t>(name.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t n = 0;
  do {
    msg.msg_namelen = static_cast<socklen_t>(name.size());
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    n = ::recvmsg(fd_of(handle_), &msg, nonblocking_ ? MSG_DONTWAIT : 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(last_socket_error());
  if (msg.msg_flags & MSG_TRUNC) return std::unexpected(OsError{EMSGSIZE});
  RecvMsgResult result;
  result.bytes = static_cast<std::size_t>(n);
  result.control_len = msg.msg_controllen < control.size() ? msg.msg_controllen : control.size();
  return result;
}

std::expected<std::size_t, OsError> UdpSocket::recv_batch(std::span<RecvBatchSlot> slots) {
  constexpr std::size_t kMaxSlots = 64;
  const std::size_t count = slots.size() < kMaxSlots ? slots.size() : kMaxSlots;
  std::array<mmsghdr, kMaxSlots> messages{};
  std::array<iovec, kMaxSlots> iovs{};
  for (std::size_t i = 0; i < count; ++i) {
    RecvBatchSlot& slot = slots[i];
    iovs[i] = iovec{slot.data.data(), slot.data.size()};
    msghdr& msg = messages[i].msg_hdr;
    msg.msg_name = slot.name.data();
    msg.msg_namelen = static_cast<socklen_t>(slot.name.size());
    msg.msg_iov = &iovs[i];
    msg.msg_iovlen = 1;
    msg.msg_control = slot.control.data();
    msg.msg_controllen = slot.control.size();
  }
  const int flags = nonblocking_ ? MSG_DONTWAIT : MSG_WAITFORONE;
  // An interrupted call took no datagram (recvmmsg returns what it took
  // before a signal), so it is simply made again.
  int n = 0;
  do {
    n = ::recvmmsg(fd_of(handle_), messages.data(), static_cast<unsigned>(count), flags, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(last_socket_error());
  for (int i = 0; i < n; ++i) {
    RecvBatchSlot& slot = slots[static_cast<std::size_t>(i)];
    const msghdr& msg = messages[static_cast<std::size_t>(i)].msg_hdr;
    slot.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
    slot.result.bytes = messages[static_cast<std::size_t>(i)].msg_len;
    slot.result.control_len = msg.msg_controllen < slot.control.size() ? msg.msg_controllen : slot.control.size();
  }
  return static_cast<std::size_t>(n);
}

std::expected<std::size_t, OsError> UdpSocket::send_to(std::span<const std::uint8_t> data,
                                                       const SocketAddress& peer) {
  socklen_t size = 0;
  const sockaddr_storage storage = to_sockaddr(peer, size);
  const ssize_t n = ::sendto(fd_of(handle_), data.data(), data.size(), 0,
                             reinterpret_cast<const sockaddr*>(&storage), size);
  if (n < 0) return std::unexpected(last_socket_error());
  return static_cast<std::size_t>(n);
}

std::expected<std::size_t, OsError> UdpSocket::send_msg_from(std::span<const std::uint8_t> data,
                                                             const SocketAddress& peer,
                                                             std::array<std::uint8_t, 4> local,
                                                             std::uint32_t if_index) {
  // The in_pktinfo message built below exists for IPv4 only.
  if (!peer.is_v4()) return std::unexpected(OsError{EAFNOSUPPORT});
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(peer.port);
  std::memcpy(&sin.sin_addr, peer.ip.data(), 4);

  // The header is written in place, so the bytes need cmsghdr's alignment. CMSG_SPACE includes
  // trailing padding and CMSG_LEN does not: on 64-bit Linux that is 32 bytes of buffer for a
  // message of length 28.
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  // iovec has no const form; sendmsg only reads the data.
  iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
  msghdr msg{};
  msg.msg_name = &sin;
  msg.msg_namelen = sizeof sin;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = IPPROTO_IP;
  cmsg->cmsg_type = IP_PKTINFO;
  cmsg->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_ifindex = static_cast<int>(if_index);
  // When sending, the source address is taken from ipi_spec_dst, not from ipi_addr. An interface
  // index of 0 names no interface and leaves that choice to routing.
  std::memcpy(&info.ipi_spec_dst, local.data(), 4);
  std::memcpy(CMSG_DATA(cmsg), &info, sizeof info);

  const ssize_t n = ::sendmsg(fd_of(handle_), &msg, 0);
  if (n < 0) return std::unexpected(last_socket_error());
  return static_cast<std::size_t>(n);
}

// An expired SO_RCVTIMEO and an empty queue under MSG_DONTWAIT both give EAGAIN, so the two cannot
// be told apart here.
bool is_timeout_or_would_block(const OsError& error) {
  return error.code == EAGAIN || error.code == EWOULDBLOCK || error.code == ETIMEDOUT;
}

// A packet-info source address that is no longer one of the PC's makes
// Linux refuse the send with ENETUNREACH where Windows says
// WSAEADDRNOTAVAIL, so it counts here too.
bool is_not_supported(const OsError& error) { return error.code == EOPNOTSUPP || error.code == ENOSYS; }

// A packet-info source address that is no longer one of the PC's makes
// Linux refuse the send with ENETUNREACH where Windows says
// WSAEADDRNOTAVAIL, so it counts here too.
bool is_source_address_refused(const OsError& error) {
  return error.code == EINVAL || error.code == EADDRNOTAVAIL || error.code == ENETUNREACH;
}

// True for a datagram too big to send and also for a received one that was cut, since both receive
// methods report that as EMSGSIZE.
bool is_message_too_long(const OsError& error) { return error.code == EMSGSIZE; }

OsError address_not_available_error() { return OsError{EADDRNOTAVAIL}; }
OsError message_too_long_error() { return OsError{EMSGSIZE}; }

}  // namespace corvel
