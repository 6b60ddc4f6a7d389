// Child processes with captured outputs, against a small program of the
// tests: arguments arrive one by one whatever they hold, both pipes are
// drained at once, standard input is empty, a missing program is an error.
#include <gtest/gtest.h>

#include "platform/child_process.h"

namespace corvel {
namespace {

TEST(RunChild, PassesEveryArgumentAsOne) {
  const std::vector<std::string> args{"plain", "with space", "quo\"te", "back\\slash\\", "tail\\\"", "", "a b\\\\ \" c"};
  std::vector<std::string> call{"--echo-args"};
  call.insert(call.end(), args.begin(), args.end());
  auto r = run_child(ADB_STANDIN_PATH, call);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  std::string expected;
  for (const auto& a : args) expected += "<" + a + ">\n";
  EXPECT_EQ(r->out, expected);
  EXPECT_EQ(r->exit_code, 0);
}

TEST(RunChild, DrainsBothOutputsAtOnceAndGivesTheExitCode) {
  auto r = run_child(ADB_STANDIN_PATH, {"--flood", "1048576"});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, std::string(1048576, 'o'));
  EXPECT_EQ(r->err, std::string(1048576, 'e'));

  auto in = run_child(ADB_STANDIN_PATH, {"--count-stdin"});
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->out, "0\n");
}

TEST(RunChild, FailsForAMissingProgram) {
  EXPECT_FALSE(run_child("corvel-no-such-program-anywhere", {"version"}).has_value());
  EXPECT_FALSE(run_child(std::string(ADB_STANDIN_PATH) + ".missing", {}).has_value());
}

}  // namespace
}  // namespace corvel
