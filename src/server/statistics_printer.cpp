#include "server/statistics_printer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/thread.h"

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
  bool exited = false;
};

StatisticsPrinter::StatisticsPrinter(Output out) : shared_(std::make_shared<Shared>()), out_(std::move(out)) {
  auto started = spawn_thread("corvel-stats", 0, [shared = shared_, out = out_] {
    std::unique_lock lock(shared->mutex);
    for (;;) {
      if (!shared->changed.wait_for(lock, kStatisticsPoll, [&] { return shared->stop || shared->pending; })) continue;
      if (shared->stop) break;
      // The receive thread touches the block only while nothing is
      // pending, so it can be formatted without the lock.
      lock.unlock();
      const std::string text = format_statistics(shared->snap, shared->figures);
      shared->figures.samples_ns.clear();
      if (!text.empty()) out(text);
      lock.lock();
      shared->pending = false;
    }
    shared->exited = true;
    shared->changed.notify_all();
  });
  threaded_ = started.has_value();
}

StatisticsPrinter::~StatisticsPrinter() {
  if (!threaded_) return;
  std::unique_lock lock(shared_->mutex);
  shared_->stop = true;
  shared_->changed.notify_all();
  shared_->changed.wait(lock, [&] { return shared_->exited; });
}

void StatisticsPrinter::print(StatisticsSnapshot snap, CycleFigures& figures) {
  if (snap.counters.ok == 0 && snap.counters.rejected == 0) return;  // nothing yet; the figures keep accumulating
  if (threaded_) {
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
