// A real HTTP server on 127.0.0.1 (cpp-httplib) on a free port, run on a
// thread of its own for the life of the object, plus the small helpers the
// HTTP tests share.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ui/worker_msg.h"

namespace corvel::test {

class TestServer {
 public:
  explicit TestServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
      : server_(std::move(server)) {
    server_->new_task_queue = [] { return new httplib::ThreadPool(8); };
    // One exchange per connection: a connection the client keeps for reuse
    // would hold the server's stop for the keep-alive time.
    server_->set_keep_alive_max_count(1);
  }
  ~TestServer() { stop(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  httplib::Server& http() { return *server_; }

  // Binds 127.0.0.1 on a free port and serves; call after the handlers are set.
  void start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void stop() {
    release_held();
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }

  int port() const { return port_; }
  std::string url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Blocks a handler until the server stops: a server that never answers.
  void hold() {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return released_flag_; });
  }

 private:
  void release_held() {
    {
      std::lock_guard lock(mutex_);
      released_flag_ = true;
    }
    released_.notify_all();
  }

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable released_;
  bool released_flag_ = false;
};

// A port on 127.0.0.1 where nothing listens (bound once, then closed).
inline int refused_port() {
  TestServer s;
  s.start();
  const int port = s.port();
  s.stop();
  return port;
}

// Everything a worker sent, in order, once it has finished.
inline std::vector<WorkerMsg> drain(WorkerReceiver& receiver) {
  std::vector<WorkerMsg> out;
  while (auto msg = receiver.try_recv()) out.push_back(std::move(*msg));
  return out;
}

}  // namespace corvel::test
