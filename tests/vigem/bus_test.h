// A fixture with an emulated bus: at the end of every test the bus saw no
// request that breaks the driver's rules, and every handle it gave out was
// closed again (watcher threads close theirs on their own, so it waits).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fakes/emulated_bus.h"
#include "platform/console.h"
#include "vigem/vigem_client.h"

namespace corvel {

// Collects what the console prints while it lives.
class CapturedStderr {
 public:
  CapturedStderr() { install_console_capture(&capture_); }
  ~CapturedStderr() { install_console_capture(nullptr); }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  // Standard error since the capture began.
  std::string text() {
    std::lock_guard lock(capture_.mutex);
    return capture_.err;
  }

 private:
  ConsoleCapture capture_;
};

class BusTest : public ::testing::Test {
 protected:
  void TearDown() override {
    client.reset();
    EXPECT_TRUE(bus.wait_until_all_closed()) << "handles left open: " << bus.open_handles().total();
    for (const auto& v : bus.violations()) ADD_FAILURE() << "bus rule broken: " << v;
  }

  VigemClient& connect() {
    auto connected = connect_bus(bus);
    EXPECT_TRUE(connected.has_value()) << (connected ? "" : connected.error());
    client.emplace(std::move(*connected));
    return *client;
  }

  EmulatedBus bus;
  std::optional<VigemClient> client;
};

}  // namespace corvel
