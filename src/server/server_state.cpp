/*
 * Compares address texts without parsing them, so the subnet 10.66.3 does not match an address
 * under 10.66.39.
 */
#include "server/server_state.h"

namespace corvel {

bool in_tether_subnet(std::string_view ip, const std::vector<std::string>& subnets) {
  const auto dot = ip.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view prefix = ip.substr(0, dot);
  for (const std::string& s : subnets) {
    if (s == prefix) return true;
  }
  return false;
}

}  // namespace corvel
