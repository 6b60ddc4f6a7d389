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

std::optional<std::string> ServerStatus::failure() const {
  std::lock_guard lock(failure_mutex_);
  return failure_;
}

void ServerStatus::set_failure(std::string text) {
  std::lock_guard lock(failure_mutex_);
  failure_ = std::move(text);
}

std::vector<DeviceInfo> ServerStatus::devices() const {
  std::lock_guard lock(devices_mutex_);
  return devices_;
}

void ServerStatus::set_devices(std::vector<DeviceInfo> list) {
  std::vector<DeviceInfo> old;
  {
    std::lock_guard lock(devices_mutex_);
    old = std::exchange(devices_, std::move(list));
  }
}

}  // namespace corvel
