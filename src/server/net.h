// The server's UDP layer: datagrams received together with the local address
// and interface they arrived on, replies sent back from that address (arrival
// pinning), and the PC's IPv4 adapter addresses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/adapters.h"
#include "platform/error.h"
#include "platform/socket_address.h"
#include "platform/udp_socket.h"

namespace corvel {

// One IPv4 unicast address of one network adapter.
struct AdapterAddress {
  std::string name;            // description, or the friendly name when that is empty
  std::string ip;              // dotted decimal
  std::uint8_t prefix_len = 0; // on-link prefix length 1..32, 0 when not reported
  std::uint32_t if_index = 0;
  std::string driver{};        // the adapter's driver, empty when not reported
  friend bool operator==(const AdapterAddress&, const AdapterAddress&) = default;
};

// Where a datagram arrived. local_ip is 0.0.0.0 when the destination cannot
// serve as a reply source (broadcast or multicast).
struct ArrivalInfo {
  std::array<std::uint8_t, 4> local_ip{};  // network order
  std::uint32_t if_index = 0;
  friend bool operator==(const ArrivalInfo&, const ArrivalInfo&) = default;
};

// The receive-message entry point; absent when pinning is off.
using ArrivalPinning = std::optional<RecvMsgEntry>;

struct ReceivedDatagram {
  std::size_t size = 0;  // bytes in the caller's buffer
  SocketAddress source;
  std::optional<ArrivalInfo> arrival;
};

// A failed reply: the system's error, or one of the server's own with its
// text (the code then says which kind of error it is).
struct NetError {
  OsError os;
  std::string message;  // empty: the system's text
  std::string text() const { return message.empty() ? os.text() : message; }
};

// Where the adapter list comes from (tests put their own lists in).
using AdapterSource = std::function<std::vector<AdapterAddress>()>;

inline constexpr std::size_t kMaxWideName = 512;

// The system's IPv4 adapter addresses in its order; empty on any failure.
std::vector<AdapterAddress> list_adapters();
// The same rules applied to records already enumerated.
std::vector<AdapterAddress> adapters_from_raw(const std::vector<RawAdapter>& raw);

// UTF-16 up to the first NUL (at most 512 units) as UTF-8; unpaired
// surrogates become U+FFFD. Null gives empty text.
std::string wide_name_to_text(const char16_t* name);

// "a.b.c.d" as a number whose top byte is a; each part may have one leading
// '+' and any number of leading zeros.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);

// An IPv4 address of the interface, preferring one in the peer's subnet.
std::optional<std::array<std::uint8_t, 4>> interface_ipv4(std::uint32_t if_index,
                                                           std::array<std::uint8_t, 4> peer);
std::optional<std::array<std::uint8_t, 4>> interface_ipv4(const std::vector<AdapterAddress>& adapters,
                                                           std::uint32_t if_index,
                                                           std::array<std::uint8_t, 4> peer);

// Turns on packet information and loads the receive-message entry point;
// prints a warning and gives none when either is unavailable.
ArrivalPinning enable_arrival_pinning(UdpSocket& socket);

// Finds the packet-info record in received control data and applies the
// arrival rules (broadcast and multicast destinations give 0.0.0.0). Bad
// control data gives none.
std::optional<ArrivalInfo> find_arrival(std::span<const std::uint8_t> control, std::size_t length,
                                        const PktinfoLayout& layout);

// Receives one datagram into the buffer (2048 bytes). Socket errors, the
// time-out and would-block included, are returned as they are.
std::expected<ReceivedDatagram, OsError> recv_datagram(const ArrivalPinning& pinning, UdpSocket& socket,
                                                       std::span<std::uint8_t> buffer);

// Sends a reply to the peer from the arrival address. `adapters` gives the
// adapter list when the arrival address cannot be used (production:
// list_adapters).
std::expected<std::size_t, NetError> send_reply(const ArrivalPinning& pinning, UdpSocket& socket,
                                                std::span<const std::uint8_t> payload, const SocketAddress& peer,
                                                const std::optional<ArrivalInfo>& arrival,
                                                const AdapterSource& adapters);

}  // namespace corvel
