// The bridge's connection handlers serving a real loopback listener in this
// process, for a chosen pad backend: every accepted connection runs
// ws_connection_main on a thread the fixture joins when it goes, so a test
// ends only after every handler and rumble pusher has ended.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "usb/ws_bridge.h"

namespace corvel::test {

template <PadBackend B>
class BridgeFixture {
 public:
  BridgeFixture(std::shared_ptr<InputServer<B>> server, WsTimings timings)
      : server_(std::move(server)), timings_(timings) {
    install_console_capture(&capture);
    auto l = TcpListener::listen_loopback(0, kWsListenBacklog);
    if (l) {
      listener_ = std::move(*l);
      port = *listener_.port();
    }
    acceptor_ = std::thread([this] {
      for (;;) {
        auto s = listener_.accept();
        if (stop_) return;
        if (!s) continue;
        std::lock_guard lock(handlers_mutex_);
        auto socket = std::make_shared<TcpSocket>(std::move(*s));
        handlers_.emplace_back([socket, server = server_, timings = timings_]() mutable {
          ws_connection_main<B>(std::move(*socket), std::move(server), timings);
        });
      }
    });
  }

  // Ends the acceptor and waits for every handler (their peers must have
  // closed, or the handlers end on their own limits).
  void join_handlers() {
    if (acceptor_.joinable()) {
      stop_ = true;
      TcpSocket::connect_loopback(port);  // wakes the acceptor
      acceptor_.join();
    }
    std::lock_guard lock(handlers_mutex_);
    for (auto& t : handlers_) t.join();
    handlers_.clear();
  }

  ~BridgeFixture() {
    join_handlers();
    install_console_capture(nullptr);
  }

  std::string out() {
    std::lock_guard lock(capture.mutex);
    return capture.out;
  }
  std::string err() {
    std::lock_guard lock(capture.mutex);
    return capture.err;
  }
  bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }
  bool wait_out(const std::string& text) {
    return wait_for([&] { return out().find(text) != std::string::npos; });
  }
  bool wait_err(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return wait_for([&] { return err().find(text) != std::string::npos; }, limit);
  }

  ConsoleCapture capture;
  std::uint16_t port = 0;

 private:
  std::shared_ptr<InputServer<B>> server_;
  WsTimings timings_;
  TcpListener listener_;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex handlers_mutex_;
  std::vector<std::thread> handlers_;
};

// Short idle and keep-alive limits; the real 250 ms frame time-out.
inline WsTimings quick_timings() {
  WsTimings t;
  t.handshake_receive = std::chrono::milliseconds(600);
  t.idle_limit = std::chrono::milliseconds(800);
  t.keepalive_spacing = std::chrono::milliseconds(800);
  return t;
}

}  // namespace corvel::test
