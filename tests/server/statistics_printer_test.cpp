#include "server/statistics_printer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/gate.h"

namespace corvel {
namespace {

using namespace std::chrono_literals;

// Collects what the printer writes, from its thread.
struct Written {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> blocks;
  std::vector<std::thread::id> writers;

  StatisticsPrinter::Output output() {
    return [this](const std::string& text) {
      std::lock_guard lock(mutex);
      blocks.push_back(text);
      writers.push_back(std::this_thread::get_id());
      changed.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return blocks.size() >= n; });
  }
};

StatisticsSnapshot snapshot_with_ok(std::uint64_t ok) {
  StatisticsSnapshot snap;
  snap.keys = {"192.168.1.20"};
  snap.counters.ok = ok;
  return snap;
}

TEST(StatisticsPrinter, WritesTheSameBlockOffTheCallingThreadAndHandsBackEmptyFigures) {
  Written written;
  StatisticsPrinter printer(written.output());
  CycleFigures figures;

  // Before any frame was accepted or refused: nothing, and the samples stay.
  figures.record_cycle(100'000, 3);
  printer.print(StatisticsSnapshot{}, figures);
  EXPECT_EQ(figures.samples_ns.size(), 1u);

  figures.record_cycle(300'000, 1);
  CycleFigures expected_figures = figures;
  const std::string expected = format_statistics(snapshot_with_ok(7), expected_figures);
  printer.print(snapshot_with_ok(7), figures);
  EXPECT_TRUE(figures.samples_ns.empty());
  EXPECT_EQ(figures.drained_max, 0u);
  EXPECT_EQ(figures.drained_sum, 0u);

  ASSERT_TRUE(written.wait_for(1));
  EXPECT_EQ(written.blocks[0], expected);
  EXPECT_NE(written.writers[0], std::this_thread::get_id());

  // The storage handed back is reserved in full, so recording the next
  // blocks' samples allocates nothing; every block is written, in order.
  for (std::uint64_t k = 2; k <= 4; ++k) {
    EXPECT_GE(figures.samples_ns.capacity(), kMaxHandleSamples);
    figures.record_cycle(k * 1000, 1);
    ASSERT_TRUE(written.wait_for(k - 1));  // the previous block is out
    printer.print(snapshot_with_ok(k), figures);
  }
  ASSERT_TRUE(written.wait_for(4));
  for (std::uint64_t k = 2; k <= 4; ++k) {
    EXPECT_NE(written.blocks[k - 1].find("ok=" + std::to_string(k)), std::string::npos);
    EXPECT_NE(written.blocks[k - 1].find(fmt::format("p50={:.1f}us", static_cast<double>(k))), std::string::npos);
  }
}

// While the printer thread is still writing one block, the next one is
// written by the caller instead of being dropped.
TEST(StatisticsPrinter, WritesTheNextBlockOnTheCallingThreadWhileTheLastIsStillBeingWritten) {
  // The first block holds the printer's thread until the gate opens.
  test::Gate gate;
  Written written;
  const StatisticsPrinter::Output record = written.output();
  StatisticsPrinter printer([&](const std::string& text) {
    if (text.find("ok=1 ") != std::string::npos) gate.arrive_and_wait();
    record(text);
  });
  const test::Gate::OpenAtExit open_at_exit{gate};
  CycleFigures figures;
  figures.record_cycle(100'000, 1);
  printer.print(snapshot_with_ok(1), figures);
  ASSERT_TRUE(gate.wait_for_arrival(5s));

  figures.record_cycle(200'000, 2);
  CycleFigures expected_figures = figures;
  const std::string expected = format_statistics(snapshot_with_ok(2), expected_figures);
  printer.print(snapshot_with_ok(2), figures);
  EXPECT_TRUE(figures.samples_ns.empty());
  {
    std::lock_guard lock(written.mutex);
    ASSERT_EQ(written.blocks.size(), 1u) << "the busy printer's block was not written by the caller";
    EXPECT_EQ(written.blocks[0], expected);
    EXPECT_EQ(written.writers[0], std::this_thread::get_id());
  }
  gate.open();
  ASSERT_TRUE(written.wait_for(2));
  EXPECT_NE(written.blocks[1].find("ok=1 "), std::string::npos);
}

}  // namespace
}  // namespace corvel
