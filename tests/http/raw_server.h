// A hostile HTTP server on 127.0.0.1 written on bare sockets, for what a
// real server library never sends: headers that drip or never end. Every
// connection runs the handler on a thread of its own, after the request's
// head has been read; the handler ends when `stopping` is set (the
// destructor sets it, then joins every thread).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/tcp_socket.h"

namespace corvel::test {

class RawServer {
 public:
  using Handler = std::function<void(TcpSocket&, const std::atomic<bool>& stopping)>;

  explicit RawServer(Handler handler) : handler_(std::move(handler)) {
    auto listener = TcpListener::listen_loopback(0, 16);
    if (!listener) return;
    port_ = listener->port().value_or(0);
    listener_ = std::make_unique<TcpListener>(std::move(*listener));
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~RawServer() {
    stopping_ = true;
    // Wakes the accept with a connection of its own.
    if (port_ != 0) (void)TcpSocket::connect_loopback(port_);
    if (accept_thread_.joinable()) accept_thread_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : connections_) t.join();
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Sends all of the text; false once the client is gone.
  static bool send_text(TcpSocket& socket, std::string_view text) {
    while (!text.empty()) {
      auto n = socket.send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      if (!n || *n == 0) return false;
      text.remove_prefix(*n);
    }
    return true;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      auto socket = listener_->accept();
      if (!socket || stopping_) continue;
      std::lock_guard lock(mutex_);
      connections_.emplace_back([this, s = std::make_shared<TcpSocket>(std::move(*socket))] {
        if (read_head(*s)) handler_(*s, stopping_);
        s->shutdown_both();
      });
    }
  }

  // Reads up to the end of the request's head (at most 64 KiB).
  bool read_head(TcpSocket& socket) {
    (void)socket.set_receive_timeout(std::chrono::seconds(5));
    std::string head;
    std::uint8_t buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      auto n = socket.recv(buf);
      if (!n || *n == 0) return false;
      head.append(reinterpret_cast<const char*>(buf), *n);
    }
    return true;
  }

  Handler handler_;
  std::uint16_t port_ = 0;
  std::unique_ptr<TcpListener> listener_;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::mutex mutex_;
  std::vector<std::thread> connections_;
};

}  // namespace corvel::test
