#include "platform/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace corvel {
namespace {

std::string unique_name(const std::string& tag) {
#ifdef _WIN32
  const auto pid = static_cast<unsigned long>(GetCurrentProcessId());
#else
  const auto pid = static_cast<unsigned long>(getpid());
#endif
  return "CorvelTest" + tag + std::to_string(pid);
}

// On Linux the lock files go to XDG_RUNTIME_DIR: a folder of the test's own.
class SingleInstance : public testing::Test {
 protected:
  test::TempDir runtime_{"corvel-runtime"};
  test::ScopedEnv env_{"XDG_RUNTIME_DIR", runtime_.str()};
};

TEST_F(SingleInstance, SecondAcquireOfTheSameNameIsRefused) {
  const std::string name = unique_name("Guard");
  const SingleInstanceResult first = acquire_single_instance(name);
  ASSERT_EQ(first.status, SingleInstanceStatus::Acquired) << first.error_code;
  for (int i = 0; i < 2; ++i) {
    const SingleInstanceResult again = acquire_single_instance(name);
    EXPECT_EQ(again.status, SingleInstanceStatus::AlreadyRunning) << to_string(again.status);
  }
  // Another name is independent.
  EXPECT_EQ(acquire_single_instance(unique_name("Other")).status, SingleInstanceStatus::Acquired);
}

#ifndef _WIN32
// The guard belongs to the process: another process is refused while it
// lives, and the system frees it when the holder dies.
TEST_F(SingleInstance, HeldAcrossProcessesAndFreedWhenTheHolderDies) {
  const std::string held = unique_name("Held");
  ASSERT_EQ(acquire_single_instance(held).status, SingleInstanceStatus::Acquired);
  const std::string freed = unique_name("Freed");

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool refused = acquire_single_instance(held).status == SingleInstanceStatus::AlreadyRunning;
    const bool got = acquire_single_instance(freed).status == SingleInstanceStatus::Acquired;
    _exit(refused && got ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(acquire_single_instance(freed).status, SingleInstanceStatus::Acquired);
}
#endif

TEST(ExecutablePath, NamesThisTestBinary) {
  const auto path = executable_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(file_exists(*path)) << *path;
  const std::u8string stem = std::filesystem::path(std::u8string(path->begin(), path->end())).stem().u8string();
  EXPECT_EQ(std::string(stem.begin(), stem.end()), "platform_tests") << *path;
}

#ifndef _WIN32
// Linux has no message boxes and no elevation: the stand-ins answer at once.
TEST(ProcessServices, LinuxStandInsDoNothing) {
  info_box("text");
  EXPECT_FALSE(ask_yes_no("question"));
  EXPECT_EQ(run_elevated("/bin/true", ""), std::nullopt);
  EXPECT_FALSE(opt_out_of_power_throttling());
}
#endif

TEST(ExitProcess, EndsWithTheCode) {
  EXPECT_EXIT(exit_process(7), testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace corvel
