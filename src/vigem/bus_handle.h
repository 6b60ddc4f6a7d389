// The opened bus device, shared by reference count between the client and
// every target. The last release closes the device handle.
#pragma once

#include <memory>

#include "platform/bus_io.h"

namespace corvel {

// Closes the bus device handle; run by the last release of a BusHandle.
void close_bus_handle(BusIo& io, BusIoHandle device);

class BusHandle {
 public:
  BusHandle() = default;
  // Takes ownership of the opened device.
  BusHandle(BusIo& io, BusIoHandle device);

  explicit operator bool() const { return device_ != nullptr; }
  BusIo& io() const { return *device_->io; }
  BusIoHandle device() const { return device_->handle; }
  // The number of references to the device (for inspection).
  long use_count() const { return device_.use_count(); }

 private:
  struct Device {
    Device(BusIo& owner, BusIoHandle h) : io(&owner), handle(h) {}
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    ~Device() { close_bus_handle(*io, handle); }
    BusIo* io;
    BusIoHandle handle;
  };
  std::shared_ptr<const Device> device_;
};

}  // namespace corvel
