/*
 * Emulates a bus driver in memory, with handles, control codes and Win32-style error results, and
 * notes each breach of the driver's contract that it detects. A caller opens a device, passes the
 * version check, plugs in a serial and leaves a notification request pending on a duplicated
 * handle. That request ends when motor values arrive, the serial is unplugged, it is cancelled or
 * the bus is destroyed, and wait_io then collects the result. Public calls lock mutex_, the
 * internal helpers expect it to be held already, and changed_ wakes the waiting threads, which
 * test their own condition again.
 */
#include "fakes/emulated_bus.h"

#include <fmt/format.h>

#include <algorithm>

namespace corvel {

namespace {

using namespace bus_request;

// The answer to an unknown control code, and to a known one issued in the wrong mode, waited for
// instead of left pending or the reverse.
constexpr std::uint32_t kInvalidFunction = 1;

// Reads a little-endian field, so the bytes 10 00 00 00 give 16. Input that is too short gives 0
// instead of reading past the end, which lets answer and record look for a serial before any size
// has been checked.
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  if (b.size() < at + 4) return 0;
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Little-endian as well, so 5E 04 gives 0x045E. There is no length check here: call it only after
// check_size has accepted the input.
std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

}  // namespace

// One interface that lists, opens and accepts the version check without error.
EmulatedBus::EmulatedBus() : EmulatedBus({Interface{"\\\\?\\emulated#bus#0", 0, 0, false}}) {}

// Device handles store an index into this list, so its order must not change while the bus is in
// use.
EmulatedBus::EmulatedBus(std::vector<Interface> interfaces) : interfaces_(std::move(interfaces)) {}

// Ends the requests still pending, so that threads blocked in wait_io return with invalid_handle
// and can close what they hold.
EmulatedBus::~EmulatedBus() {
  std::unique_lock lock(mutex_);
  for (auto& [key, p] : pending_) {
    if (!p.done) complete(p, win32_error::invalid_handle);
  }
  // The wait releases mutex_, which those threads need for their closing calls. It is limited to
  // ten seconds, so a handle that is never closed delays the end of a test but does not hang it.
  changed_.wait_for(lock, std::chrono::seconds(10), [&] { return handles_.empty(); });
}

// ---- set-up -----------------------------------------------------------------

void EmulatedBus::set_list_error(std::uint32_t code) {
  std::lock_guard lock(mutex_);
  list_error_ = code;
}
// This and the other error setters take 0 to mean that the call succeeds; another value is
// returned as the error until it is changed.
void EmulatedBus::set_service_key(std::uint32_t code) {
  std::lock_guard lock(mutex_);
  service_key_ = code;
}
// The function is called from answer with mutex_ held, so it should not call back into the bus. An
// empty function refuses nothing.
void EmulatedBus::refuse_serials(std::function<bool(std::uint32_t)> refused) {
  std::lock_guard lock(mutex_);
  refused_ = std::move(refused);
}
void EmulatedBus::set_wait_ready_error(std::uint32_t code) {
  std::lock_guard lock(mutex_);
  wait_ready_error_ = code;
}
void EmulatedBus::set_submit_error(std::uint32_t code) {
  std::lock_guard lock(mutex_);
  submit_error_ = code;
}
// A positive count is used up, so 2 makes two unplugs fail and the third succeed. A negative count
// fails them without end, and 0 turns the error off. A failed unplug leaves the serial plugged in
// and its requests pending.
void EmulatedBus::set_unplug_error(std::uint32_t code, int times) {
  std::lock_guard lock(mutex_);
  unplug_error_ = code;
  unplug_error_times_ = times;
}
void EmulatedBus::set_duplicate_error(std::uint32_t code) {
  std::lock_guard lock(mutex_);
  duplicate_error_ = code;
}
void EmulatedBus::set_event_error(std::uint32_t code) {
  std::lock_guard lock(mutex_);
  event_error_ = code;
}
// The result that requests still pending on a serial receive when that serial is unplugged.
void EmulatedBus::set_abort_error(std::uint32_t code) {
  std::lock_guard lock(mutex_);
  abort_error_ = code;
}
// Makes that many wait_io calls on an unfinished request return io_incomplete at once instead of
// blocking. The request itself stays pending.
void EmulatedBus::answer_incomplete(int waits) {
  std::lock_guard lock(mutex_);
  incomplete_answers_ = waits;
}

// Answers one pending request of the serial by writing into the caller's own buffer, which must
// therefore stay alive until the request is done.
void EmulatedBus::set_motors(std::uint32_t serial, std::uint8_t large, std::uint8_t small,
                             std::uint8_t led) {
  std::lock_guard lock(mutex_);
  for (auto& [key, p] : pending_) {
    // A finished request stays in pending_ until it is collected; without the done test, new
    // values would overwrite an answer nobody has read yet.
    if (p.serial == serial && !p.done) {
      p.out[8] = large;
      p.out[9] = small;
      p.out[10] = led;
      complete(p, 0);
      return;
    }
  }
  // With no request to answer, only the newest values are kept: (200, 10) followed by (0, 0)
  // leaves (0, 0) for the next notification request.
  queued_motors_[serial] = {large, small, led};
}

// ---- observation ------------------------------------------------------------

std::vector<EmulatedBus::Request> EmulatedBus::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<EmulatedBus::Request> EmulatedBus::requests(std::uint32_t code) const {
  std::lock_guard lock(mutex_);
  std::vector<Request> out;
  for (const auto& r : requests_) {
    if (r.code == code) out.push_back(r);
  }
  return out;
}

// Also restarts the count that wait_for_notifications uses, since that is taken from this same
// list.
void EmulatedBus::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

// Includes reports that were answered with an error, because requests are recorded whatever their
// result. The size test guarantees that the 20 bytes less the 8-byte header fill the 12-byte array
// exactly.
std::vector<std::array<std::uint8_t, 12>> EmulatedBus::reports(std::uint32_t serial) const {
  std::lock_guard lock(mutex_);
  std::vector<std::array<std::uint8_t, 12>> out;
  for (const auto& r : requests_) {
    if (r.code != kSubmitReport || r.serial != serial || r.input.size() != 20) continue;
    std::array<std::uint8_t, 12> report{};
    std::copy(r.input.begin() + 8, r.input.end(), report.begin());
    out.push_back(report);
  }
  return out;
}

std::vector<std::string> EmulatedBus::violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

std::set<std::uint32_t> EmulatedBus::plugged() const {
  std::lock_guard lock(mutex_);
  return plugged_;
}

EmulatedBus::HandleCounts EmulatedBus::open_handles() const {
  std::lock_guard lock(mutex_);
  return count_handles();
}

// The counts of all five kinds must match exactly; one extra open event is enough to keep this
// waiting until the limit, when it returns false.
bool EmulatedBus::wait_for_open(const HandleCounts& counts, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return count_handles() == counts; });
}

