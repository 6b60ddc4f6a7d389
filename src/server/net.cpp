/*
 * A datagram's arrival address travels from find_arrival through recv_datagram to the caller, who
 * hands it to send_reply so that the answer leaves from the address the peer wrote to.
 * enable_arrival_pinning has to run on the socket first; its result goes into both calls, and when
 * it is empty both fall back to a plain receive and send. The adapter functions turn raw records
 * into a list, from which interface_ipv4 picks a substitute when the arrival address cannot be the
 * source. Nothing here keeps state between calls.
 */
#include "server/net.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "platform/console.h"
#include "util/utf.h"

namespace corvel {

namespace {

constexpr std::array<std::uint8_t, 4> kAnyAddress{0, 0, 0, 0};

// A pinned reply is retried only while the interface's address keeps
// changing; this bounds the retries should it change on every look.
constexpr int kMaxPinnedAttempts = 4;

std::uint32_t to_number(std::array<std::uint8_t, 4> ip) {
  return static_cast<std::uint32_t>(ip[0]) << 24 | static_cast<std::uint32_t>(ip[1]) << 16 |
         static_cast<std::uint32_t>(ip[2]) << 8 | ip[3];
}

std::string dotted(std::array<std::uint8_t, 4> ip) { return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]); }

bool usable_reply_source(std::array<std::uint8_t, 4> ip) {
  if (ip[3] == 255) return false;                  // subnet broadcast, 255.255.255.255 included
  if (ip[0] >= 224 && ip[0] <= 239) return false;  // multicast
  return true;
}

// Copies with memcpy because the offset may not be aligned for T. There is no bounds check here:
// the caller must first make sure that the whole value lies inside the span.
template <typename T>
T read_native(std::span<const std::uint8_t> bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

}  // namespace

std::string wide_name_to_text(const char16_t* name) {
  if (name == nullptr) return {};
  // The limit is tested before each unit is read, so a name without a terminator is cut at the
  // limit instead of being read further.
  std::size_t n = 0;
  while (n < kMaxWideName && name[n] != u'\0') ++n;
  return utf16_to_utf8(std::u16string_view(name, n));
}

std::vector<AdapterAddress> adapters_from_raw(const std::vector<RawAdapter>& raw) {
  std::vector<AdapterAddress> out;
  for (const RawAdapter& adapter : raw) {
    std::string name = wide_name_to_text(adapter.description ? adapter.description->c_str() : nullptr);
    if (name.empty()) name = wide_name_to_text(adapter.friendly_name ? adapter.friendly_name->c_str() : nullptr);
    for (const RawUnicastAddress& address : adapter.unicast) {
      if (!address.has_address || !address.is_ipv4) continue;
      // A prefix outside 1 to 32 is stored as 0: 24 stays 24, 255 becomes 0. interface_ipv4 then
      // skips the subnet test for that address but can still use it as its fallback.
      const std::uint8_t prefix = address.on_link_prefix_length;
      out.push_back(AdapterAddress{name, dotted(address.ip),
                                   static_cast<std::uint8_t>(prefix >= 1 && prefix <= 32 ? prefix : 0),
                                   adapter.if_index, adapter.driver});
    }
  }
  return out;
}

std::vector<AdapterAddress> list_adapters() { return adapters_from_raw(enumerate_raw_adapters()); }

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  std::uint32_t result = 0;
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (++parts > 4) return std::nullopt;
    // A lone '+' is empty after this and is refused by the next test, as is the gap in "1..2.3" or
    // the end of "1.2.3.".
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Tested after every digit, so value never gets above 2559 and a long run of digits cannot
      // overflow it.
      if (value > 255) return std::nullopt;
    }
    result = result << 8 | value;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts != 4) return std::nullopt;
  return result;
}

std::optional<std::array<std::uint8_t, 4>> interface_ipv4(const std::vector<AdapterAddress>& adapters,
                                                           std::uint32_t if_index,
                                                           std::array<std::uint8_t, 4> peer) {
  const AdapterAddress* first = nullptr;
  const AdapterAddress* chosen = nullptr;
  const std::uint32_t peer_number = to_number(peer);
  for (const AdapterAddress& a : adapters) {
    if (a.if_index != if_index) continue;
    if (first == nullptr) first = &a;
    if (a.prefix_len == 0) continue;
    const auto ip = parse_ipv4(a.ip);
    if (!ip) continue;
    const unsigned bits = std::min<unsigned>(a.prefix_len, 32);
    // For 24 bits the shift gives 0xFF and its complement 0xFFFFFF00. Shifting a 32-bit value by
    // 32 is undefined in C++, hence the separate case for a full-length prefix.
    const std::uint32_t mask = bits == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> bits);
    if ((*ip & mask) == (peer_number & mask)) {
      chosen = &a;
      break;
    }
  }
  if (chosen == nullptr) chosen = first;
  if (chosen == nullptr) return std::nullopt;
  SocketAddress parsed;
  if (!SocketAddress::parse_v4(chosen->ip, 0, parsed)) return std::nullopt;
  return parsed.v4_bytes();
}

std::optional<std::array<std::uint8_t, 4>> interface_ipv4(std::uint32_t if_index, std::array<std::uint8_t, 4> peer) {
  return interface_ipv4(list_adapters(), if_index, peer);
}

