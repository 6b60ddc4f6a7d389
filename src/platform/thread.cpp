/*
 * Ends the process when a needed thread cannot start, and keeps the ownership rules of
 * JoinableThread. A native_ of 0 means nothing to join, so a moved-from object's destructor has no
 * thread to wait for.
 */
#include "platform/thread.h"

#include <cstdlib>

#include "platform/console.h"

namespace corvel {

void spawn_thread_or_die(const std::string& name, std::size_t stack_size, std::function<void()> body,
                         const char* what) {
  auto started = spawn_thread(name, stack_size, std::move(body));
  if (!started) {
    console_err(std::string(what) + ": " + started.error().text() + "\n");
    std::_Exit(1);
  }
}

}  // namespace corvel

namespace corvel {

JoinableThread::~JoinableThread() { join(); }

JoinableThread::JoinableThread(JoinableThread&& other) noexcept : native_(other.native_) { other.native_ = 0; }

JoinableThread& JoinableThread::operator=(JoinableThread&& other) noexcept {
  if (this != &other) {
    // The thread held so far must end before its handle is overwritten.
    join();
    native_ = other.native_;
    other.native_ = 0;
  }
  return *this;
}

}  // namespace corvel
