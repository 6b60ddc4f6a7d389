#include "util/undo_stack.h"

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <vector>

namespace corvel {
namespace {

// A set-up of four steps of which the one numbered fail_at fails (0: none).
std::expected<void, std::string> set_up(int fail_at, std::vector<std::string>& log) {
  UndoStack undo;
  for (int step = 1; step <= 4; ++step) {
    if (step == fail_at) return std::unexpected("step " + std::to_string(step) + " failed");
    log.push_back("do " + std::to_string(step));
    undo.push([&log, step] { log.push_back("undo " + std::to_string(step)); });
  }
  log.push_back("run");
  return {};
}

TEST(UndoStack, AFailedSetUpTakesBackWhatWasDoneInReverseOrderAndAClosedOneAllOfIt) {
  const struct {
    int fail_at;
    std::vector<std::string> log;
  } cases[] = {
      {1, {}},
      {3, {"do 1", "do 2", "undo 2", "undo 1"}},
      {0, {"do 1", "do 2", "do 3", "do 4", "run", "undo 4", "undo 3", "undo 2", "undo 1"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> log;
    EXPECT_EQ(set_up(c.fail_at, log).has_value(), c.fail_at == 0);
    EXPECT_EQ(log, c.log) << c.fail_at;
  }
}

TEST(UndoStack, UnwindingRunsEachUndoOnce) {
  int runs = 0;
  UndoStack undo;
  undo.push([&] { ++runs; });
  undo.push(nullptr);
  undo.unwind();
  undo.unwind();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(undo.size(), 0u);
}

}  // namespace
}  // namespace corvel
