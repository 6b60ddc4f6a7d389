// The worker bodies the program hands its window: each one is the real
// worker, run here on a thread of its own as the window runs it, against a
// small HTTP responder on 127.0.0.1 or a port where nothing listens.
#include "app/worker_bodies.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/tcp_socket.h"
#include "support/scoped_env.h"

namespace corvel {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;

// Answers every request with one fixed HTTP response and keeps the requests.
class Responder {
 public:
  explicit Responder(std::string response) : response_(std::move(response)) {
    if (auto l = TcpListener::listen_loopback(0, 4)) listener_ = std::move(*l);
    port_ = listener_.port().value_or(0);
    thread_ = std::thread([this] {
      for (;;) {
        auto s = listener_.accept();
        if (stop_ || !s) return;
        serve(*s);
      }
    });
  }
  ~Responder() {
    stop_ = true;
    (void)TcpSocket::connect_loopback(port_);  // wakes the acceptor
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve(TcpSocket& s) {
    (void)s.set_receive_timeout(5s);
    std::string request;
    std::uint8_t buf[4096];
    std::size_t body_at = std::string::npos, length = 0;
    while (body_at == std::string::npos || request.size() < body_at + length) {
      auto n = s.recv(buf);
      if (!n || *n == 0) break;
      request.append(reinterpret_cast<const char*>(buf), *n);
      if (body_at == std::string::npos && (body_at = request.find("\r\n\r\n")) != std::string::npos) {
        body_at += 4;
        for (const char* name : {"Content-Length: ", "content-length: "}) {
          if (auto at = request.find(name); at != std::string::npos && at < body_at) {
            length = std::stoul(request.substr(at + std::string(name).size()));
          }
        }
      }
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    std::size_t done = 0;
    while (done < response_.size()) {
      auto n = s.send(std::span(reinterpret_cast<const std::uint8_t*>(response_.data()) + done, response_.size() - done));
      if (!n || *n == 0) break;
      done += *n;
    }
    s.shutdown_both();
  }

  std::string response_;
  TcpListener listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

std::string http_response(const std::string& status_line, const std::string& body) {
  return "HTTP/1.1 " + status_line + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// A port on 127.0.0.1 where nothing listens.
std::uint16_t refused_port() {
  auto l = TcpListener::listen_loopback(0, 1);
  return l ? l->port().value_or(9) : 9;
}

// Runs a worker body on its own thread, as the window does, and waits up to
// 30 s for its repaint request; the messages it sent before that.
template <class Start>
std::vector<WorkerMsg> run_worker(Start start) {
  auto [tx, rx] = make_channel<WorkerMsg>();
  std::mutex mutex;
  std::condition_variable changed;
  bool repainted = false;
  std::thread worker = start(std::move(tx), RepaintHandle([&] {
                               std::lock_guard lock(mutex);
                               repainted = true;
                               changed.notify_all();
                             }));
  {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 30s, [&] { return repainted; });
  }
  worker.join();
  std::vector<WorkerMsg> out;
  while (auto m = rx.try_recv()) out.push_back(std::move(*m));
  return out;
}

TEST(WorkerBodies, TheProgramsBodiesAreTheRealWorkers) {
  const WorkerBodies bodies = production_worker_bodies();
  ASSERT_TRUE(bodies.check_for_update && bodies.download_installer && bodies.send_feedback);
  {
    SCOPED_TRACE("send_feedback");
    Responder ticket(http_response("201 Created", "{\"id\": 1}"));
    ScopedEnv env("CORVEL_FEEDBACK_URL", ticket.url("/api/support/ticket"));
    const auto sent = run_worker([&](WorkerSender tx, RepaintHandle repaint) {
      return std::thread(bodies.send_feedback, std::move(tx), std::string(" me@example.org "),
                         std::string("The pad works fine."), std::move(repaint));
    });
    EXPECT_EQ(sent, std::vector<WorkerMsg>{WorkerMsg(FeedbackDone{{}})});
    const auto requests = ticket.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].starts_with("POST /api/support/ticket ")) << requests[0];
    EXPECT_NE(requests[0].find("\"email\": \"me@example.org\""), std::string::npos) << requests[0];
  }
  {
    SCOPED_TRACE("check_for_update");
    Responder manifest(http_response("200 OK", R"({"pc":{"version":"2.2","url":"u","sha256":"s"}})"));
    ScopedEnv env("CORVEL_UPDATE_URL", manifest.url("/api/version"));
    const auto sent = run_worker([&](WorkerSender tx, RepaintHandle repaint) {
      return std::thread(bodies.check_for_update, std::move(tx), std::move(repaint));
    });
    ASSERT_EQ(sent.size(), 1u);
    const auto* checked = std::get_if<UpdateChecked>(&sent[0]);
    ASSERT_NE(checked, nullptr);
    EXPECT_EQ(checked->info.latest, "2.2");
    EXPECT_TRUE(checked->info.newer);
    EXPECT_EQ(manifest.requests().size(), 1u);
  }
  {
    SCOPED_TRACE("download_installer");
    const std::string url = "http://127.0.0.1:" + std::to_string(refused_port()) + "/CorvelServer-Setup.exe";
    const auto sent = run_worker([&](WorkerSender tx, RepaintHandle repaint) {
      return std::thread(bodies.download_installer, std::move(tx), url, std::string(64, '0'), std::move(repaint));
    });
    ASSERT_EQ(sent.size(), 1u);
    const auto* done = std::get_if<DownloadDone>(&sent[0]);
    ASSERT_NE(done, nullptr);
    ASSERT_FALSE(done->result.has_value());
    EXPECT_TRUE(done->result.error().starts_with("download failed (")) << done->result.error();
  }
}

}  // namespace
}  // namespace corvel
