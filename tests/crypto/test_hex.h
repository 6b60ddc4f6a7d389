// Byte helpers for the crypto tests (hex from tests/support).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "support/hex.h"

namespace corvel::test {

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  // No terminating zero is added: "abc" gives 3 bytes.
  return {text.begin(), text.end()};
}

inline std::vector<std::uint8_t> repeated(std::uint8_t value, std::size_t count) {
  return std::vector<std::uint8_t>(count, value);
}

inline std::vector<std::uint8_t> counting(std::uint8_t from, std::size_t count) {
  std::vector<std::uint8_t> out;
  // The cast wraps past 0xff, so counting(0xfe, 3) gives fe, ff, 00.
  for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<std::uint8_t>(from + i));
  return out;
}

}  // namespace corvel::test
