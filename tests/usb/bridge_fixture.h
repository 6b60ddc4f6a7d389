// The bridge's listener side (WsAcceptor) serving a real loopback listener in
// this process, for the pad backend of its server record: its handlers run on threads the
// fixture joins when it goes, so a test ends only after every handler and
// rumble pusher has ended. A test can make the next thread starts fail.
#pragma once

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "usb/ws_bridge.h"

namespace corvel::test {

// What a thread start reports when the system has no room for another
// thread (EAGAIN; ERROR_NOT_ENOUGH_MEMORY).
#ifdef _WIN32
inline constexpr int kNoThreadResources = 8;
#else
inline constexpr int kNoThreadResources = EAGAIN;
#endif

class BridgeFixture {
 public:
  BridgeFixture(std::shared_ptr<InputServer> server, WsTimings timings) : server_(std::move(server)) {
    install_console_capture(&capture);
    auto l = TcpListener::listen_loopback(0, kWsListenBacklog);
    if (l) {
      listener_ = std::move(*l);
      port = *listener_.port();
    }
    acceptor_ = std::make_unique<WsAcceptor>(listener_, server_, timings, threads());
    acceptor_thread_ = std::thread([this] {
      while (!stop_) acceptor_->accept_one();
    });
  }

  // The next n handler (or rumble pusher) starts fail.
  std::atomic<int> failing_handler_starts{0};
  std::atomic<int> failing_pusher_starts{0};

  std::size_t open_connections() const { return acceptor_->open_connections(); }

  // Ends the acceptor and waits for every handler (their peers must have
  // closed, or the handlers end on their own limits).
  void join_handlers() {
    if (acceptor_thread_.joinable()) {
      stop_ = true;
      // Wakes the acceptor; its handler sees the end of the stream at once.
      (void)TcpSocket::connect_loopback(port);
      acceptor_thread_.join();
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
  static bool take_one(std::atomic<int>& failing) {
    int n = failing.load();
    while (n > 0 && !failing.compare_exchange_weak(n, n - 1)) {
    }
    return n > 0;
  }

  WsThreadStarter threads() {
    return WsThreadStarter{
        .start_handler = [this](std::function<void()> body) -> std::expected<void, OsError> {
          if (take_one(failing_handler_starts)) return std::unexpected(OsError{kNoThreadResources});
          std::lock_guard lock(handlers_mutex_);
          handlers_.emplace_back(std::move(body));
          return {};
        },
        .start_pusher = [this](std::function<void()> body) -> std::expected<JoinableThread, OsError> {
          if (take_one(failing_pusher_starts)) return std::unexpected(OsError{kNoThreadResources});
          return spawn_joinable_thread("", 0, std::move(body));
        },
    };
  }

  std::shared_ptr<InputServer> server_;
  TcpListener listener_;
  std::atomic<bool> stop_{false};
  std::unique_ptr<WsAcceptor> acceptor_;
  std::thread acceptor_thread_;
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
