// Socket waits that a signal interrupts go on waiting (Linux: a handler
// installed without SA_RESTART makes the calls fail with EINTR, as does a
// stop and continue for sockets with a time-out), and a thread that keeps
// the end-of-child signal away is not the one that takes it.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/child_process.h"
#include "platform/tcp_socket.h"
#include "platform/thread.h"
#include "platform/udp_socket.h"

namespace corvel {
namespace {

using namespace std::chrono_literals;

std::atomic<long> handled_on{0};
std::atomic<int> handled{0};

void note_signal(int) {
  handled_on.store(static_cast<long>(::syscall(SYS_gettid)));
  handled.fetch_add(1);
}

// Installs a handler without SA_RESTART for the signal while it lives.
class InterruptingHandler {
 public:
  explicit InterruptingHandler(int signal) : signal_(signal) {
    struct sigaction action {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(signal_, &action, &previous_);
  }
  ~InterruptingHandler() { ::sigaction(signal_, &previous_, nullptr); }

 private:
  int signal_;
  struct sigaction previous_ {};
};

// Runs the wait on a thread, interrupts it with SIGUSR1 a few times, then
// lets what it waits for happen; the wait's outcome.
std::string interrupted(const std::function<std::string()>& wait, const std::function<void()>& deliver) {
  InterruptingHandler handler(SIGUSR1);
  std::string outcome;
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    outcome = wait();
    done = true;
  });
  for (int i = 0; i < 5 && !done; ++i) {
    std::this_thread::sleep_for(30ms);
    ::pthread_kill(waiter.native_handle(), SIGUSR1);
  }
  std::this_thread::sleep_for(30ms);
  deliver();
  waiter.join();
  return outcome;
}

std::string text_of(const OsError& e) { return "error: " + e.text(); }

TEST(InterruptedWait, SocketWaitsGoOnAfterASignal) {
  auto bound = UdpSocket::bind_udp(0);
  ASSERT_TRUE(bound);
  UdpSocket udp = std::move(*bound);
  ASSERT_TRUE(udp.set_receive_timeout(5s));
  ASSERT_TRUE(udp.enable_pktinfo());
  const std::uint16_t udp_port = udp.local_address()->port;
  auto sender = UdpSocket::bind_udp(0);
  ASSERT_TRUE(sender);
  const auto send_datagram = [&] {
    const std::uint8_t byte = 7;
    (void)sender->send_to(std::span(&byte, 1), SocketAddress::v4({127, 0, 0, 1}, udp_port));
  };

  auto listening = TcpListener::listen_loopback(0, 4);
  ASSERT_TRUE(listening);
  TcpListener listener = std::move(*listening);
  const std::uint16_t tcp_port = *listener.port();
  TcpSocket client, served;

  struct Case {
    const char* name;
    std::function<std::string()> wait;
    std::function<void()> deliver;
  };
  const Case cases[] = {
      {"recv_from",
       [&] {
         std::array<std::uint8_t, 64> buf{};
         SocketAddress from;
         auto n = udp.recv_from(buf, from);
         return n ? std::to_string(*n) : text_of(n.error());
       },
       send_datagram},
      {"recv_msg",
       [&] {
         std::array<std::uint8_t, 64> buf{};
         std::array<std::uint8_t, kRecvNameSize> name{};
         alignas(8) std::array<std::uint8_t, kRecvControlSize> control{};
         auto entry = udp.load_recvmsg();
         if (!entry) return text_of(entry.error());
         auto n = udp.recv_msg(*entry, buf, name, control);
         return n ? std::to_string(n->bytes) : text_of(n.error());
       },
       send_datagram},
      {"recv_batch",
       [&] {
         std::array<std::uint8_t, 64> buf{};
         std::array<RecvBatchSlot, 1> slots{};
         slots[0].data = buf;
         auto n = udp.recv_batch(slots);
         return n ? std::to_string(slots[0].result.bytes) : text_of(n.error());
       },
       send_datagram},
      {"accept",
       [&] {
         auto s = listener.accept();
         if (!s) return text_of(s.error());
         served = std::move(*s);
         return std::string("1");
       },
       [&] {
         if (auto c = TcpSocket::connect_loopback(tcp_port)) client = std::move(*c);
       }},
      {"tcp recv",
       [&] {
         std::array<std::uint8_t, 64> buf{};
         (void)served.set_receive_timeout(5s);
         auto n = served.recv(buf);
         return n ? std::to_string(*n) : text_of(n.error());
       },
       [&] {
         const std::uint8_t byte = 9;
         (void)client.send(std::span(&byte, 1));
       }},
  };
  for (const Case& c : cases) {
    handled = 0;
    EXPECT_EQ(interrupted(c.wait, c.deliver), "1") << c.name;
    EXPECT_GT(handled.load(), 0) << c.name;  // the signal did reach the wait
  }
}

// The end of a child started by a thread that blocked the signal is taken
// by another thread (here the test's main thread, waiting in join), and the
// child itself starts with no signal blocked.
TEST(InterruptedWait, AThreadThatKeepsTheChildSignalAwayDoesNotTakeIt) {
  InterruptingHandler handler(SIGCHLD);
  handled = 0;
  handled_on = 0;
  long spawner = 0;
  std::string child_mask;
  std::thread starter([&] {
    block_child_exit_signal();
    spawner = static_cast<long>(::syscall(SYS_gettid));
    auto child = run_child("/bin/sh", {"-c", "grep SigBlk /proc/self/status"});
    if (child) child_mask = child->out;
    // The signal may still be on its way to a thread that takes it.
    std::this_thread::sleep_for(100ms);
  });
  starter.join();
  for (int i = 0; i < 100 && handled.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(handled.load(), 0);
  EXPECT_NE(handled_on.load(), spawner);
  EXPECT_EQ(child_mask, "SigBlk:\t0000000000000000\n");
}

}  // namespace
}  // namespace corvel

#endif  // _WIN32
