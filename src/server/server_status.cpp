/*
 * Hands out and replaces the shared failure text and device list by value, so no caller keeps a
 * reference into data guarded by a mutex.
 */
#include "server/server_status.h"

#include <utility>

namespace corvel {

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
  // Declared outside the locked block so that the previous list is destroyed after the mutex is
  // released, and freeing its strings does not hold up a reader.
  std::vector<DeviceInfo> old;
  {
    std::lock_guard lock(devices_mutex_);
    old = std::exchange(devices_, std::move(list));
  }
}

}  // namespace corvel
