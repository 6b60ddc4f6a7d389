// An emulated virtual-controller bus behind the bus I/O interface, for tests
// of the bus client on machines without the driver. It checks every request
// against the driver's request table (control code, input size, size field,
// byte layout, handles and events in use) and records what breaks the rules
// in violations(); it plugs in serials, answers requests as a test chooses,
// completes pending notification requests with the motor strengths a test
// sets (as a game would), aborts them after an unplug, and counts every
// handle it hands out so that tests can check that nothing leaks.
//
// Thread-safe: watcher threads wait in it while tests drive it.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/bus_io.h"

namespace corvel {

// The driver's request table, written out here on its own so that the
// client's encoders are checked against it rather than against themselves.
// Tests take the codes from here.
namespace bus_request {
inline constexpr std::uint32_t kPlugin = 0x2AA004;
inline constexpr std::uint32_t kUnplug = 0x2AA008;
inline constexpr std::uint32_t kVersionCheck = 0x2AA00C;
inline constexpr std::uint32_t kWaitReady = 0x2AA010;
inline constexpr std::uint32_t kSubmitReport = 0x2AA808;
inline constexpr std::uint32_t kNotification = 0x2AE804;
}  // namespace bus_request

class EmulatedBus final : public BusIo {
 public:
  struct Interface {
    std::string path;
    std::uint32_t detail_error = 0;  // reading the interface's details fails with this
    std::uint32_t open_error = 0;    // opening the device fails with this
    bool refuse_version = false;     // the version check fails
  };

  struct Request {
    std::uint32_t code = 0;
    std::vector<std::uint8_t> input;
    std::uint32_t serial = 0;  // bytes 4 to 7 of the input, when it has them
    std::uint32_t result = 0;  // 0 = accepted (a notification: issued), else the error
  };

  struct HandleCounts {
    int lists = 0;
    int devices = 0;
    int duplicates = 0;
    int events = 0;
    int overlapped = 0;
    int total() const { return lists + devices + duplicates + events + overlapped; }
    friend bool operator==(const HandleCounts&, const HandleCounts&) = default;
  };

  // What a refused version check and a refused serial fail with.
  static constexpr std::uint32_t kVersionRefused = 31;  // ERROR_GEN_FAILURE
  static constexpr std::uint32_t kSerialTaken = 183;    // ERROR_ALREADY_EXISTS

  // One interface that works.
  EmulatedBus();
  explicit EmulatedBus(std::vector<Interface> interfaces);
  // A test that failed may leave a watcher waiting here: its request is
  // failed so that it ends, and the bus waits (a while) for every handle to
  // be closed before it goes.
  ~EmulatedBus() override;

  // Set-up.
  void set_list_error(std::uint32_t code);
  // 0: the service key exists; default: ERROR_FILE_NOT_FOUND.
  void set_service_key(std::uint32_t code);
  // Plug-in of a serial for which this is true is refused (as is a serial in use).
  void refuse_serials(std::function<bool(std::uint32_t)> refused);
  void set_wait_ready_error(std::uint32_t code);
  void set_submit_error(std::uint32_t code);
  // The next `times` unplug requests fail with code (-1: every one).
  void set_unplug_error(std::uint32_t code, int times = -1);
  void set_duplicate_error(std::uint32_t code);
  void set_event_error(std::uint32_t code);
  // What the pending notification requests of an unplugged serial fail with
  // (default ERROR_OPERATION_ABORTED).
  void set_abort_error(std::uint32_t code);
  // The next n waits for a pending notification answer ERROR_IO_INCOMPLETE.
  void answer_incomplete(int waits);

  // The game sets the motors of the pad with this serial: the pending
  // notification request completes with them, or the next one does.
  void set_motors(std::uint32_t serial, std::uint8_t large, std::uint8_t small, std::uint8_t led = 1);