// Returns true at once when no incomplete answers are outstanding.
bool EmulatedBus::wait_for_incomplete_answered(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return incomplete_answers_ == 0; });
}

// Takes no lock itself, because it also runs inside a wait condition where mutex_ is already held.
EmulatedBus::HandleCounts EmulatedBus::count_handles() const {
  HandleCounts c;
  for (const auto& [value, h] : handles_) {
    switch (h.kind) {
      case Kind::List: ++c.lists; break;
      case Kind::Device: ++c.devices; break;
      case Kind::Duplicate: ++c.duplicates; break;
      case Kind::Event: ++c.events; break;
      case Kind::Overlapped: ++c.overlapped; break;
    }
  }
  return c;
}

bool EmulatedBus::wait_until_all_closed(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return handles_.empty(); });
}

// True once at least count notification requests have been recorded since the last clear_requests,
// including those that failed.
bool EmulatedBus::wait_for_notifications(std::uint32_t serial, std::size_t count,
                                         std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const Request& r) {
             return r.code == kNotification && r.serial == serial;
           })) >= count;
  });
}

// A request that is done but not yet collected does not count, so true means that set_motors had a
// request to answer at that moment.
bool EmulatedBus::wait_for_pending(std::uint32_t serial, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    return std::any_of(pending_.begin(), pending_.end(),
                       [&](const auto& e) { return e.second.serial == serial && !e.second.done; });
  });
}

// ---- internals --------------------------------------------------------------

