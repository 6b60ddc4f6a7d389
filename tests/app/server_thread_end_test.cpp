#include "app/server_thread_end.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/console.h"

namespace corvel {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWindowError = "could not create the window (no display)";
constexpr const char* kStillRunning = "Continuing without a window; the server is still running.";

struct WithoutWindow : ::testing::Test {
  ConsoleCapture console;
  ServerStatus status;
  ServerThreadEnd end;
  WithoutWindow() { install_console_capture(&console); }
  ~WithoutWindow() override { install_console_capture(nullptr); }
};

// The server had stopped before the window failed: nothing claims it still
// runs, and the user is shown the driver's "Cannot start:" message.
TEST_F(WithoutWindow, AServerThatHadStoppedEndsItAtOnce) {
  status.set_failure("Cannot start:\n\nno driver");
  end.set("ViGEmBus failed to connect");
  EXPECT_EQ(wait_for_server_without_window(kWindowError, end, status), "Cannot start:\n\nno driver");
  EXPECT_EQ(console.take_err(), std::string(kWindowError) + "\n");
}

// The server still ran when the window failed: the process goes on without
// a window until the server stops, and then ends with why it stopped.
TEST_F(WithoutWindow, AServerThatStopsLaterEndsItThen) {
  std::thread server([this] {
    // Stops only once the main thread has said it goes on without a window.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      {
        std::lock_guard lock(console.mutex);
        if (console.err.find(kStillRunning) != std::string::npos) break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(1ms);
    }
    end.set("the receive loop ended");
  });
  const std::string reason = wait_for_server_without_window(kWindowError, end, status);
  server.join();
  EXPECT_EQ(reason, "the receive loop ended");
  EXPECT_EQ(console.take_err(), std::string(kWindowError) + "\n" + kStillRunning + "\n");
}

}  // namespace
}  // namespace corvel
