// The feedback dialog's checks before a worker starts, and the sending state.
#include <gtest/gtest.h>

#include <imgui.h>

#include "window/window_fixture.h"

namespace corvel::test {
namespace {

TEST(FeedbackDialog, ChecksTheAddressFirstThenTheTrimmedLengthInCharacters) {
  const struct {
    const char* email;
    const char* message;
    const char* status;  // nullptr: the worker starts
  } cases[] = {
      {"no-at-sign.example.com", "A message that is long enough.", "Please enter a valid email."},
      {"", "short", "Please enter a valid email."},  // both wrong: the address wins
      {"me@example.com", "   123456789   ", "Please write at least 10 characters."},
      {"me@example.com", "\u00a0\u3000abc\u2003", "Please write at least 10 characters."},
      {"me@example.com", "éééééééééé", nullptr},  // ten letters, twenty bytes
      {"  me@example.com  ", "  Ten chars!  ", nullptr},
  };
  for (const auto& c : cases) {
    WindowFixture f;
    f.app->feedback.open = true;
    f.app->feedback.email = c.email;
    f.app->feedback.message = c.message;
    start_feedback_send(*f.app, [] {});
    if (c.status) {
      EXPECT_EQ(f.app->feedback.status, c.status) << c.email << " / " << c.message;
      EXPECT_FALSE(f.app->feedback.sending);
      EXPECT_FALSE(f.app->feedback.ok);
      EXPECT_EQ(f.app->feedback.email, c.email);  // the typed texts stay
      std::lock_guard lock(f.calls->mutex);
      EXPECT_TRUE(f.calls->feedbacks.empty());
    } else {
      EXPECT_EQ(f.app->feedback.status, "Sending…");
      EXPECT_TRUE(f.app->feedback.sending);
      // The worker gets the texts as typed; it trims them itself.
      ASSERT_TRUE(f.calls->wait([](WorkerCalls& w) { return w.feedbacks.size() == 1; }));
      std::lock_guard lock(f.calls->mutex);
      EXPECT_EQ(f.calls->feedbacks[0], std::make_pair(std::string(c.email), std::string(c.message)));
    }
  }
}

TEST(FeedbackDialog, ASecondSendWhileSendingStartsNothing) {
  WindowFixture f;
  f.app->feedback.email = "me@example.com";
  f.app->feedback.message = "Works fine on my phone.";
  start_feedback_send(*f.app, [] {});
  start_feedback_send(*f.app, [] {});
  ASSERT_TRUE(f.calls->wait([](WorkerCalls& w) { return w.feedbacks.size() == 1; }));
  // The open dialog keeps the window turning its spinner.
  f.app->feedback.open = true;
  f.frame();
  f.frame();
  EXPECT_TRUE(std::any_of(f.context.repaint_delays.begin(), f.context.repaint_delays.end(),
                          [](auto d) { return d < std::chrono::milliseconds(100); }));
  std::lock_guard lock(f.calls->mutex);
  EXPECT_EQ(f.calls->feedbacks.size(), 1u);
}

TEST(FeedbackDialog, AfterTheThanksTheSameMessageIsNotSentAgain) {
  WindowFixture f;
  f.app->feedback.open = true;
  f.app->feedback.email = "me@example.com";
  f.app->feedback.message = "Works fine on my phone.";
  const auto sent = [&] {
    std::lock_guard lock(f.calls->mutex);
    return f.calls->feedbacks.size();
  };
  start_feedback_send(*f.app, [] {});
  ASSERT_TRUE(f.calls->wait([](WorkerCalls& w) { return w.feedbacks.size() == 1; }));
  f.app->worker_tx.send(FeedbackDone{{}});
  f.frame();
  ASSERT_EQ(f.app->feedback.status, "Thanks! Your feedback was sent.");
  EXPECT_FALSE(can_send_feedback(f.app->feedback));
  // A second "Send" after the thanks posts nothing.
  start_feedback_send(*f.app, [] {});
  f.frame();
  EXPECT_EQ(sent(), 1u);
  EXPECT_EQ(f.app->feedback.status, "Thanks! Your feedback was sent.");
  // A changed message may be sent.
  f.app->feedback.message += " Thanks!";
  EXPECT_TRUE(can_send_feedback(f.app->feedback));
  start_feedback_send(*f.app, [] {});
  ASSERT_TRUE(f.calls->wait([](WorkerCalls& w) { return w.feedbacks.size() == 2; }));
  f.app->worker_tx.send(FeedbackDone{{}});
  f.frame();
  EXPECT_FALSE(can_send_feedback(f.app->feedback));
  // So may the same one once the dialog is opened again with "Feedback"
  // (the toolbar's right button, found by clicking down its column).
  f.app->feedback.open = false;
  for (float y = 250.0f; y < 400.0f && !f.app->feedback.open; y += 4.0f) {
    for (const bool down : {false, true, true, false, false}) {
      ImGui::GetIO().MousePos = ImVec2(300.0f, y);
      ImGui::GetIO().MouseDown[0] = down;
      f.frame();
    }
  }
  ASSERT_TRUE(f.app->feedback.open);
  f.app->feedback.message = "Works fine on my phone. Thanks!";  // typed again
  EXPECT_TRUE(can_send_feedback(f.app->feedback));
}

TEST(FeedbackDialog, AFailedSendMayBeRepeated) {
  WindowFixture f;
  f.app->feedback.email = "me@example.com";
  f.app->feedback.message = "Works fine on my phone.";
  start_feedback_send(*f.app, [] {});
  f.app->worker_tx.send(FeedbackDone{std::unexpected(std::string("No internet connection"))});
  f.frame();
  EXPECT_TRUE(can_send_feedback(f.app->feedback));
}

}  // namespace
}  // namespace corvel::test