ArrivalPinning enable_arrival_pinning(UdpSocket& socket) {
  if (auto set = socket.enable_pktinfo(); !set) {
    console_err(fmt::format("warn: IP_PKTINFO not settable ({}); replies will use the route-chosen source "
                            "address, which a VPN or second adapter can get wrong\n",
                            set.error().text()));
    return std::nullopt;
  }
  auto entry = socket.load_recvmsg();
  // The call can succeed and still hand back a null entry; the reason is then taken from the last
  // socket error.
  if (!entry || !*entry) {
    const OsError error = entry ? last_socket_error() : entry.error();
    console_err(fmt::format(
        "warn: could not load WSARecvMsg ({}); replies will use the route-chosen source address\n", error.text()));
    return std::nullopt;
  }
  return *entry;
}

std::optional<ArrivalInfo> find_arrival(std::span<const std::uint8_t> control, std::size_t length,
                                        const PktinfoLayout& layout) {
  // Every later bounds test relies on length, so it must not exceed the bytes really present in
  // the span.
  length = std::min(length, control.size());
  const std::size_t record_need =
      kControlHeaderSize + std::max(layout.addr_offset, layout.ifindex_offset) + 4;
  // A matching record has to hold the header and all four bytes of both fields, even if the
  // layout's own minimum is smaller; a shorter one is stepped over.
  const std::size_t need = std::max(layout.min_len, record_need);
  std::size_t offset = 0;
  // The first test protects the unsigned subtraction: rounding up a last record without padding
  // can carry offset past length.
  while (offset <= length && length - offset >= kControlHeaderSize) {
    const auto len = read_native<std::uint64_t>(control, offset);
    const auto level = read_native<std::int32_t>(control, offset + 8);
    const auto type = read_native<std::int32_t>(control, offset + 12);
    // A length below the header size, such as 0, could keep the walk from advancing, and one
    // beyond the remaining data would lead to reads outside it.
    if (len < kControlHeaderSize || len > length - offset) return std::nullopt;
    if (level == layout.level && type == layout.type && len >= need) {
      const std::size_t record = offset + kControlHeaderSize;
      ArrivalInfo arrival;
      std::memcpy(arrival.local_ip.data(), control.data() + record + layout.addr_offset, 4);
      arrival.if_index = read_native<std::uint32_t>(control, record + layout.ifindex_offset);
      // The zero address tells send_reply to look up a source itself; the interface index stays
      // valid for that lookup.
      if (!usable_reply_source(arrival.local_ip)) arrival.local_ip = kAnyAddress;
      return arrival;
    }
    // Rounds up to the next multiple of 8, where the following record starts: a length of 28
    // advances by 32.
    offset += static_cast<std::size_t>((len + 7) & ~std::uint64_t{7});
  }
  return std::nullopt;
}

std::expected<ReceivedDatagram, OsError> recv_datagram(const ArrivalPinning& pinning, UdpSocket& socket,
                                                       std::span<std::uint8_t> buffer) {
  ReceivedDatagram out;
  if (!pinning) {
    auto n = socket.recv_from(buffer, out.source);
    if (!n) return std::unexpected(n.error());
    out.size = *n;
    return out;
  }
  std::array<std::uint8_t, kRecvNameSize> name{};
  alignas(8) std::array<std::uint8_t, kRecvControlSize> control{};
  auto r = socket.recv_msg(*pinning, buffer, name, control);
  if (!r) return std::unexpected(r.error());
  out.size = r->bytes;
  // sockaddr_in: family (2 bytes), port (network order), address.
  out.source = SocketAddress::v4({name[4], name[5], name[6], name[7]},
                                 static_cast<std::uint16_t>(name[2] << 8 | name[3]));
  out.arrival = find_arrival(control, r->control_len, platform_pktinfo_layout());
  return out;
}

std::expected<std::size_t, NetError> send_reply(const ArrivalPinning& pinning, UdpSocket& socket,
                                                std::span<const std::uint8_t> payload, const SocketAddress& peer,
                                                const std::optional<ArrivalInfo>& arrival,
                                                const AdapterSource& adapters) {
  // A pinned send needs an arrival record, an IPv4 peer and the loaded entry point; without any
  // one of them the system picks the source address.
  if (!arrival || !peer.is_v4() || !pinning) {
    auto sent = socket.send_to(payload, peer);
    if (!sent) return std::unexpected(NetError{sent.error(), {}});
    return *sent;
  }
  // Asks for the adapter list anew on each call, so a retry sees an address that changed after the
  // datagram arrived.
  const auto interface_address = [&]() {
    return interface_ipv4(adapters(), arrival->if_index, peer.v4_bytes());
  };
  std::array<std::uint8_t, 4> local = arrival->local_ip;
  for (int attempt = 1;; ++attempt) {
    if (local == kAnyAddress) {
      const auto address = interface_address();
      if (!address) {
        return std::unexpected(NetError{address_not_available_error(), "receiving interface has no IPv4 address"});
      }
      local = *address;
    }
    auto sent = socket.send_msg_from(payload, peer, local, arrival->if_index);
    if (sent) return *sent;
    // Only a refused source address is worth another try; other errors go straight back to the
    // caller, as does the fourth refusal.
    if (!is_source_address_refused(sent.error()) || local == kAnyAddress ||
        attempt >= kMaxPinnedAttempts) {
      return std::unexpected(NetError{sent.error(), {}});
    }
    const auto current = interface_address();
    if (!current || *current == local) return std::unexpected(NetError{sent.error(), {}});
    local = *current;
  }
}

}  // namespace corvel
