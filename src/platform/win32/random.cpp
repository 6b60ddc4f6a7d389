/*
 * Fills the caller's span from the system-preferred random generator, which needs no algorithm
 * handle, and returns the NTSTATUS as the error on failure.
 */
#include "platform/random.h"

#include <windows.h>
#include <bcrypt.h>

namespace corvel {

std::expected<void, std::uint32_t> random_bytes(std::span<std::uint8_t> out) {
  const NTSTATUS status = BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status != 0) return std::unexpected(static_cast<std::uint32_t>(status));
  return {};
}

}  // namespace corvel