BusIoHandle EmulatedBus::add_handle(Handle h) {
  // Values rise by 4 and are not reused, so a handle used after its close is reported as not open
  // instead of reaching a newer object.
  const std::uint64_t value = next_handle_;
  next_handle_ += 4;
  handles_.emplace(value, h);
  changed_.notify_all();
  return BusIoHandle{value};
}

// Looks up a handle and records a violation, naming the calling operation, if it is closed or of a
// kind not listed. The pointer is good only while mutex_ is held and the handle stays open.
const EmulatedBus::Handle* EmulatedBus::find(BusIoHandle h, std::initializer_list<Kind> kinds,
                                             const char* what) {
  auto it = handles_.find(h.value);
  if (it == handles_.end()) {
    violation(fmt::format("{}: handle {:#x} is not open", what, h.value));
    return nullptr;
  }
  if (std::find(kinds.begin(), kinds.end(), it->second.kind) == kinds.end()) {
    violation(fmt::format("{}: handle {:#x} is of the wrong kind", what, h.value));
    return nullptr;
  }
  return &it->second;
}

void EmulatedBus::violation(std::string text) { violations_.push_back(std::move(text)); }

// Called after answer so that the result can be stored. For the version check the serial field
// holds the version number, as both sit at offset 4. A notification answered at once from queued
// motors is recorded with those motor bytes, because its input and output are the same buffer.
void EmulatedBus::record(std::uint32_t code, std::span<const std::uint8_t> input, std::uint32_t result) {
  requests_.push_back(Request{code, {input.begin(), input.end()}, u32_at(input, 4), result});
  changed_.notify_all();
}

// Only marks the request, without erasing it, so callers may use it while looping over pending_.
// wait_io or destroy_overlapped removes the entry later.
void EmulatedBus::complete(Pending& p, std::uint32_t result) {
  p.done = true;
  p.result = result;
  changed_.notify_all();
}

// Checks the real length and also the size field in the first four bytes: an 8-byte request must
// begin with 08 00 00 00.
bool EmulatedBus::check_size(std::uint32_t code, std::span<const std::uint8_t> input, std::size_t size) {
  if (input.size() != size) {
    violation(fmt::format("request {:#x}: input of {} bytes, expected {}", code, input.size(), size));
    return false;
  }
  if (u32_at(input, 0) != size) {
    violation(fmt::format("request {:#x}: size field {}, expected {}", code, u32_at(input, 0), size));
    return false;
  }
  return true;
}

bool EmulatedBus::check_plugged(std::uint32_t code, std::uint32_t serial) {
  if (plugged_.count(serial) == 0) {
    violation(fmt::format("request {:#x} for serial {}, which is not plugged in", code, serial));
    return false;
  }
  return true;
}

