// Prints the statistics block on a thread of its own. Sorting several
// thousand handle-time samples and formatting the block takes about half a
// millisecond, which a frame arriving meanwhile would otherwise wait for on
// the receive thread. The receive thread hands over the block's copy and its
// samples (their storage is swapped, so nothing is allocated or copied
// there) and goes on at once, without waking the printer: it looks for a
// block every 100 ms, so the lines follow their moment by at most that.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/thread.h"
#include "server/statistics.h"

namespace corvel {

class StatisticsPrinter {
 public:
  using Output = std::function<void(const std::string&)>;

  // Starts the "corvel-stats" thread; when it cannot start, blocks are
  // formatted and written on the calling thread.
  explicit StatisticsPrinter(Output out);
  // Ends the thread after the block it is writing, if any.
  ~StatisticsPrinter();
  StatisticsPrinter(const StatisticsPrinter&) = delete;
  StatisticsPrinter& operator=(const StatisticsPrinter&) = delete;

  // Has the block of snap and figures written, as format_statistics gives it:
  // nothing (and the figures kept) before any frame was accepted or
  // refused; otherwise the figures are taken and left empty. When the
  // previous block is still being written this one is written here.
  void print(StatisticsSnapshot snap, CycleFigures& figures);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  Output out_;
  JoinableThread thread_;
};

}  // namespace corvel
