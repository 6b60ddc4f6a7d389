#include "platform/adapters.h"

#include <array>

namespace corvel {

std::string describe_linux_interface(std::string_view if_name, std::string_view driver) {
  std::string out(if_name);
  if (driver.empty()) return out;
  // USB network drivers that phones use for tethering but whose names carry
  // none of the words a tethering adapter is known by.
  static constexpr std::array<std::string_view, 4> kTetherDrivers{"cdc_ether", "ipheth", "cdc_eem",
                                                                  "cdc_subset"};
  bool tether = false;
  for (std::string_view d : kTetherDrivers) tether = tether || d == driver;
  out += " (";
  out += driver;
  if (tether) out += ", USB tethering";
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