// Judges one request and returns its Win32 code, 0 for success. Some breaches are only recorded
// and the request goes on, so one call can add several violations; others end it with an error.
// overlapped_key is used only for notifications, as the key of the new pending entry.
std::uint32_t EmulatedBus::answer(const Handle& device, std::uint32_t code, std::span<const std::uint8_t> input,
                                  std::span<std::uint8_t> output, bool overlapped,
                                  std::uint64_t overlapped_key) {
  // True when exactly one of the two holds: a notification that is waited for, or another request
  // left pending. Returning here keeps pending_ free of entries with no overlapped record.
  if ((code == kNotification) != overlapped) {
    violation(fmt::format("request {:#x}: {}", code,
                          overlapped ? "only the notification is left pending" : "the notification must stay pending"));
    return kInvalidFunction;
  }
  // The flag belongs to the open file, not to the handle, so a duplicate shares the check made on
  // the handle it came from.
  if (code != kVersionCheck && !version_checked_[device.file]) {
    violation(fmt::format("request {:#x} before the version check on this device", code));
  }
  if (code != kNotification && !output.empty()) {
    violation(fmt::format("request {:#x}: has an output buffer", code));
  }
  const std::uint32_t serial = u32_at(input, 4);
  switch (code) {
    case kVersionCheck:
      if (!check_size(code, input, 8)) return win32_error::invalid_parameter;
      if (u32_at(input, 4) != 1) violation(fmt::format("version check: version {}", u32_at(input, 4)));
      // A refusal leaves the flag unset, so further requests on this device are recorded as
      // violations.
      if (interfaces_[device.interface].refuse_version) return kVersionRefused;
      version_checked_[device.file] = true;
      return 0;
    case kPlugin: {
      if (!check_size(code, input, 16)) return win32_error::invalid_parameter;
      if (serial == 0) violation("plug-in: serial 0");
      if (u32_at(input, 8) != 0) violation(fmt::format("plug-in: target type {}", u32_at(input, 8)));
      if (u16_at(input, 12) != 0x045E || u16_at(input, 14) != 0x028E) {
        violation(fmt::format("plug-in: ids {:04x}:{:04x}", u16_at(input, 12), u16_at(input, 14)));
      }
      // A serial already in use and one refused by the test get the same code, so the caller
      // cannot tell them apart.
      if (plugged_.count(serial) != 0 || (refused_ && refused_(serial))) return kSerialTaken;
      plugged_.insert(serial);
      return 0;
    }
    case kUnplug:
      if (!check_size(code, input, 8)) return win32_error::invalid_parameter;
      if (!check_plugged(code, serial)) return win32_error::dev_not_exist;
      if (unplug_error_ != 0 && unplug_error_times_ != 0) {
        if (unplug_error_times_ > 0) --unplug_error_times_;
        return unplug_error_;
      }
      plugged_.erase(serial);
      // Serials stay in this set for good, which lets a late notification request be told from one
      // for a serial that was never plugged in.
      unplugged_.insert(serial);
      for (auto& [key, p] : pending_) {
        if (p.serial == serial && !p.done) complete(p, abort_error_);
      }
      return 0;
    case kWaitReady:
      if (!check_size(code, input, 8)) return win32_error::invalid_parameter;
      if (!check_plugged(code, serial)) return win32_error::dev_not_exist;
      return wait_ready_error_;
    case kSubmitReport:
      if (!check_size(code, input, 20)) return win32_error::invalid_parameter;
      if (!check_plugged(code, serial)) return win32_error::dev_not_exist;
      return submit_error_;
    case kNotification: {
      if (!check_size(code, input, 12)) return win32_error::invalid_parameter;
      // Comparing the data pointers shows that both spans are the same memory, not merely equal in
      // length.
      if (output.size() != 12 || output.data() != input.data()) {
        violation("notification: the 12-byte buffer must be input and output");
        return win32_error::invalid_parameter;
      }
      if (input[8] != 0 || input[9] != 0 || input[10] != 0 || input[11] != 0) {
        violation("notification: motor, LED and padding bytes not 0 when sent");
      }
      if (device.kind != Kind::Duplicate) violation("notification: not on a duplicate of the bus handle");
      // A watcher may issue its next request just after its pad was unplugged
      // on another thread; the driver fails it, and so does this bus.
      if (plugged_.count(serial) == 0 && unplugged_.count(serial) != 0) return win32_error::dev_not_exist;
      if (!check_plugged(code, serial)) return win32_error::dev_not_exist;
      // The device handle is left at 0 here; issue_io_control fills it in before it releases
      // mutex_.
      auto& p = pending_[overlapped_key];
      p = Pending{0, serial, output.data(), false, 0};
      // Motor values that came before this request finish it immediately. The call still returns
      // 0, and the caller learns of the end through wait_io as usual.
      if (auto q = queued_motors_.find(serial); q != queued_motors_.end()) {
        p.out[8] = q->second[0];
        p.out[9] = q->second[1];
        p.out[10] = q->second[2];
        queued_motors_.erase(q);
        complete(p, 0);
      }
      return 0;
    }
    default:
      violation(fmt::format("unknown control code {:#x}", code));
      return kInvalidFunction;
  }
}

// ---- BusIo ------------------------------------------------------------------

BusIoExpected<BusIoHandle> EmulatedBus::open_interface_list() {
  std::lock_guard lock(mutex_);
  if (list_error_ != 0) return std::unexpected(list_error_);
  return add_handle(Handle{Kind::List});
}