  // Observation.
  std::vector<Request> requests() const;
  std::vector<Request> requests(std::uint32_t code) const;
  void clear_requests();
  // The 12 report bytes submitted for the serial, in order.
  std::vector<std::array<std::uint8_t, 12>> reports(std::uint32_t serial) const;
  std::vector<std::string> violations() const;
  std::set<std::uint32_t> plugged() const;
  HandleCounts open_handles() const;
  // Waits until every handle is closed (watcher threads close theirs on
  // their own); false when that did not happen within the limit.
  bool wait_until_all_closed(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until exactly these handles are open.
  bool wait_for_open(const HandleCounts& counts,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until the ERROR_IO_INCOMPLETE answers set with answer_incomplete are used up.
  bool wait_for_incomplete_answered(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until count notification requests were issued for the serial.
  bool wait_for_notifications(std::uint32_t serial, std::size_t count,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until a notification request of the serial is pending.
  bool wait_for_pending(std::uint32_t serial, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // BusIo.
  BusIoExpected<BusIoHandle> open_interface_list() override;
  std::optional<BusIoExpected<std::string>> interface_at(BusIoHandle list, std::uint32_t index) override;
  void close_interface_list(BusIoHandle list) override;
  BusIoExpected<BusIoHandle> open_device(const std::string& path) override;
  BusIoExpected<BusIoHandle> create_event() override;
  BusIoExpected<BusIoHandle> duplicate_handle(BusIoHandle device) override;
  void close_handle(BusIoHandle handle) override;
  BusIoResult device_io_control(BusIoHandle device, std::uint32_t code, std::span<const std::uint8_t> input,
                                std::span<std::uint8_t> output, BusIoHandle event) override;
  BusIoHandle create_overlapped(BusIoHandle event) override;
  void destroy_overlapped(BusIoHandle overlapped) override;
  BusIoResult issue_io_control(BusIoHandle device, std::uint32_t code, std::span<const std::uint8_t> input,
                               std::span<std::uint8_t> output, BusIoHandle overlapped) override;
  BusIoResult wait_io(BusIoHandle device, BusIoHandle overlapped) override;
  BusIoResult cancel_io(BusIoHandle device, BusIoHandle overlapped) override;
  BusIoResult service_key_state() override;

 private:
  enum class Kind { List, Device, Duplicate, Event, Overlapped };
  struct Handle {
    Kind kind;
    std::size_t file = 0;          // devices and duplicates: the opened device they name
    std::size_t interface = 0;     // devices and duplicates
    std::uint64_t event = 0;       // overlapped records: their event
  };
  struct Pending {
    std::uint64_t device = 0;
    std::uint32_t serial = 0;
    std::uint8_t* out = nullptr;
    bool done = false;
    std::uint32_t result = 0;
  };

  HandleCounts count_handles() const;
  BusIoHandle add_handle(Handle h);
  const Handle* find(BusIoHandle h, std::initializer_list<Kind> kinds, const char* what);
  void violation(std::string text);
  // Checks the layout of a request and answers it; 0 = success.
  std::uint32_t answer(const Handle& device, std::uint32_t code, std::span<const std::uint8_t> input,
                       std::span<std::uint8_t> output, bool overlapped, std::uint64_t overlapped_key);
  bool check_size(std::uint32_t code, std::span<const std::uint8_t> input, std::size_t size);
  bool check_plugged(std::uint32_t code, std::uint32_t serial);
  void complete(Pending& p, std::uint32_t result);
  void record(std::uint32_t code, std::span<const std::uint8_t> input, std::uint32_t result);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Interface> interfaces_;
  std::uint32_t list_error_ = 0;
  std::uint32_t service_key_ = win32_error::file_not_found;
  std::function<bool(std::uint32_t)> refused_;
  std::uint32_t wait_ready_error_ = 0;
  std::uint32_t submit_error_ = 0;
  std::uint32_t unplug_error_ = 0;
  int unplug_error_times_ = 0;
  std::uint32_t duplicate_error_ = 0;
  std::uint32_t event_error_ = 0;
  std::uint32_t abort_error_ = win32_error::operation_aborted;
  int incomplete_answers_ = 0;

  std::uint64_t next_handle_ = 0x1000;
  std::map<std::uint64_t, Handle> handles_;
  std::vector<bool> version_checked_;  // by opened device
  std::map<std::uint64_t, Pending> pending_;  // by overlapped record
  std::map<std::uint32_t, std::array<std::uint8_t, 3>> queued_motors_;
  std::set<std::uint32_t> plugged_;
  std::set<std::uint32_t> unplugged_;  // plugged in once, unplugged since
  std::vector<Request> requests_;
  std::vector<std::string> violations_;
};

}  // namespace corvel
