// An IPv4 UDP socket and the raw calls the server makes on it: options,
// receive-from, receive-message with control data, send-to and send-message
// with a packet-info source. Every call maps onto one system call; what to
// do with the results is decided by the callers.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "platform/error.h"
#include "platform/socket_address.h"

namespace corvel {

// Starts the system's socket library once per process (Winsock); nothing on
// Linux. Every UdpSocket constructor calls it; other socket users may too.
void network_init();

// Where the platform puts the packet-info record in received control data.
// A control message starts with a 16-byte header: length (unsigned 64-bit),
// level (32-bit), type (32-bit); the record follows the header.
struct PktinfoLayout {
  std::int32_t level = 0;           // IPPROTO_IP
  std::int32_t type = 0;            // IP_PKTINFO
  std::size_t min_len = 0;          // smallest message length holding a whole record
  std::size_t addr_offset = 0;      // destination address, from the start of the record
  std::size_t ifindex_offset = 0;   // interface index (32-bit), from the start of the record
};

inline constexpr std::size_t kControlHeaderSize = 16;
inline constexpr std::size_t kRecvNameSize = 16;
inline constexpr std::size_t kRecvControlSize = 64;

// Windows: IP_PKTINFO 19, IN_PKTINFO { ipi_addr; ipi_ifindex } (message length 24).
inline constexpr PktinfoLayout kWindowsPktinfoLayout{0, 19, 24, 0, 4};
// Linux: IP_PKTINFO 8, struct in_pktinfo { ipi_ifindex; ipi_spec_dst; ipi_addr }
// (message length 28).
inline constexpr PktinfoLayout kLinuxPktinfoLayout{0, 8, 28, 8, 0};

// The layout of the platform this program runs on.
const PktinfoLayout& platform_pktinfo_layout();

// The receive-message entry point (WSARecvMsg on Windows; recvmsg, which
// always exists, on Linux). Null means not loaded.
struct RecvMsgEntry {
  void (*fn)() = nullptr;
  explicit operator bool() const { return fn != nullptr; }
};

// What one receive-message call wrote.
struct RecvMsgResult {
  std::size_t bytes = 0;        // datagram bytes in the data buffer
  std::size_t control_len = 0;  // control bytes written into the control buffer
};

// One datagram of a batch receive: the caller's buffer, and what the call
// wrote (as recv_msg does for one datagram).
struct RecvBatchSlot {
  std::span<std::uint8_t> data;
  std::array<std::uint8_t, kRecvNameSize> name{};
  alignas(8) std::array<std::uint8_t, kRecvControlSize> control{};
  RecvMsgResult result;
  bool truncated = false;  // longer than data: its bytes are cut
};

class UdpSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // A UDP socket bound to 0.0.0.0 at the port (0: any free port).
  static std::expected<UdpSocket, OsError> bind_udp(std::uint16_t port);

  bool is_open() const { return handle_ != kInvalid; }
  void close();

  // SO_RCVTIMEO (0 waits for ever).
  std::expected<void, OsError> set_receive_timeout(std::chrono::milliseconds timeout);
  std::expected<void, OsError> set_receive_buffer(int bytes);  // SO_RCVBUF
  std::expected<void, OsError> set_send_buffer(int bytes);     // SO_SNDBUF
  std::expected<void, OsError> set_tos(int tos);               // IP_TOS at IPPROTO_IP
  std::expected<void, OsError> set_nonblocking(bool on);       // FIONBIO / receives with MSG_DONTWAIT
  // IP_PKTINFO at IPPROTO_IP set to 1.
  std::expected<void, OsError> enable_pktinfo();
  // The receive-message entry point for this socket.
  std::expected<RecvMsgEntry, OsError> load_recvmsg();

  // Selects the peer (and with it the route and the local address); a UDP
  // connect sends nothing.
  std::expected<void, OsError> connect(const SocketAddress& peer);
  // The socket's local address (getsockname).
  std::expected<SocketAddress, OsError> local_address() const;

  // The receives below are made again when a signal interrupts them before
  // a datagram arrives (EINTR, WSAEINTR), so that callers never see it.

  // recvfrom. A datagram longer than the buffer is an error (message too long).
  std::expected<std::size_t, OsError> recv_from(std::span<std::uint8_t> data, SocketAddress& source);

  // One receive-message call through the entry point: the datagram into data,
  // the sender's IPv4 socket address (sockaddr_in layout) into name, control
  // messages into control. A datagram longer than data is an error (message
  // too long). The control buffer should be 8-byte aligned.
  std::expected<RecvMsgResult, OsError> recv_msg(RecvMsgEntry entry, std::span<std::uint8_t> data,
                                                 std::span<std::uint8_t, kRecvNameSize> name,
                                                 std::span<std::uint8_t, kRecvControlSize> control);

  // Several datagrams in one call, each like recv_msg: Linux recvmmsg with
  // MSG_WAITFORONE, which waits (up to the receive time-out) for the first
  // datagram and then takes those already queued, up to slots.size(); it does
  // not wait at all while the socket is non-blocking. The number of slots
  // filled. Windows has no such call: it fails with an operation-not-supported
  // error, and callers receive one datagram at a time.
  std::expected<std::size_t, OsError> recv_batch(std::span<RecvBatchSlot> slots);

  // FIONREAD: the bytes waiting to be received (Linux and Wine: the size of
  // the first queued datagram). A zero-length datagram at the head of the
  // queue gives 0, as an empty queue does.
  std::expected<std::size_t, OsError> queued_bytes() const;

  // sendto; the number of bytes sent.
  std::expected<std::size_t, OsError> send_to(std::span<const std::uint8_t> data, const SocketAddress& peer);

  // One send-message call to an IPv4 peer with a packet-info control message
  // that names the local source address and the interface index.
  std::expected<std::size_t, OsError> send_msg_from(std::span<const std::uint8_t> data,
                                                    const SocketAddress& peer,
                                                    std::array<std::uint8_t, 4> local,
                                                    std::uint32_t if_index);

 private:
  static constexpr std::intptr_t kInvalid = -1;
  explicit UdpSocket(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = kInvalid;  // file descriptor or SOCKET
  // Linux: receives do not wait while set (MSG_DONTWAIT), which costs no
  // system call to switch. Windows switches the socket itself (FIONBIO).
  bool nonblocking_ = false;
};

// Error classification, the same on both platforms.
// A receive time-out or a would-block on a non-blocking socket.
bool is_timeout_or_would_block(const OsError& error);
// The call does not exist on this system.
bool is_not_supported(const OsError& error);
// An invalid-argument or address-not-available error: what a send with a
// packet-info source gets when that address is not (or no longer) the PC's.
// On Linux that is also ENETUNREACH.
bool is_source_address_refused(const OsError& error);
// A datagram longer than the receive buffer.
bool is_message_too_long(const OsError& error);
// The platform's address-not-available error.
OsError address_not_available_error();
// The error of a datagram longer than the receive buffer.
OsError message_too_long_error();

}  // namespace corvel
