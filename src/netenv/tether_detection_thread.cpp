#include "netenv/tether_detection_thread.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/thread.h"

namespace corvel {

struct TetherDetectionThread::Shared {
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> latest;
  std::atomic<std::uint64_t> detections{0};
  bool stop = false;
};

TetherDetectionThread::TetherDetectionThread(Detect detect, std::vector<std::string> initial,
                                             std::chrono::milliseconds interval)
    : shared_(std::make_shared<Shared>()), detect_(std::move(detect)) {
  shared_->latest = std::move(initial);
  auto started = spawn_joinable_thread("tether-detect", 0, [shared = shared_, detect = detect_, interval] {
    std::unique_lock lock(shared->mutex);
    for (;;) {
      if (shared->changed.wait_for(lock, interval, [&] { return shared->stop; })) break;
      lock.unlock();
      std::vector<std::string> list = detect();
      lock.lock();
      shared->latest = std::move(list);
      shared->detections.fetch_add(1, std::memory_order_release);
    }
  });
  if (started) thread_ = std::move(*started);
}

TetherDetectionThread::~TetherDetectionThread() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->changed.notify_all();
  thread_.join();
}

std::vector<std::string> TetherDetectionThread::latest() const {
  if (!thread_.joinable()) return detect_();
  std::lock_guard lock(shared_->mutex);
  return shared_->latest;
}

}  // namespace corvel

namespace corvel {

std::uint64_t TetherDetectionThread::detections() const {
  return shared_->detections.load(std::memory_order_acquire);
}

}  // namespace corvel
