// The system's random source.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

namespace corvel {

// Fills the buffer from the system-preferred generator. On failure returns the
// generator's status (an NTSTATUS on Windows, an errno value on Linux).
std::expected<void, std::uint32_t> random_bytes(std::span<std::uint8_t> out);

}  // namespace corvel
