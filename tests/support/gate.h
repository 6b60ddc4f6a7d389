// A gate that holds a thread under test (a worker, a printer) at a chosen
// point until the test opens it, and tells the test when the thread has
// arrived there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace corvel::test {

class Gate {
 public:
  // On the held thread: notes the arrival and waits until the gate opens.
  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    arrived_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }

  // On the test's thread: whether a thread arrived within the time.
  bool wait_for_arrival(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return arrived_; });
  }

  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }

  // Opens the gate when it goes out of scope. Declared after the held
  // thread's owner, it runs before the owner's join, so a failed assertion
  // that returns early never leaves that join waiting for ever.
  struct OpenAtExit {
    Gate& gate;
    ~OpenAtExit() { gate.open(); }
  };

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool arrived_ = false;
  bool open_ = false;
};

}  // namespace corvel::test