// An empty optional ends the enumeration, while an error inside it concerns only this index, and
// later ones can still be read.
std::optional<BusIoExpected<std::string>> EmulatedBus::interface_at(BusIoHandle list, std::uint32_t index) {
  std::lock_guard lock(mutex_);
  if (find(list, {Kind::List}, "interface_at") == nullptr) return std::nullopt;
  if (index >= interfaces_.size()) return std::nullopt;
  const Interface& i = interfaces_[index];
  if (i.detail_error != 0) return BusIoExpected<std::string>(std::unexpected(i.detail_error));
  return BusIoExpected<std::string>(i.path);
}

void EmulatedBus::close_interface_list(BusIoHandle list) {
  std::lock_guard lock(mutex_);
  if (find(list, {Kind::List}, "close_interface_list") == nullptr) return;
  handles_.erase(list.value);
  changed_.notify_all();
}

BusIoExpected<BusIoHandle> EmulatedBus::open_device(const std::string& path) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < interfaces_.size(); ++i) {
    if (interfaces_[i].path != path) continue;
    if (interfaces_[i].open_error != 0) return std::unexpected(interfaces_[i].open_error);
    // Each open gets its own slot, 0 for the first and 1 for the second, so reopening a path needs
    // a new version check. Slots are not removed on close, which keeps the indexes held by other
    // handles valid.
    version_checked_.push_back(false);
    return add_handle(Handle{Kind::Device, version_checked_.size() - 1, i, 0});
  }
  return std::unexpected(win32_error::file_not_found);
}

BusIoExpected<BusIoHandle> EmulatedBus::create_event() {
  std::lock_guard lock(mutex_);
  if (event_error_ != 0) return std::unexpected(event_error_);
  return add_handle(Handle{Kind::Event});
}

BusIoExpected<BusIoHandle> EmulatedBus::duplicate_handle(BusIoHandle device) {
  std::lock_guard lock(mutex_);
  const Handle* h = find(device, {Kind::Device, Kind::Duplicate}, "duplicate_handle");
  if (h == nullptr) return std::unexpected(win32_error::invalid_handle);
  if (duplicate_error_ != 0) return std::unexpected(duplicate_error_);
  return add_handle(Handle{Kind::Duplicate, h->file, h->interface, 0});
}

// Closing under a pending request is recorded as a violation but still carried out, and the
// request is not completed by it. Lists and overlapped records have their own closing calls and
// are rejected here.
void EmulatedBus::close_handle(BusIoHandle handle) {
  std::lock_guard lock(mutex_);
  const Handle* h = find(handle, {Kind::Device, Kind::Duplicate, Kind::Event}, "close_handle");
  if (h == nullptr) return;
  for (const auto& [key, p] : pending_) {
    if (p.done) continue;
    if (p.device == handle.value) violation("close_handle: device closed with a request pending on it");
    // The key is the overlapped record's handle value. The lookup cannot miss, because
    // destroy_overlapped removes the pending entry together with the handle.
    if (handles_.at(key).event == handle.value) violation("close_handle: event closed while its request is pending");
  }
  handles_.erase(handle.value);
  changed_.notify_all();
}

// Answers before it returns, so the event is only checked for being open. Calls with a bad handle
// fail before record and do not appear in requests().
BusIoResult EmulatedBus::device_io_control(BusIoHandle device, std::uint32_t code,
                                           std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                                           BusIoHandle event) {
  std::lock_guard lock(mutex_);
  const Handle* d = find(device, {Kind::Device, Kind::Duplicate}, "device_io_control");
  if (d == nullptr) return std::unexpected(win32_error::invalid_handle);
  if (find(event, {Kind::Event}, "device_io_control event") == nullptr) {
    return std::unexpected(win32_error::invalid_handle);
  }
  const std::uint32_t result = answer(*d, code, input, output, false, 0);
  record(code, input, result);
  if (result != 0) return std::unexpected(result);
  return {};
}

// A bad event is recorded but a record is still created; issue_io_control checks the event again,
// since it may have been closed in between.
BusIoHandle EmulatedBus::create_overlapped(BusIoHandle event) {
  std::lock_guard lock(mutex_);
  find(event, {Kind::Event}, "create_overlapped");
  return add_handle(Handle{Kind::Overlapped, 0, 0, event.value});
}

