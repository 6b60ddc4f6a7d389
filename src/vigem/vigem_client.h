// The client of the virtual-controller bus driver: the connection to the bus
// device and the four pad slots, serving as the input server's pad backend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "platform/bus_io.h"
#include "server/datagram.h"
#include "server/pad_backend.h"
#include "vigem/bus_handle.h"
#include "vigem/pad_slot.h"

namespace corvel {

// The driver's public release page, shown when it is missing or unreachable.
inline constexpr const char* kDriverReleasePage = "https://github.com/nefarius/ViGEmBus/releases/tag/v1.22.0";

class VigemClient final : public PadBackend {
 public:
  // A client of the opened bus with four empty slots.
  explicit VigemClient(BusHandle bus) : bus(std::move(bus)) {}

  // The pad backend, by pad slot.
  bool attach_pad(std::size_t slot) override;
  std::pair<std::uint8_t, std::uint8_t> rumble_of(std::size_t slot) const override;
  void write_report(std::size_t slot, const InputFrame& frame) override;
  void reset_pad(std::size_t slot) override;
  void detach_pad(std::size_t slot) override;

  PadSlots pads;
  BusHandle bus;
};

// Finds and opens the bus device and checks its interface version. On failure
// gives the text for the user, which tells a driver that is not installed
// from one that could not be reached.
std::expected<VigemClient, std::string> connect_bus(BusIo& io);

}  // namespace corvel
