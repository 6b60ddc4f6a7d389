#include "server/statistics_printer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>


namespace corvel {

namespace {

// The printer looks for a block this often rather than being woken: waking
// another thread costs the waker tens of microseconds on some machines, and
// the waker here is the receive thread.
constexpr auto kStatisticsPoll = std::chrono::milliseconds(100);

}  // namespace

struct StatisticsPrinter::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  // The block waiting to be written, or being written while busy.
  StatisticsSnapshot snap;
  CycleFigures figures;
  bool pending = false;
  bool stop = false;
};

StatisticsPrinter::StatisticsPrinter(Output out) : shared_(std::make_shared<Shared>()), out_(std::move(out)) {
  auto started = spawn_joinable_thread("corvel-stats", 0, [shared = shared_, out = out_] {
    std::unique_lock lock(shared->mutex);
    for (;;) {
      if (!shared->changed.wait_for(lock, kStatisticsPoll, [&] { return shared->stop || shared->pending; })) continue;
      if (shared->stop) break;
      // The receive thread touches the block only while nothing is
      // pending, so it can be formatted without the lock.
      lock.unlock();
      out(format_statistics(shared->snap, shared->figures));
      lock.lock();
      shared->pending = false;
    }
  });
  if (started) thread_ = std::move(*started);
}

StatisticsPrinter::~StatisticsPrinter() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->changed.notify_all();
  thread_.join();
}

void StatisticsPrinter::print(StatisticsSnapshot snap, CycleFigures& figures) {
  if (!statistics_due(snap)) return;  // nothing yet; the figures keep accumulating
  if (thread_.joinable()) {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->pending) {
      shared_->snap = std::move(snap);
      std::swap(shared_->figures.samples_ns, figures.samples_ns);  // the spare storage comes back empty
      shared_->figures.drained_max = std::exchange(figures.drained_max, 0);
      shared_->figures.drained_sum = std::exchange(figures.drained_sum, 0);
      shared_->pending = true;
      return;
    }
  }
  const std::string text = format_statistics(snap, figures);
  if (!text.empty()) out_(text);
}

}  // namespace corvel
