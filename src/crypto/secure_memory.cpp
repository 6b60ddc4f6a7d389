#include "crypto/secure_memory.h"

namespace corvel {

void secure_wipe(std::span<std::uint8_t> bytes) {
  // Stores through a volatile pointer are observable behaviour and cannot be
  // removed; the barrier keeps the compiler from treating the memory as dead
  // before the stores.
  volatile std::uint8_t* p = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
#if defined(__GNUC__)
  __asm__ __volatile__("" : : "r"(bytes.data()) : "memory");
#endif
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  // The volatile accumulator keeps the compiler from turning the loop into a
  // comparison with an early exit.
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<std::uint8_t>(a[i] ^ b[i]);
  // 0 -> 1, anything else -> 0, without a branch.
  const unsigned int d = diff;
  return static_cast<bool>(((d - 1U) >> 8) & 1U);
}

}  // namespace corvel
