// The sequence number an ACK reply carries, however the test received it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "server/datagram.h"

namespace corvel::test {

// "ACK" and the acknowledged sequence number, little-endian; none for bytes
// of another size or another kind.
inline std::optional<std::uint64_t> ack_seq_in(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kAckSize || bytes[0] != 'A' || bytes[1] != 'C' || bytes[2] != 'K') return std::nullopt;
  std::uint64_t seq = 0;
  for (std::size_t i = 0; i < 8; ++i) seq |= std::uint64_t{bytes[3 + i]} << (8 * i);
  return seq;
}

}  // namespace corvel::test