// Removing an unfinished entry wakes a thread blocked on it in wait_io, which then returns
// invalid_handle.
void EmulatedBus::destroy_overlapped(BusIoHandle overlapped) {
  std::lock_guard lock(mutex_);
  if (find(overlapped, {Kind::Overlapped}, "destroy_overlapped") == nullptr) return;
  if (auto p = pending_.find(overlapped.value); p != pending_.end()) {
    if (!p->second.done) violation("destroy_overlapped: request still pending");
    pending_.erase(p);
  }
  handles_.erase(overlapped.value);
  changed_.notify_all();
}

BusIoResult EmulatedBus::issue_io_control(BusIoHandle device, std::uint32_t code,
                                          std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                                          BusIoHandle overlapped) {
  std::lock_guard lock(mutex_);
  const Handle* d = find(device, {Kind::Device, Kind::Duplicate}, "issue_io_control");
  const Handle* o = find(overlapped, {Kind::Overlapped}, "issue_io_control overlapped");
  if (d == nullptr || o == nullptr) return std::unexpected(win32_error::invalid_handle);
  if (find(BusIoHandle{o->event}, {Kind::Event}, "issue_io_control event") == nullptr) {
    return std::unexpected(win32_error::invalid_handle);
  }
  // Even a finished request blocks reuse until wait_io has collected it; otherwise its result
  // would be lost.
  if (pending_.count(overlapped.value) != 0) {
    violation("issue_io_control: overlapped record reused before its request was waited for");
    return std::unexpected(win32_error::invalid_parameter);
  }
  const std::uint32_t result = answer(*d, code, input, output, true, overlapped.value);
  record(code, input, result);
  if (result != 0) {
    pending_.erase(overlapped.value);
    return std::unexpected(result);
  }
  pending_.at(overlapped.value).device = device.value;
  return {};
}

// Blocks without a time limit until the request is done, then hands over its result once and frees
// the overlapped record for another request.
BusIoResult EmulatedBus::wait_io(BusIoHandle device, BusIoHandle overlapped) {
  std::unique_lock lock(mutex_);
  auto it = pending_.find(overlapped.value);
  if (it == pending_.end()) {
    violation("wait_io: no request was issued on this overlapped record");
    return std::unexpected(win32_error::invalid_parameter);
  }
  if (it->second.device != device.value) violation("wait_io: not the handle the request was issued on");
  // A request that is already done skips this and delivers its result, leaving the remaining
  // incomplete answers for later waits.
  if (!it->second.done && incomplete_answers_ > 0) {
    --incomplete_answers_;
    changed_.notify_all();
    return std::unexpected(win32_error::io_incomplete);
  }
  // The entry is looked up again on each wake-up because mutex_ is released while waiting and
  // another thread may erase it, which would leave the earlier iterator invalid.
  changed_.wait(lock, [&] {
    auto p = pending_.find(overlapped.value);
    return p == pending_.end() || p->second.done;
  });
  it = pending_.find(overlapped.value);
  if (it == pending_.end()) return std::unexpected(win32_error::invalid_handle);
  const std::uint32_t result = it->second.result;
  pending_.erase(it);
  changed_.notify_all();
  if (result != 0) return std::unexpected(result);
  return {};
}

// Finding nothing to cancel is an ordinary not_found, not a violation, since the request may
// finish just before the cancel. A cancelled one stays in pending_ until wait_io returns
// operation_aborted for it.
BusIoResult EmulatedBus::cancel_io(BusIoHandle device, BusIoHandle overlapped) {
  std::lock_guard lock(mutex_);
  if (find(device, {Kind::Device, Kind::Duplicate}, "cancel_io") == nullptr) {
    return std::unexpected(win32_error::invalid_handle);
  }
  auto it = pending_.find(overlapped.value);
  if (it == pending_.end() || it->second.done || it->second.device != device.value) {
    return std::unexpected(win32_error::not_found);
  }
  complete(it->second, win32_error::operation_aborted);
  return {};
}

BusIoResult EmulatedBus::service_key_state() {
  std::lock_guard lock(mutex_);
  if (service_key_ != 0) return std::unexpected(service_key_);
  return {};
}

}  // namespace corvel
