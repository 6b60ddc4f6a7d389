#include "app/server_thread_end.h"

#include <fmt/format.h>

#include <utility>

#include "platform/console.h"

namespace corvel {

void ServerThreadEnd::set(std::string reason) {
  {
    std::lock_guard lock(mutex_);
    reason_ = std::move(reason);
  }
  changed_.notify_all();
}

std::optional<std::string> ServerThreadEnd::reason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

std::string ServerThreadEnd::wait() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return reason_.has_value(); });
  return *reason_;
}

std::string wait_for_server_without_window(const std::string& window_error, const ServerThreadEnd& end,
                                           const ServerStatus& status) {
  std::optional<std::string> stopped = end.reason();
  if (stopped) {
    console_err(fmt::format("{}\n", window_error));
  } else {
    console_err(fmt::format("{}\nContinuing without a window; the server is still running.\n", window_error));
    stopped = end.wait();
  }
  return status.failure().value_or(*stopped);
}

}  // namespace corvel
