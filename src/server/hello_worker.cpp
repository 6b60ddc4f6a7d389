#include "server/hello_worker.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/thread.h"

namespace corvel {

namespace {

struct PendingHello {
  std::vector<std::uint8_t> bytes;
  SocketAddress source;
  std::optional<ArrivalInfo> arrival;
  std::optional<Instant> established_at_arrival;
};

}  // namespace

struct HelloWorker::Shared {
  Secret<32> psk;
  SecretSource draw_secret;
  Answered answered;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<PendingHello> queue;
  bool stop = false;
};

HelloWorker::HelloWorker(std::span<const std::uint8_t, 32> psk, SecretSource draw_secret, Answered answered)
    : shared_(std::make_shared<Shared>()) {
  shared_->psk = Secret<32>(psk);
  shared_->draw_secret = std::move(draw_secret);
  shared_->answered = std::move(answered);
  auto started = spawn_joinable_thread("vyr-hello", 0, [shared = shared_] {
    std::unique_lock lock(shared->mutex);
    for (;;) {
      shared->changed.wait(lock, [&] { return shared->stop || !shared->queue.empty(); });
      if (shared->stop) break;
      PendingHello hello = std::move(shared->queue.front());
      shared->queue.pop_front();
      lock.unlock();
      AnsweredHello answer =
          answer_hello(shared->psk.span(), hello.bytes, hello.source, hello.arrival, shared->draw_secret);
      answer.established_at_arrival = hello.established_at_arrival;
      shared->answered(std::move(answer));
      lock.lock();
    }
  });
  if (started) thread_ = std::move(*started);
}

HelloWorker::~HelloWorker() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->changed.notify_all();
  thread_.join();
}

bool HelloWorker::submit(std::span<const std::uint8_t> hello, const SocketAddress& source,
                         const std::optional<ArrivalInfo>& arrival, std::optional<Instant> established_at_arrival) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->queue.size() >= kMaxPendingHellos) return false;
  shared_->queue.push_back(PendingHello{{hello.begin(), hello.end()}, source, arrival, established_at_arrival});
  shared_->changed.notify_all();
  return true;
}

}  // namespace corvel
