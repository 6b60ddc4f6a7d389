/*
 * Checks how the server start deals with a driver that cannot be reached: when a repair is
 * offered, launched and followed by a second connection attempt. Each RepairTest sets the answers
 * in FakeServices and the failures in Connector, calls run, and then reads the recorded calls and
 * the captured console text. The last test goes through run_server in window mode instead, where
 * the failure has to arrive in the shared status.
 */
#include "app/bootstrap.h"

#include <gtest/gtest.h>

#include "fakes/emulated_bus.h"
#include "platform/console.h"

namespace corvel {
namespace {

// The process services a test answers: what was asked, and what it says.
struct FakeServices {
#ifdef _WIN32
  std::optional<std::string> exe = "C:\\Games\\Corvel\\corvelpc.exe";
#else
  std::optional<std::string> exe = "/opt/corvel/corvelpc";
#endif
  bool installer_present = true;
  bool answer_yes = true;
  bool launch_works = true;

  std::vector<std::string> questions;
  std::vector<std::pair<std::string, std::string>> launches;
  std::vector<std::uint32_t> waits;
  std::vector<std::string> checked_paths;

  // The callbacks hold a pointer to this object, so it must outlive the returned services. They
  // read the answers when called, and a test can change them between two runs.
  ProcessServices services() {
    ProcessServices s;
    s.info_box = [](const std::string&) {};
    s.ask_yes_no = [this](const std::string& text) {
      questions.push_back(text);
      return answer_yes;
    };
    s.run_elevated = [this](const std::string& file, const std::string& params) -> std::optional<ProcessHandle> {
      launches.emplace_back(file, params);
      if (!launch_works) return std::nullopt;
      // An arbitrary non-null value that is not used as a real handle here: wait_and_close below
      // ignores it and records only the time limit.
      return ProcessHandle{reinterpret_cast<void*>(0x1234)};
    };
    s.wait_and_close = [this](ProcessHandle, std::uint32_t ms) { waits.push_back(ms); };
    s.executable_path = [this] { return exe; };
    s.file_exists = [this](const std::string& path) {
      checked_paths.push_back(path);
      return installer_present;
    };
    return s;
  }
};

// Connection attempts that fail with the given texts in turn, then connect
// to an emulated bus.
struct Connector {
  EmulatedBus bus;
  std::vector<std::string> failures;
  int calls = 0;
  BusConnector fn() {
    return [this]() -> std::expected<VigemClient, std::string> {
      // The call number picks the failure: with two texts, calls 0 and 1 fail and call 2 reaches
      // the emulated bus. The count carries over from one run to the next unless a test resets it.
      const auto i = static_cast<std::size_t>(calls++);
      if (i < failures.size()) return std::unexpected(failures[i]);
      return connect_bus(bus);
    };
  }
};

struct RepairTest : ::testing::Test {
  ConsoleCapture capture;
  FakeServices fake;
  Connector connector;
  RepairTest() { install_console_capture(&capture); }
  // The destructor body runs before the members are destroyed, so the console lets go of the
  // capture while it still exists.
  ~RepairTest() override { install_console_capture(nullptr); }
  std::expected<VigemClient, std::string> run() { return connect_with_repair(connector.fn(), fake.services()); }
};

TEST_F(RepairTest, AConnectedDriverNeedsNoRepair) {
  EXPECT_TRUE(run().has_value());
  EXPECT_EQ(connector.calls, 1);
  EXPECT_TRUE(fake.questions.empty());
  EXPECT_EQ(capture.take_err(), "");
}

TEST_F(RepairTest, WithoutAnInstallerOnlyTheFirstFailureIsPrinted) {
  // The second text must not show up anywhere: without an installer there is no repair and
  // therefore no second attempt.
  connector.failures = {"text one", "text two"};
  fake.installer_present = false;
  const auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Cannot start:\n\ntext one\n\nIf the driver was just installed, restarting this PC usually finishes the job.");
  // The console gets the bare failure text, while the returned error wraps it in advice for the
  // user.
  EXPECT_EQ(capture.take_err(), "FATAL: text one\n");
  EXPECT_TRUE(fake.questions.empty());
  EXPECT_EQ(connector.calls, 1);
}

TEST_F(RepairTest, TheInstallerIsLookedUpBesideTheExecutable) {
  connector.failures = {"text one"};
  fake.answer_yes = false;
  (void)run();
#ifdef _WIN32
  // The folder and its separator are kept, and only the executable's file name gives way to the
  // installer's.
  EXPECT_EQ(fake.checked_paths, std::vector<std::string>{"C:\\Games\\Corvel\\ViGEmBus_1.22.0_x64_x86_arm64.exe"});
#else
  EXPECT_EQ(fake.checked_paths, std::vector<std::string>{"/opt/corvel/ViGEmBus_1.22.0_x64_x86_arm64.exe"});
#endif
  fake.exe = std::nullopt;  // the system cannot say where the executable is: no repair offered
  fake.checked_paths.clear();
  fake.questions.clear();
  // The single failure was used up by the first run; without the reset this run would connect and
  // never reach the question of a repair.
  connector.calls = 0;
  (void)run();
  EXPECT_TRUE(fake.checked_paths.empty());
  EXPECT_TRUE(fake.questions.empty());
}

TEST_F(RepairTest, DecliningOrARefusedElevationGivesUp) {
  connector.failures = {"text one", "text two", "text three"};
  fake.answer_yes = false;
  auto r = run();
  ASSERT_FALSE(r);
  ASSERT_EQ(fake.questions.size(), 1u);
  EXPECT_EQ(fake.questions[0],
            "The controller driver needs to be installed or repaired before Corvel Server can create a virtual "
            "gamepad.\n\nFix this now? Windows will ask for permission.");
  EXPECT_TRUE(fake.launches.empty());

  fake.answer_yes = true;
  fake.launch_works = false;
  // The connector is at call 1 now, so this run fails with "text two". A retry after the refused
  // launch would take "text three" and raise the count to 3.
  r = run();
  ASSERT_FALSE(r);
  ASSERT_EQ(fake.launches.size(), 1u);
  EXPECT_EQ(fake.launches[0].second, "/qn /norestart");
  // The refused launch gave no process handle, so there is nothing to wait for.
  EXPECT_TRUE(fake.waits.empty());
  EXPECT_EQ(connector.calls, 2);  // no second attempt without a repair
  EXPECT_EQ(capture.take_err().find("FATAL after repair attempt"), std::string::npos);
}

TEST_F(RepairTest, ARepairThatDidNotHelpShowsTheSecondText) {
  connector.failures = {"text one", "text two"};
  const auto r = run();
  ASSERT_FALSE(r);
  // The one launched installer is given 300,000 ms, which is five minutes.
  EXPECT_EQ(fake.waits, std::vector<std::uint32_t>{300'000});
  EXPECT_EQ(capture.take_err(), "FATAL: text one\nFATAL after repair attempt: text two\n");
  // The returned error carries the failure of the second attempt, while the console has shown both
  // in order.
  EXPECT_NE(r.error().find("\n\ntext two\n\n"), std::string::npos);
}

TEST_F(RepairTest, ASuccessfulRepairConnects) {
  connector.failures = {"text one"};
  EXPECT_TRUE(run().has_value());
  // The first attempt uses up the only failure, so the one after the repair reaches the emulated
  // bus.
  EXPECT_EQ(connector.calls, 2);
  EXPECT_EQ(capture.take_err(), "FATAL: text one\n");
}

TEST_F(RepairTest, WindowModeKeepsTheFailureForTheWindowAndStops) {
  connector.failures = {"text one"};
  fake.installer_present = false;
  ServerLaunch launch;
  // Port 0 lets the system pick a free port, so the test does not depend on a fixed one.
  auto socket = UdpSocket::bind_udp(0);
  ASSERT_TRUE(socket);
  launch.socket = std::move(*socket);
  launch.options.show_window = true;
  launch.status = std::make_shared<ServerStatus>();
  // Keeps a reference of its own, because launch is moved into run_server and its status can't be
  // read from there afterwards.
  auto status = launch.status;
  const ServerStopped stopped = run_server(std::move(launch), connector.fn(), fake.services());
  EXPECT_EQ(stopped.text, "ViGEmBus failed to connect");
  ASSERT_TRUE(status->failure());
  EXPECT_TRUE(status->failure()->starts_with("Cannot start:\n\ntext one\n\n"));
  EXPECT_FALSE(status->running.load());
}

}  // namespace
}  // namespace corvel
