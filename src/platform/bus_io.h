// Input and output with the virtual-controller bus driver: finding its device
// interfaces, opening the device, events, and overlapped buffered device I/O
// control requests. The calls are translated one for one; what to make of a
// result (which error to keep, what to retry) is decided by the caller.
//
// Error codes are Win32 error codes on both targets.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace corvel {

// Win32 error codes that callers of this interface look at.
namespace win32_error {
inline constexpr std::uint32_t file_not_found = 2;
inline constexpr std::uint32_t invalid_handle = 6;
inline constexpr std::uint32_t not_supported = 50;
inline constexpr std::uint32_t dev_not_exist = 55;
inline constexpr std::uint32_t invalid_parameter = 87;
inline constexpr std::uint32_t operation_aborted = 995;
inline constexpr std::uint32_t io_incomplete = 996;
inline constexpr std::uint32_t io_pending = 997;
inline constexpr std::uint32_t not_found = 1168;
}  // namespace win32_error

// An opaque value naming something the bus I/O layer opened: an interface
// list, a device, an event or an overlapped request record. 0 names nothing.
struct BusIoHandle {
  std::uint64_t value = 0;
  explicit operator bool() const { return value != 0; }
  friend bool operator==(BusIoHandle, BusIoHandle) = default;
};

// Success, or the Win32 error code of the failure.
using BusIoResult = std::expected<void, std::uint32_t>;

template <typename T>
using BusIoExpected = std::expected<T, std::uint32_t>;

class BusIo {
 public:
  virtual ~BusIo() = default;

  // The present device interfaces of the bus's interface class
  // (SetupDiGetClassDevsW with DIGCF_PRESENT | DIGCF_DEVICEINTERFACE).
  virtual BusIoExpected<BusIoHandle> open_interface_list() = 0;
  // The interface at index: none when there is none (SetupDiEnumDeviceInterfaces
  // fails), else its device path or the error of reading its details.
  virtual std::optional<BusIoExpected<std::string>> interface_at(BusIoHandle list,
                                                                 std::uint32_t index) = 0;
  virtual void close_interface_list(BusIoHandle list) = 0;

  // Opens the device for reading and writing, shared, for overlapped I/O.
  virtual BusIoExpected<BusIoHandle> open_device(const std::string& path) = 0;
  // A new auto-reset, initially non-signalled, unnamed event.
  virtual BusIoExpected<BusIoHandle> create_event() = 0;
  // A second handle to the same device within this process, same access.
  virtual BusIoExpected<BusIoHandle> duplicate_handle(BusIoHandle device) = 0;
  // Closes a device, duplicate or event handle.
  virtual void close_handle(BusIoHandle handle) = 0;

  // One request, issued overlapped with the event and waited for: success, or
  // the error with which it failed at once or on completion. Input and output
  // may be the same bytes.
  virtual BusIoResult device_io_control(BusIoHandle device, std::uint32_t code,
                                        std::span<const std::uint8_t> input,
                                        std::span<std::uint8_t> output, BusIoHandle event) = 0;

  // A request that stays pending while its issuer does other things: an
  // overlapped record with its own event, reused for one request at a time.
  virtual BusIoHandle create_overlapped(BusIoHandle event) = 0;
  virtual void destroy_overlapped(BusIoHandle overlapped) = 0;
  // Starts the request. Success means it is pending or already complete; an
  // error means it failed at once and nothing is pending. The buffers must
  // stay in place until the request is complete.
  virtual BusIoResult issue_io_control(BusIoHandle device, std::uint32_t code,
                                       std::span<const std::uint8_t> input,
                                       std::span<std::uint8_t> output,
                                       BusIoHandle overlapped) = 0;
  // Waits for the issued request to complete and gives its outcome.
  virtual BusIoResult wait_io(BusIoHandle device, BusIoHandle overlapped) = 0;
  // Asks for the issued request to be cancelled (CancelIoEx).
  virtual BusIoResult cancel_io(BusIoHandle device, BusIoHandle overlapped) = 0;

  // Opens and at once closes the driver's service key
  // (HKLM\SYSTEM\CurrentControlSet\Services\ViGEmBus, read access).
  virtual BusIoResult service_key_state() = 0;
};

// The process's bus I/O: the system's calls on Windows; on Linux, which has
// no such driver, no interface and no service key.
BusIo& system_bus_io();

}  // namespace corvel
