// SHA-256 (FIPS 180-4) through libgcrypt.
#pragma once

#include <array>
#include <cstdint>
#include <span>

struct gcry_md_handle;

namespace corvel {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);

// Incremental SHA-256: update any number of times, then finish once. After
// finish the hasher starts over as if new.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> data);
  std::array<std::uint8_t, 32> finish();

 private:
  gcry_md_handle* handle_ = nullptr;
};

}  // namespace corvel
