// Reads a fuzz input from the front, so that hand-made seeds are laid out in
// the order the target reads them. Past the end every read gives zeros.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

  bool empty() const { return rest_.empty(); }
  std::size_t remaining() const { return rest_.size(); }

  std::uint8_t u8() {
    if (rest_.empty()) return 0;
    const std::uint8_t b = rest_[0];
    rest_ = rest_.subspan(1);
    return b;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | u8() << 8); }

  // Up to n bytes (fewer at the end).
  std::vector<std::uint8_t> bytes(std::size_t n) {
    n = std::min(n, rest_.size());
    std::vector<std::uint8_t> out(rest_.begin(), rest_.begin() + static_cast<std::ptrdiff_t>(n));
    rest_ = rest_.subspan(n);
    return out;
  }
  // Exactly n bytes, zero-filled at the end.
  template <std::size_t N>
  std::array<std::uint8_t, N> array() {
    std::array<std::uint8_t, N> out{};
    const auto b = bytes(N);
    std::copy(b.begin(), b.end(), out.begin());
    return out;
  }

 private:
  std::span<const std::uint8_t> rest_;
};
