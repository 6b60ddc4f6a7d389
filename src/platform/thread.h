// Named threads with a chosen stack size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "platform/error.h"

namespace corvel {

// Starts a detached thread running body. The name is given to the system
// where it supports thread names (empty: unnamed); stack_size 0 takes the
// default.
std::expected<void, OsError> spawn_thread(const std::string& name, std::size_t stack_size,
                                          std::function<void()> body);

// Keeps the signal that the end of a child process raises (SIGCHLD) away
// from the calling thread and from every thread it starts afterwards, so
// that their waits are not interrupted by it; the signal goes to a thread
// that has not blocked it (or stays pending). Exit statuses are still
// collected, and child processes start with no signal blocked. Nothing on
// Windows, which has no such signal.
void block_child_exit_signal();

// Spawns or ends the process: prints "{what}: {error}" on standard error and
// exits at once when the thread cannot be started.
void spawn_thread_or_die(const std::string& name, std::size_t stack_size, std::function<void()> body,
                         const char* what);

}  // namespace corvel

namespace corvel {

// A thread that its starter waits for. join() must be called before the
// object goes (the destructor joins when it was not).
class JoinableThread {
 public:
  JoinableThread() = default;
  ~JoinableThread();
  JoinableThread(JoinableThread&& other) noexcept;
  JoinableThread& operator=(JoinableThread&& other) noexcept;
  JoinableThread(const JoinableThread&) = delete;
  JoinableThread& operator=(const JoinableThread&) = delete;

  bool joinable() const { return native_ != 0; }
  // Waits until the thread's body has returned.
  void join();

 private:
  friend std::expected<JoinableThread, OsError> spawn_joinable_thread(const std::string&, std::size_t,
                                                                      std::function<void()>);
  explicit JoinableThread(std::uintptr_t native) : native_(native) {}
  std::uintptr_t native_ = 0;  // pthread_t or thread HANDLE
};

// Starts a thread like spawn_thread, which the caller joins.
std::expected<JoinableThread, OsError> spawn_joinable_thread(const std::string& name, std::size_t stack_size,
                                                             std::function<void()> body);

}  // namespace corvel
