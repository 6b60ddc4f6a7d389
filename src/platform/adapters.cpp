/*
 * Holds the adapter helpers that need no system call: a display name and a netmask count.
 */
#include "platform/adapters.h"

#include <array>

namespace corvel {

std::string describe_linux_interface(std::string_view if_name, std::string_view driver) {
  std::string out(if_name);
  if (driver.empty()) return out;
  out += " (";
  out += driver;
  out += ")";
  return out;
}

std::uint8_t netmask_prefix_length(std::array<std::uint8_t, 4> mask) {
  std::uint8_t bits = 0;
  for (std::uint8_t byte : mask) {
    for (int bit = 7; bit >= 0; --bit) {
      if ((byte >> bit & 1) == 0) return bits;
      ++bits;
    }
  }
  return bits;
}

}  // namespace corvel
