// The worker-message drain, the update state machine and the worker starts.
#include <gtest/gtest.h>

#include <algorithm>

#include "ui/frame.h"
#include "window/window_fixture.h"

namespace corvel::test {
namespace {

using namespace std::chrono_literals;

// A check that succeeded: error stays unset. The url and checksum are fixed so that the download
// test can recognise them at the worker.
UpdateInfo checked(std::string latest, bool newer) {
  UpdateInfo info;
  info.latest = std::move(latest);
  info.url = "https://example.test/setup.exe";
  info.sha256 = "ab";
  info.newer = newer;
  return info;
}

// The message text differs from every expected status, which shows that the window words its
// status from the kind alone.
UpdateInfo failed(UpdateErrorKind kind) {
  UpdateInfo info;
  info.error = std::make_pair(kind, std::string("connect: refused (the check's own message)"));
  return info;
}

TEST(WindowFrame, CreationLeavesTheFirstCheckRunning) {
  WindowFixture f;
  EXPECT_EQ(f.app->update_state, UpdateState::Checking);
  EXPECT_EQ(f.app->update_status, "Checking for updates…");
  // The check runs on a worker, so its count has to be waited for, while the state and text above
  // are already set when creation returns.
  EXPECT_TRUE(f.calls->wait([](WorkerCalls& c) { return c.checks == 1; }));
  ASSERT_EQ(f.context.uploads.size(), 1u);
  EXPECT_TRUE(f.app->qr_texture.has_value());
}

TEST(WindowFrame, UpdateCheckedSetsStateAndTextWhateverTheStateWas) {
  struct Case {
    UpdateInfo info;
    UpdateState state;
    const char* status;
  };
  const Case cases[] = {
      {checked("2.1.5", false), UpdateState::UpToDate, "Up to date (v2.1.5)"},
      {checked("2.2", true), UpdateState::UpdateAvailable, "Version 2.2 is available"},
      {failed(UpdateErrorKind::Offline), UpdateState::Failed, "Couldn't reach the update server"},
      {failed(UpdateErrorKind::Server), UpdateState::Failed, "The update server returned an error"},
      {failed(UpdateErrorKind::Timeout), UpdateState::Failed, "The update server timed out"},
      {failed(UpdateErrorKind::Parse), UpdateState::Failed, "The update server sent an unreadable reply"},
  };
  WindowFixture f;
  // Two of these states have work in progress and one is settled; a result must land the same way
  // in each.
  for (const UpdateState from : {UpdateState::Checking, UpdateState::Downloading, UpdateState::UpToDate}) {
    for (const Case& c : cases) {
      f.app->update_state = from;
      // Seeded with a version no case uses, so a result that failed to replace it would show up in
      // the comparison below.
      f.app->last_update = checked("9.9", true);
      apply_worker_msg(*f.app, UpdateChecked{c.info});
      EXPECT_EQ(f.app->update_state, c.state) << c.status;
      EXPECT_EQ(f.app->update_status, c.status);
      // A failed check replaces the previous result too.
      EXPECT_EQ(f.app->last_update, c.info);
    }
  }
}

TEST(WindowFrame, ProgressKeepsTheStateAndSeveralMessagesApplyInOneFrameInOrder) {
  WindowFixture f;
  f.app->update_state = UpdateState::Downloading;
  // A total of 0 means the size is not known yet. Both messages wait in the queue until the frame
  // drains them, so the later one decides: 131072 of 200000.
  f.app->worker_tx.send(DownloadProgress{65536, 0});
  f.app->worker_tx.send(DownloadProgress{131072, 200000});
  f.frame();
  EXPECT_EQ(f.app->update_state, UpdateState::Downloading);
  EXPECT_EQ(f.app->download_done, 131072u);
  EXPECT_EQ(f.app->download_total, 200000u);

  f.app->worker_tx.send(DownloadProgress{150000, 200000});
  f.app->worker_tx.send(DownloadProgress{200000, 200000});
  // Queued behind the last progress message, so the counters reach 200000 before the failure is
  // applied. The failure leaves them there and shows its own text unchanged.
  f.app->worker_tx.send(DownloadDone{std::unexpected(std::string("The installer's checksum does not match."))});
  f.frame();
  EXPECT_EQ(f.app->update_state, UpdateState::Failed);
  EXPECT_EQ(f.app->update_status, "The installer's checksum does not match.");
  EXPECT_EQ(f.app->download_done, 200000u);
  // An empty queue proves that one frame took all three messages, not one per frame.
  EXPECT_FALSE(f.app->worker_rx.try_recv().has_value());
}

TEST(WindowFrame, EveryFrameAsksForARepaintAfterHalfASecond) {
  WindowFixture f;
  f.frame();
  f.frame();
  // The first frame also asks for another at once: the panel's height was
  // measured for the first time.
  EXPECT_EQ(std::count(f.context.repaint_delays.begin(), f.context.repaint_delays.end(), 500ms), 2);
  f.context.repaint_delays.clear();
  f.frame();
  EXPECT_EQ(f.context.repaint_delays, std::vector<std::chrono::nanoseconds>{500ms});
}

// Code 5 is the refused elevation and gets its own text; other codes are shown as numbers.
// ShellExecuteW reports success with values above 32, which makes 32 the highest failure.
TEST(WindowFrame, InstallerLaunchTexts) {
  EXPECT_EQ(installer_launch_failure_text(5), "Update cancelled — administrator approval is required.");
  EXPECT_EQ(installer_launch_failure_text(2), "Couldn't start the installer (code 2).");
  EXPECT_EQ(installer_launch_failure_text(0), "Couldn't start the installer (code 0).");
  EXPECT_EQ(installer_launch_failure_text(32), "Couldn't start the installer (code 32).");
}

TEST(WindowFrame, AnInstallerThatCannotStartLeavesTheWindowFailedWithItsText) {
  WindowFixture f;
  f.app->update_state = UpdateState::Downloading;
  bool restored = false;
  // Stands in for the exit hook and only records a call. The window stays open after a failed
  // launch, so the hook must not have run.
  f.app->services.restore_wifi_settings_at_exit = [&] { restored = true; };
  apply_worker_msg(*f.app, DownloadDone{std::string("Z:\\no\\such\\folder\\corvel-setup.exe")});
  EXPECT_EQ(f.app->update_state, UpdateState::Failed);
#ifdef _WIN32
  // ShellExecuteW: the file is not there.
  EXPECT_EQ(f.app->update_status, "Couldn't start the installer (code 2).");
#else
  EXPECT_EQ(f.app->update_status, "Couldn't start the installer: this system cannot run a Windows installer.");
#endif
  EXPECT_FALSE(restored);
}

TEST(WindowFrame, FeedbackDoneEndsTheSendWithThanksOrTheErrorText) {
  WindowFixture f;
  f.app->feedback = {true, "me@example.com", "It works well, thanks.", "Sending…", false, true, "It works well, thanks.", std::nullopt};
  apply_worker_msg(*f.app, FeedbackDone{std::unexpected(std::string("No internet connection"))});
  EXPECT_FALSE(f.app->feedback.sending);
  EXPECT_FALSE(f.app->feedback.ok);
  EXPECT_EQ(f.app->feedback.status, "No internet connection");
  EXPECT_TRUE(f.app->feedback.open);
  EXPECT_EQ(f.app->feedback.email, "me@example.com");

  f.app->feedback.sending = true;
  apply_worker_msg(*f.app, FeedbackDone{});
  EXPECT_FALSE(f.app->feedback.sending);
  EXPECT_TRUE(f.app->feedback.ok);
  EXPECT_EQ(f.app->feedback.status, "Thanks! Your feedback was sent.");

  // Closed after the thanks were shown: the fields empty, the text stays
  // until "Feedback" opens the dialog again.
  settle_feedback_after_close(f.app->feedback);
  EXPECT_TRUE(f.app->feedback.email.empty());
  EXPECT_TRUE(f.app->feedback.message.empty());
  EXPECT_FALSE(f.app->feedback.ok);
  EXPECT_EQ(f.app->feedback.status, "Thanks! Your feedback was sent.");
}

TEST(WindowFrame, UpdateCheckStartsOnlyOutsideCheckingAndDownloading) {
  WindowFixture f;
  // Creation already started one check. Waiting for it fixes the baseline at 1, so later counts
  // come only from the loop.
  ASSERT_TRUE(f.calls->wait([](WorkerCalls& c) { return c.checks == 1; }));
  const struct {
    UpdateState from;
    bool starts;
  } cases[] = {{UpdateState::Idle, true},       {UpdateState::UpToDate, true},     {UpdateState::UpdateAvailable, true},
               {UpdateState::Failed, true},     {UpdateState::Checking, false},    {UpdateState::Downloading, false}};
  int expected = 1;
  for (const auto& c : cases) {
    f.app->update_state = c.from;
    // A marker text: a refused start must leave both the state and this text untouched.
    f.app->update_status = "before";
    start_update_check(*f.app, [] {});
    if (c.starts) {
      ++expected;
      EXPECT_EQ(f.app->update_state, UpdateState::Checking);
      EXPECT_EQ(f.app->update_status, "Checking for updates…");
    } else {
      EXPECT_EQ(f.app->update_state, c.from);
      EXPECT_EQ(f.app->update_status, "before");
    }
    // After a start this waits for the worker to count itself. After a refusal the count already
    // matches, so it cannot notice an unwanted start; the pause after the loop covers that. The
    // four accepted starts bring the total to 5.
    EXPECT_TRUE(f.calls->wait([&](WorkerCalls& w) { return w.checks == expected; }));
  }
  std::this_thread::sleep_for(50ms);  // a refused start would have counted by now
  std::lock_guard lock(f.calls->mutex);
  EXPECT_EQ(f.calls->checks, expected);
}

TEST(WindowFrame, InstallUpdateDownloadsFromTheLastCheckOnlyWhenAnUpdateIsAvailable) {
  WindowFixture f;
  f.app->update_state = UpdateState::UpToDate;
  // A newer version is on record here, so the state alone must refuse the download. The next
  // attempt reverses this: the right state, but no result to take the url from.
  f.app->last_update = checked("2.2", true);
  EXPECT_FALSE(start_installer_download(*f.app, [] {}));
  f.app->update_state = UpdateState::UpdateAvailable;
  f.app->last_update.reset();
  EXPECT_FALSE(start_installer_download(*f.app, [] {}));

  f.app->last_update = checked("2.2", true);
  // Leftovers from an earlier download; without a reset the progress bar would begin from these
  // values.
  f.app->download_done = 7;
  f.app->download_total = 9;
  EXPECT_TRUE(start_installer_download(*f.app, [] {}));
  EXPECT_EQ(f.app->update_state, UpdateState::Downloading);
  EXPECT_EQ(f.app->update_status, "Downloading…");
  EXPECT_EQ(f.app->download_done, 0u);
  EXPECT_EQ(f.app->download_total, 0u);
  ASSERT_TRUE(f.calls->wait([](WorkerCalls& c) { return c.downloads.size() == 1; }));
  // The worker fills this list on its own thread, so it is read under the mutex, once the wait has
  // seen the entry arrive.
  std::lock_guard lock(f.calls->mutex);
  EXPECT_EQ(f.calls->downloads[0], std::make_pair(std::string("https://example.test/setup.exe"), std::string("ab")));
}

}  // namespace
}  // namespace corvel::test
