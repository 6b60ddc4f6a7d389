#include "platform/udp_socket.h"

#include "platform/sockaddr_conversion.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <cstddef>
#include <cstring>
#include <mutex>

namespace corvel {

// These checks tie the portable layout constants to the real Windows structures, so a mismatch
// stops the build instead of making control data be read at wrong offsets.
static_assert(sizeof(WSACMSGHDR) == kControlHeaderSize);
static_assert(offsetof(IN_PKTINFO, ipi_addr) == kWindowsPktinfoLayout.addr_offset);
static_assert(offsetof(IN_PKTINFO, ipi_ifindex) == kWindowsPktinfoLayout.ifindex_offset);
static_assert(sizeof(WSACMSGHDR) + sizeof(IN_PKTINFO) == kWindowsPktinfoLayout.min_len);
static_assert(IP_PKTINFO == kWindowsPktinfoLayout.type && IPPROTO_IP == kWindowsPktinfoLayout.level);

namespace {

SOCKET sock_of(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

std::expected<void, OsError> set_option(std::intptr_t handle, int level, int name, const void* value,
                                        int size) {
  if (::setsockopt(sock_of(handle), level, name, static_cast<const char*>(value), size) != 0) {
    return std::unexpected(last_socket_error());
  }
  return {};
}

std::expected<void, OsError> set_int_option(std::intptr_t handle, int level, int name, int value) {
  return set_option(handle, level, name, &value, sizeof value);
}


}  // namespace

void network_init() {
  static std::once_flag once;
  // Concurrent first callers wait here until the startup call has returned, so none of them goes
  // on to create a socket too early.
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

const PktinfoLayout& platform_pktinfo_layout() { return kWindowsPktinfoLayout; }

void UdpSocket::close() {
  if (handle_ != kInvalid) {
    ::closesocket(sock_of(handle_));
    handle_ = kInvalid;
  }
}

std::expected<UdpSocket, OsError> UdpSocket::bind_udp(std::uint16_t port) {
  network_init();
  const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return std::unexpected(last_socket_error());
  UdpSocket socket(static_cast<std::intptr_t>(s));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  // Binding to every local address means the socket alone cannot tell which one a datagram was
  // sent to; packet info supplies that. With port 0 the system picks one, and local_address
  // reports it.
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) {
    return std::unexpected(last_socket_error());
  }
  return socket;
}

std::expected<void, OsError> UdpSocket::set_receive_timeout(std::chrono::milliseconds timeout) {
  // Negative values become 0, meaning wait without limit, and the cap keeps huge ones from
  // wrapping round to a short or endless wait.
  const auto ms = timeout.count() < 0 ? 0 : timeout.count();
  const DWORD value = ms > 0xFFFFFFFE ? 0xFFFFFFFE : static_cast<DWORD>(ms);
  return set_option(handle_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}

std::expected<void, OsError> UdpSocket::set_receive_buffer(int bytes) {
  return set_int_option(handle_, SOL_SOCKET, SO_RCVBUF, bytes);
}

std::expected<void, OsError> UdpSocket::set_send_buffer(int bytes) {
  return set_int_option(handle_, SOL_SOCKET, SO_SNDBUF, bytes);
}

std::expected<void, OsError> UdpSocket::set_tos(int tos) { return set_int_option(handle_, IPPROTO_IP, IP_TOS, tos); }

std::expected<void, OsError> UdpSocket::set_nonblocking(bool on) {
  // With this on, a receive on an empty queue fails at once with WSAEWOULDBLOCK, which
  // is_timeout_or_would_block accepts.
  u_long value = on ? 1 : 0;
  if (::ioctlsocket(sock_of(handle_), FIONBIO, &value) != 0) return std::unexpected(last_socket_error());
  return {};
}

std::expected<std::size_t, OsError> UdpSocket::queued_bytes() const {
  u_long value = 0;
  if (::ioctlsocket(sock_of(handle_), FIONREAD, &value) != 0) return std::unexpected(last_socket_error());
  return static_cast<std::size_t>(value);
}

std::expected<void, OsError> UdpSocket::enable_pktinfo() {
  // Must be on before recv_msg can deliver the destination address and interface; otherwise the
  // control data lacks them.
  const DWORD one = 1;
  return set_option(handle_, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
}

std::expected<RecvMsgEntry, OsError> UdpSocket::load_recvmsg() {
  // WSARecvMsg is not an ordinary export: its address is requested through a socket, by this GUID,
  // from the provider behind it.
  GUID id = WSAID_WSARECVMSG;
  LPFN_WSARECVMSG fn = nullptr;
  DWORD returned = 0;
  if (::WSAIoctl(sock_of(handle_), SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &fn, sizeof fn,
                 &returned, nullptr, nullptr) != 0) {
    return std::unexpected(last_socket_error());
  }
  // Stored under a neutral function type; recv_msg must cast it back to the exact type before
  // calling.
  return RecvMsgEntry{reinterpret_cast<void (*)()>(fn)};
}

std::expected<void, OsError> UdpSocket::connect(const SocketAddress& peer) {
  int size = 0;
  const sockaddr_storage storage = to_sockaddr(peer, size);
  // On UDP this sends nothing. It fixes the peer, and datagrams from other addresses are no longer
  // delivered.
  if (::connect(sock_of(handle_), reinterpret_cast<const sockaddr*>(&storage), size) != 0) {
    return std::unexpected(last_socket_error());
  }
  return {};
}

std::expected<SocketAddress, OsError> UdpSocket::local_address() const {
  sockaddr_storage storage{};
  // In: the room available; out: the length written. It must therefore be set before the call.
  int size = sizeof storage;
  if (::getsockname(sock_of(handle_), reinterpret_cast<sockaddr*>(&storage), &size) != 0) {
    return std::unexpected(last_socket_error());
  }
  return from_sockaddr(storage);
}

std::expected<std::size_t, OsError> UdpSocket::recv_from(std::span<std::uint8_t> data, SocketAddress& source) {
  sockaddr_storage storage{};
  int size = sizeof storage;
  int n = 0;
  do {
    size = sizeof storage;
    n = ::recvfrom(sock_of(handle_), reinterpret_cast<char*>(data.data()), static_cast<int>(data.size()), 0,
                   reinterpret_cast<sockaddr*>(&storage), &size);
  } while (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEINTR);
  if (n == SOCKET_ERROR) return std::unexpected(last_socket_error());
  source = from_sockaddr(storage);
  return static_cast<std::size_t>(n);
}

std::expected<RecvMsgResult, OsError> UdpSocket::recv_msg(RecvMsgEntry entry, std::span<std::uint8_t> data,
                                                          std::span<std::uint8_t, kRecvNameSize> name,
                                                          std::span<std::uint8_t, kRecvControlSize> control) {
  if (!entry) return std::unexpected(OsError{WSAEINVAL});
  static_assert(sizeof(sockaddr_in) == kRecvNameSize);
  const auto fn = reinterpret_cast<LPFN_WSARECVMSG>(entry.fn);
  WSABUF buffer{static_cast<ULONG>(data.size()), reinterpret_cast<char*>(data.data())};
  WSAMSG msg{};
  msg.name = reinterpret_cast<sockaddr*>(name.data());
  msg.namelen = static_cast<INT>(name.size());
  msg.lpBuffers = &buffer;
  msg.dwBufferCount = 1;
  DWORD received = 0;
  int rc = 0;
  do {
    msg.namelen = static_cast<INT>(name.size());
    msg.Control.buf = reinterpret_cast<char*>(control.data());
    msg.Control.len = static_cast<ULONG>(control.size());
    msg.dwFlags = 0;
    rc = fn(sock_of(handle_), &msg, &received, nullptr, nullptr);
  } while (rc != 0 && ::WSAGetLastError() == WSAEINTR);
  if (rc != 0) return std::unexpected(last_socket_error());
  RecvMsgResult result;
  result.bytes = received;
  result.control_len = msg.Control.len < control.size() ? msg.Control.len : control.size();
  return result;
}

std::expected<std::size_t, OsError> UdpSocket::recv_batch(std::span<RecvBatchSlot>) {
  return std::unexpected(OsError{WSAEOPNOTSUPP});
}

std::expected<std::size_t, OsError> UdpSocket::send_to(std::span<const std::uint8_t> data,
                                                       const SocketAddress& peer) {
  int size = 0;
  const sockaddr_storage storage = to_sockaddr(peer, size);
  const int n = ::sendto(sock_of(handle_), reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()),
                         0, reinterpret_cast<const sockaddr*>(&storage), size);
  if (n == SOCKET_ERROR) return std::unexpected(last_socket_error());
  return static_cast<std::size_t>(n);
}

std::expected<std::size_t, OsError> UdpSocket::send_msg_from(std::span<const std::uint8_t> data,
                                                             const SocketAddress& peer,
                                                             std::array<std::uint8_t, 4> local,
                                                             std::uint32_t if_index) {
  // Both sockaddr_in and IN_PKTINFO hold IPv4 addresses alone, so another family cannot be
  // expressed.
  if (!peer.is_v4()) return std::unexpected(OsError{WSAEAFNOSUPPORT});
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(peer.port);
  // The address bytes are copied in the order they are stored, while the port is a number and
  // needs htons.
  std::memcpy(&sin.sin_addr, peer.ip.data(), 4);

  // WSACMSGHDR (16 bytes) then IN_PKTINFO (8 bytes).
  alignas(WSACMSGHDR) unsigned char control[sizeof(WSACMSGHDR) + sizeof(IN_PKTINFO)] = {};
  WSACMSGHDR header{};
  // The length covers header and data: 16 + 8 = 24.
  header.cmsg_len = sizeof control;
  header.cmsg_level = IPPROTO_IP;
  header.cmsg_type = IP_PKTINFO;
  IN_PKTINFO info{};
  // On sending, ipi_addr names the source address, so a reply can leave from the address the
  // request was sent to.
  std::memcpy(&info.ipi_addr, local.data(), 4);
  info.ipi_ifindex = if_index;
  std::memcpy(control, &header, sizeof header);
  std::memcpy(control + sizeof header, &info, sizeof info);

  // WSABUF serves both directions and so has a non-const pointer; a send just reads through it.
  WSABUF buffer{static_cast<ULONG>(data.size()), const_cast<char*>(reinterpret_cast<const char*>(data.data()))};
  WSAMSG msg{};
  msg.name = reinterpret_cast<sockaddr*>(&sin);
  msg.namelen = sizeof sin;
  msg.lpBuffers = &buffer;
  msg.dwBufferCount = 1;
  msg.Control.buf = reinterpret_cast<char*>(control);
  // Must match the bytes filled in above, as the system walks the control entries up to this
  // length.
  msg.Control.len = sizeof control;
  msg.dwFlags = 0;
  DWORD sent = 0;
  if (::WSASendMsg(sock_of(handle_), &msg, 0, &sent, nullptr, nullptr) != 0) {
    return std::unexpected(last_socket_error());
  }
  return static_cast<std::size_t>(sent);
}

bool is_timeout_or_would_block(const OsError& error) {
  // The first code comes from a blocking socket with a timeout, the second from a non-blocking
  // one.
  return error.code == WSAETIMEDOUT || error.code == WSAEWOULDBLOCK;
}

bool is_not_supported(const OsError& error) { return error.code == WSAEOPNOTSUPP; }

bool is_source_address_refused(const OsError& error) {
  // WSAEINVAL is also a general argument error, and recv_msg returns it for an empty entry, so
  // this test makes sense for a send with a chosen source address.
  return error.code == WSAEINVAL || error.code == WSAEADDRNOTAVAIL;
}

// Applies both to a datagram too large to send and to one larger than the receive buffer.
bool is_message_too_long(const OsError& error) { return error.code == WSAEMSGSIZE; }

OsError address_not_available_error() { return OsError{WSAEADDRNOTAVAIL}; }
OsError message_too_long_error() { return OsError{WSAEMSGSIZE}; }

}  // namespace corvel
