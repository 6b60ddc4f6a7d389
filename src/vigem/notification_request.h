// A pad's pending rumble request and the watcher that keeps one pending:
// each completion carries the motor strengths a game set, which go into the
// pad's RumbleCell, and a new request is issued at once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "platform/bus_io.h"
#include "vigem/bus_requests.h"
#include "vigem/rumble_cell.h"
#include "vigem/vigem_error.h"
#include "vigem/x360_target.h"

namespace corvel {

// Owned by its watcher thread; it stays in place (neither copied nor moved)
// because the driver writes into its buffer while a request is pending.
class NotificationRequest {
 public:
  // Takes ownership of the duplicate device handle and the event.
  NotificationRequest(BusIo& io, BusIoHandle device, BusIoHandle event, std::uint32_t serial);
  NotificationRequest(const NotificationRequest&) = delete;
  NotificationRequest& operator=(const NotificationRequest&) = delete;
  // Releases what release() has not released yet.
  ~NotificationRequest();

  std::uint32_t serial() const { return notification_serial(buffer_); }
  const NotificationBuffer& buffer() const { return buffer_; }

  // The watcher's last step: while the serial is not 0 a request may still be
  // pending, so it is cancelled and waited for; then the duplicate handle and
  // the event are closed. Runs once; later calls do nothing.
  void release();

 private:
  friend BusIoResult issue_notification_request(NotificationRequest& request);
  friend BusIoResult wait_notification(NotificationRequest& request);
  friend VigemError watch_notifications(NotificationRequest& request, RumbleCell cell);

  BusIo* io_;
  BusIoHandle overlapped_;  // with its own event
  NotificationBuffer buffer_;
  BusIoHandle device_;  // a duplicate of the bus device handle
  BusIoHandle event_;
  bool released_ = false;
};

// A request for the plugged target on a duplicate of the bus handle, with an
// event of its own; nothing is sent yet.
std::expected<std::unique_ptr<NotificationRequest>, VigemError> request_notification(
    const X360Target& target);

// Sends the notification request (the motor fields cleared), to complete when
// a game changes the motors. The request's serial must not be 0. An error is
// a failure at once, with nothing pending.
BusIoResult issue_notification_request(NotificationRequest& request);

// Waits until the issued request completes.
BusIoResult wait_notification(NotificationRequest& request);

// The body of a pad's watcher thread: keeps a request pending and stores each
// completion's strengths into the cell, until a request fails (after the
// unplug the driver aborts it). Then the request is released and the cell
// reference dropped. Gives the error it stopped with.
VigemError watch_notifications(NotificationRequest& request, RumbleCell cell);

}  // namespace corvel
