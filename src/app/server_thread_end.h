// How the "corvel-server" thread ended, and what the main thread does with
// that once no window could open: a process with neither a window nor a
// server has nothing left to do, and must not hold the single-instance
// guard.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "server/server_status.h"

namespace corvel {

// Set once by the server thread when it ends, with why it stopped.
class ServerThreadEnd {
 public:
  void set(std::string reason);
  std::optional<std::string> reason() const;
  // Waits until the thread has ended.
  std::string wait() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<std::string> reason_;
};

// After the window failed to open with window_error: says so on standard
// error and, while the server still runs, that it goes on without a window,
// then waits for the server thread to end. Returns what the user is shown
// then: the status's failure text (the "Cannot start:" message) when there
// is one, else why the thread stopped.
std::string wait_for_server_without_window(const std::string& window_error, const ServerThreadEnd& end,
                                           const ServerStatus& status);

}  // namespace corvel
