#include "vigem/notification_request.h"

namespace corvel {

NotificationRequest::NotificationRequest(BusIo& io, BusIoHandle device, BusIoHandle event,
                                         std::uint32_t serial)
    : io_(&io),
      overlapped_(io.create_overlapped(event)),
      buffer_(notification_input(serial)),
      device_(device),
      event_(event) {}

NotificationRequest::~NotificationRequest() { release(); }

void NotificationRequest::release() {
  if (released_) return;
  released_ = true;
  if (serial() != 0 && io_->cancel_io(device_, overlapped_)) (void)io_->wait_io(device_, overlapped_);
  io_->destroy_overlapped(overlapped_);
  io_->close_handle(device_);
  io_->close_handle(event_);
}

std::expected<std::unique_ptr<NotificationRequest>, VigemError> request_notification(
    const X360Target& target) {
  if (target.serial() == 0) return std::unexpected(VigemError::of(VigemErrorKind::NotPluggedIn));
  BusIo& io = target.bus().io();
  auto device = io.duplicate_handle(target.bus().device());
  if (!device) return std::unexpected(VigemError::win(device.error()));
  auto event = io.create_event();
  if (!event) {
    io.close_handle(*device);
    return std::unexpected(VigemError::win(event.error()));
  }
  return std::make_unique<NotificationRequest>(io, *device, *event, target.serial());
}

BusIoResult issue_notification_request(NotificationRequest& request) {
  NotificationBuffer& b = request.buffer_;
  // Only the size and serial are meaningful on the way in; the rest still
  // holds the previous completion's answer.
  b[8] = b[9] = b[10] = b[11] = 0;
  return request.io_->issue_io_control(request.device_, bus_ioctl::notification, b, b,
                                       request.overlapped_);
}

BusIoResult wait_notification(NotificationRequest& request) {
  return request.io_->wait_io(request.device_, request.overlapped_);
}

VigemError watch_notifications(NotificationRequest& request, RumbleCell cell) {
  VigemError stop = VigemError::of(VigemErrorKind::NotPluggedIn);
  while (request.serial() != 0) {
    // A failure at once means nothing is pending: it ends the watch like a
    // failed completion, so the loop never spins without waiting.
    auto outcome = issue_notification_request(request);
    if (outcome) {
      outcome = wait_notification(request);
      // Still in progress: the driver holds the buffer, so wait again rather
      // than issue a second request on it.
      while (!outcome && outcome.error() == win32_error::io_incomplete) {
        outcome = wait_notification(request);
      }
    }
    if (outcome) {
      cell.store(notification_large_motor(request.buffer_), notification_small_motor(request.buffer_));
      continue;
    }
    if (outcome.error() == win32_error::operation_aborted) {
      set_notification_serial(request.buffer_, 0);
      stop = VigemError::of(VigemErrorKind::OperationAborted);
    } else {
      stop = VigemError::win(outcome.error());
    }
    break;
  }
  request.release();
  return stop;
}

}  // namespace corvel
