// The control-data walk of the socket layer: the bytes that the
// receive-message call writes into its 64-byte control buffer, with the
// length it reports, for the Windows and the Linux packet-info layouts.
//
// Input: one byte of flags (bit 0: the Linux layout; bit 1: build the buffer
// from messages), one byte of reported length (up to 80, so past the buffer
// too), then either the raw buffer or messages as (level byte, type byte,
// length byte, payload).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "byte_reader.h"
#include "fuzz_check.h"
#include "server/net.h"

using namespace corvel;

namespace {

std::uint64_t read_u64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
std::int32_t read_i32(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The walk as the socket layer's contract states it, written out plainly.
std::optional<ArrivalInfo> expected_arrival(const std::array<std::uint8_t, kRecvControlSize>& control,
                                            std::size_t length, const PktinfoLayout& layout) {
  length = std::min(length, control.size());
  for (std::size_t offset = 0; offset + 16 <= length;) {
    const std::uint64_t len = read_u64(&control[offset]);
    if (len < 16 || len > length - offset) return std::nullopt;
    if (read_i32(&control[offset + 8]) == layout.level && read_i32(&control[offset + 12]) == layout.type &&
        len >= layout.min_len) {
      const std::uint8_t* record = &control[offset + 16];
      ArrivalInfo a;
      std::memcpy(a.local_ip.data(), record + layout.addr_offset, 4);
      std::memcpy(&a.if_index, record + layout.ifindex_offset, 4);
      const auto& ip = a.local_ip;
      if (ip[3] == 255 || (ip[0] >= 224 && ip[0] <= 239)) a.local_ip = {0, 0, 0, 0};
      return a;
    }
    offset += static_cast<std::size_t>((len + 7) / 8 * 8);
  }
  return std::nullopt;
}

void put_header(std::array<std::uint8_t, kRecvControlSize>& control, std::size_t at, std::uint64_t len,
                std::int32_t level, std::int32_t type) {
  std::memcpy(&control[at], &len, 8);
  std::memcpy(&control[at + 8], &level, 4);
  std::memcpy(&control[at + 12], &type, 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader in(data, size);
  const std::uint8_t flags = in.u8();
  const std::size_t length = in.u8() % 81;
  const PktinfoLayout& layout = flags & 1 ? kLinuxPktinfoLayout : kWindowsPktinfoLayout;
  alignas(8) std::array<std::uint8_t, kRecvControlSize> control{};
  std::size_t built = 0;  // the length of the messages laid out, when built
  std::optional<std::size_t> pktinfo_at;
  if (flags & 2) {
    // Messages as the system lays them out: 8-byte aligned, each with a
    // sound length; packet-info records get the layout's own length.
    while (!in.empty() && built + 16 <= control.size()) {
      const std::uint8_t level = in.u8() & 1 ? 0 : 41;  // IPPROTO_IP or IPPROTO_IPV6
      const std::uint8_t type = in.u8();
      std::size_t len = 16 + in.u8() % 24;
      if (level == 0 && type == layout.type) len = layout.min_len;
      if (built + len > control.size()) break;
      put_header(control, built, len, level, type);
      const auto payload = in.bytes(len - 16);
      std::copy(payload.begin(), payload.end(), control.begin() + static_cast<std::ptrdiff_t>(built + 16));
      if (level == 0 && type == layout.type && !pktinfo_at) pktinfo_at = built;
      built += (len + 7) / 8 * 8;
    }
  } else {
    const auto raw = in.bytes(control.size());
    std::copy(raw.begin(), raw.end(), control.begin());
  }

  const auto found = find_arrival(control, length, layout);
  FUZZ_CHECK(found == expected_arrival(control, length, layout));
  if (found && found->local_ip != std::array<std::uint8_t, 4>{}) {
    const auto& ip = found->local_ip;
    FUZZ_CHECK(ip[3] != 255 && !(ip[0] >= 224 && ip[0] <= 239));
  }
  // Built messages reported with their whole length: the first packet-info
  // record is the one found.
  if (flags & 2) {
    const std::size_t whole = std::min(built, control.size());
    const auto all = find_arrival(control, whole, layout);
    FUZZ_CHECK(all.has_value() == pktinfo_at.has_value());
    if (all) {
      std::uint32_t if_index;
      std::memcpy(&if_index, &control[*pktinfo_at + 16 + layout.ifindex_offset], 4);
      FUZZ_CHECK(all->if_index == if_index);
    }
  }
  // A reported length past the buffer reads no further than the buffer.
  FUZZ_CHECK(find_arrival(control, length + 1000, layout) == find_arrival(control, control.size(), layout));
  return 0;
}
