// The status record shared by the server and the window: the failure text,
// the published device list, the connected count and the running flag.
//
// Lock order: the server lock, then the devices lock. Nothing takes the
// server lock while holding a lock of this record.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvel {

// One row of the window's device list.
struct DeviceInfo {
  std::optional<std::string> name;
  std::uint64_t slot = 0;
  bool via_cable = false;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// Shared by the server and the window. The failure text and the device list
// each have a lock of their own, held only to copy or replace the content;
// connected and running are used with relaxed ordering.
class ServerStatus {
 public:
  std::optional<std::string> failure() const;
  void set_failure(std::string text);

  std::vector<DeviceInfo> devices() const;
  void set_devices(std::vector<DeviceInfo> list);

  std::atomic<std::size_t> connected{0};
  std::atomic<bool> running{false};

 private:
  mutable std::mutex failure_mutex_;
  std::optional<std::string> failure_;
  mutable std::mutex devices_mutex_;
  std::vector<DeviceInfo> devices_;
};

}  // namespace corvel
