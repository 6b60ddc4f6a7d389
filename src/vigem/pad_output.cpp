/*
 * Manages the virtual pads held in numbered slots: plugging in, sending reports, and unplugging. A
 * pad enters its slot only once it is plugged and ready, and a watcher thread then feeds its
 * rumble cell on the side. The other calls do nothing on an empty or out-of-range slot. Driver
 * failures go to the console or are ignored, and only plug_in_pad reports success to its caller.
 */
#include "vigem/pad_output.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "platform/console.h"
#include "platform/thread.h"
#include "vigem/notification_request.h"
#include "vigem/xusb_report.h"

namespace corvel {

namespace {

X360Target* target_in(PadSlots& pads, std::size_t slot) {
  // The range test must come first, as it guards the indexing.
  if (slot >= pads.size() || !pads[slot]) return nullptr;
  return &pads[slot]->target;
}

void start_watcher(std::unique_ptr<NotificationRequest> request, const RumbleCell& rumble) {
  // A shared_ptr keeps the lambda copyable, which a unique_ptr capture would not. The request
  // itself stays at its address, as the driver needs while it writes into the buffer.
  std::shared_ptr<NotificationRequest> owned = std::move(request);
  spawn_thread_or_die(
      "", 0,
      [owned, cell = rumble]() mutable {
        (void)watch_notifications(*owned, std::move(cell));
      },
      "failed to spawn thread");
}

}  // namespace

bool plug_in_pad(PadSlots& pads, const BusHandle& bus, std::size_t slot) {
  if (slot >= pads.size()) return false;
  auto target = X360Target::create(bus);
  if (!target) {
    console_err(fmt::format("ViGEm: plugin() failed for slot {}: {}\n", slot, target.error().text()));
    return false;
  }
  if (auto plugged = plugin(*target); !plugged) {
    console_err(fmt::format("ViGEm: plugin() failed for slot {}: {}\n", slot, plugged.error().text()));
    return false;
  }
  if (auto ready = wait_ready(*target); !ready) {
    console_err(fmt::format("ViGEm: wait_ready() failed for slot {}: {}\n", slot, ready.error().text()));
    return false;
  }
  RumbleCell rumble;
  // Comes after plugging, since request_notification refuses serial 0. A failure costs only the
  // rumble: the pad is still stored and the call succeeds.
  if (auto request = request_notification(*target)) {
    start_watcher(std::move(*request), rumble);
  } else {
    console_err(fmt::format("ViGEm: rumble notifications unavailable on slot {}: {}\n", slot,
                            request.error().text()));
  }
  // The early returns above never get here, so a failed attempt leaves the slot as it was.
  pads[slot].emplace(PadSlot{std::move(*target), std::move(rumble)});
  return true;
}

void submit_pad_report(PadSlots& pads, std::size_t slot, const InputFrame& frame) {
  X360Target* target = target_in(pads, slot);
  if (target == nullptr) return;
  if (auto sent = update(*target, xusb_report_of(frame.pad_state())); !sent) {
    console_err(fmt::format("ViGEm: update() failed on slot {}: {}\n", slot, sent.error().text()));
  }
}

void unplug_pad(PadSlots& pads, std::size_t slot) {
  if (target_in(pads, slot) == nullptr) return;
  PadSlot pad = std::move(*pads[slot]);
  // Moving the pad out does not empty the slot. Clearing it before the driver calls means the slot
  // is free even if the unplug fails.
  pads[slot].reset();
  (void)update(pad.target, XusbReport{});
  if (auto unplugged = unplug(pad.target); !unplugged) {
    console_err(fmt::format("ViGEm: unplug() failed on slot {}: {}\n", slot, unplugged.error().text()));
  }
  // Dropping the pad unplugs it once more if that failed, closes its event,
  // releases its bus reference and this reference to its rumble cell.
}

void submit_neutral_report(PadSlots& pads, std::size_t slot) {
  X360Target* target = target_in(pads, slot);
  // Serial 0 marks a target that is not plugged in, so there is no pad to send to.
  if (target == nullptr || target->serial() == 0) return;
  (void)update(*target, XusbReport{});
}

}  // namespace corvel
