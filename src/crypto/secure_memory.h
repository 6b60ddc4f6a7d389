// Wiping secrets and comparing secret bytes without a timing channel.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace corvel {

// Overwrites the bytes with zeros in a way the compiler cannot remove.
void secure_wipe(std::span<std::uint8_t> bytes);

// True when both spans have the same length and the same bytes. For equal
// lengths every byte is compared and the differences are combined without an
// early exit or a branch on the data. The lengths themselves are not secret.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// A fixed-size secret byte array that overwrites itself with zeros when it is
// destroyed, and leaves a moved-from object zeroed.
template <std::size_t N>
class Secret {
 public:
  Secret() noexcept : bytes_{} {}
  explicit Secret(std::span<const std::uint8_t, N> from) noexcept {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = from[i];
  }
  Secret(const Secret& other) noexcept : bytes_(other.bytes_) {}
  Secret(Secret&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  Secret& operator=(const Secret& other) noexcept {
    if (this != &other) bytes_ = other.bytes_;
    return *this;
  }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }
  ~Secret() { wipe(); }

  // Takes over the array's bytes and wipes the array.
  static Secret take(std::array<std::uint8_t, N>& from) noexcept {
    Secret s{std::span<const std::uint8_t, N>(from)};
    secure_wipe(from);
    return s;
  }

  void wipe() noexcept { secure_wipe(bytes_); }

  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  static constexpr std::size_t size() noexcept { return N; }
  std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
  const std::uint8_t& operator[](std::size_t i) const noexcept { return bytes_[i]; }

  std::span<std::uint8_t, N> span() noexcept { return bytes_; }
  std::span<const std::uint8_t, N> span() const noexcept { return bytes_; }
  operator std::span<const std::uint8_t, N>() const noexcept { return bytes_; }
  operator std::span<const std::uint8_t>() const noexcept { return bytes_; }

 private:
  std::array<std::uint8_t, N> bytes_;
};

}  // namespace corvel
