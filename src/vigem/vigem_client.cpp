/*
 * Opens the bus device and turns the server's slot calls into operations on the pad in that slot.
 * connect_bus walks the device interfaces and keeps the first one that opens and passes the
 * version check, handing it to the VigemClient inside a BusHandle. If none does, the last error
 * recorded goes into the text for the user, worded by the state of the driver's service key. The
 * slot methods then work on the client's shared pads array.
 */
#include "vigem/vigem_client.h"

#include <fmt/format.h>

#include <span>

#include "vigem/bus_requests.h"
#include "vigem/pad_output.h"
#include "vigem/vigem_error.h"

namespace corvel {

namespace {

// The version check on a freshly opened device, with an event of its own.
std::expected<void, VigemError> check_version(BusIo& io, BusIoHandle device) {
  auto event = io.create_event();
  if (!event) return std::unexpected(VigemError::win(event.error()));
  const auto input = version_check_input();
  const auto checked = io.device_io_control(device, bus_ioctl::version_check, input, {}, *event);
  // Closed before the result is looked at, so a refused check gives the event back too.
  io.close_handle(*event);
  if (!checked) return std::unexpected(VigemError::of(VigemErrorKind::BusVersionMismatch));
  return {};
}

std::string failure_text(BusIo& io, const VigemError& error) {
  // Only file_not_found counts as not installed; any other error on reading the key gets the
  // second text, just as a key that is present does.
  const auto key = io.service_key_state();
  if (!key && key.error() == win32_error::file_not_found) {
    return fmt::format(
        "the ViGEmBus controller driver is not installed on this PC.\n\n"
        "Install ViGEmBus 1.22.0 from\n{}\nthen start Corvel Server again.\n\n(driver error: {})",
        kDriverReleasePage, error.text());
  }
  return fmt::format(
      "the ViGEmBus controller driver is installed but could not be reached.\n\n"
      "This usually means Windows has not started it yet \u2014 restarting this PC\n"
      "fixes it most of the time. If it persists, reinstall ViGEmBus 1.22.0 from\n{}\n\n"
      "(driver error: {})",
      kDriverReleasePage, error.text());
}

}  // namespace

bool VigemClient::attach_pad(std::size_t slot) {
  if (slot >= pads.size()) return false;
  // Attaching to a filled slot succeeds and leaves its pad as it is.
  if (pads[slot]) return true;
  return plug_in_pad(pads, bus, slot);
}

std::pair<std::uint8_t, std::uint8_t> VigemClient::rumble_of(std::size_t slot) const {
  if (slot >= pads.size() || !pads[slot]) return {0, 0};
  return pads[slot]->rumble.strengths();
}

void VigemClient::write_report(std::size_t slot, const InputFrame& frame) {
  submit_pad_report(pads, slot, frame);
}

void VigemClient::reset_pad(std::size_t slot) { submit_neutral_report(pads, slot); }

void VigemClient::detach_pad(std::size_t slot) { unplug_pad(pads, slot); }

std::expected<VigemClient, std::string> connect_bus(BusIo& io) {
  // Stays BusNotFound when the list opens but has no entries; each later failure overwrites it, so
  // the last one is reported.
  VigemError error = VigemError::of(VigemErrorKind::BusNotFound);
  if (auto list = io.open_interface_list(); !list) {
    error = VigemError::win(list.error());
  } else {
    for (std::uint32_t index = 0;; ++index) {
      auto entry = io.interface_at(*list, index);
      // An empty entry ends the enumeration, while an error inside one concerns that index alone
      // and the walk goes on.
      if (!entry) break;
      if (!*entry) {
        error = VigemError::win(entry->error());
        continue;
      }
      auto device = io.open_device(**entry);
      if (!device) {
        error = VigemError::access_failed(device.error());
        continue;
      }
      if (auto checked = check_version(io, *device); !checked) {
        // No BusHandle owns the device yet, so it has to be closed by hand before the next one is
        // tried.
        close_bus_handle(io, *device);
        error = checked.error();
        continue;
      }
      io.close_interface_list(*list);
      return VigemClient(BusHandle(io, *device));
    }
    io.close_interface_list(*list);
  }
  return std::unexpected(failure_text(io, error));
}

}  // namespace corvel
