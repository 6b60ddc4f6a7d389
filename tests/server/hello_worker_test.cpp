#include "server/hello_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fakes/vyr_phone.h"
#include "platform/console.h"
#include "server/dispatch.h"
#include "server/dry_run_pad.h"
#include "support/gate.h"
#include "support/pad_server.h"

namespace corvel {
namespace {

using namespace std::chrono_literals;

SocketAddress addr(const char* ip) {
  SocketAddress a;
  EXPECT_TRUE(SocketAddress::parse_v4(ip, 4000, a));
  return a;
}

// The receive loop's side of the worker: the dispatch hands it the HELLOs,
// and its answers are installed under the server lock, as in production.
struct HelloWorkerTest : ::testing::Test {
  test::Key32 psk = test::pattern32(0x40);
  test::ServerWithPad<DryRunPad> server;
  DatagramQueues queues;
  std::mutex sent_mutex;
  std::condition_variable sent_changed;
  std::vector<std::vector<std::uint8_t>> sent;
  std::vector<std::thread::id> senders;
  ReplySender send = [this](std::span<const std::uint8_t> p, const SocketAddress&, const std::optional<ArrivalInfo>&) {
    std::lock_guard lock(sent_mutex);
    sent.emplace_back(p.begin(), p.end());
    senders.push_back(std::this_thread::get_id());
    sent_changed.notify_all();
  };
  ConsoleCapture console;

  HelloWorkerTest() {
    server.psk = Secret<32>(std::span<const std::uint8_t, 32>(psk));
    install_console_capture(&console);
  }
  ~HelloWorkerTest() override { install_console_capture(nullptr); }

  HelloWorker::Answered install() {
    return [this](AnsweredHello answered) {
      std::lock_guard lock(server.mutex);
      install_answered_hello(server, std::move(answered), send, Clock::now());
    };
  }
  void dispatch(const std::vector<std::uint8_t>& datagram, const char* ip, HelloWorker& worker) {
    queues.clear();
    queues.add(datagram, addr(ip), std::nullopt);
    std::lock_guard lock(server.mutex);
    dispatch_queues(server, queues, send, draw_vyr_secret, Clock::now(), queues.input.size(), false, &worker);
  }
  // The phone's DATA message with that counter, holding an input frame of
  // that sequence number.
  static test::Bytes data(const test::VyrPhone& phone, std::uint64_t counter, std::uint64_t seq) {
    InputFrame f;
    f.seq = seq;
    return phone.data(counter, encode_input_frame(f));
  }
  bool wait_sent(std::size_t n) {
    std::unique_lock lock(sent_mutex);
    return sent_changed.wait_for(lock, 5s, [&] { return sent.size() >= n; });
  }
};

TEST_F(HelloWorkerTest, APhoneIsAnsweredFromTheWorkerAndThenServedAsBefore) {
  HelloWorker worker(server.psk.span(), draw_vyr_secret, install());
  ASSERT_TRUE(worker.running());
  test::VyrPhone phone(7, psk);
  dispatch(phone.hello(), "192.168.1.20", worker);
  ASSERT_TRUE(wait_sent(1));
  EXPECT_NE(senders[0], std::this_thread::get_id());  // answered off the dispatching thread
  ASSERT_TRUE(phone.accept_server_hello(sent[0]));

  dispatch(phone.confirm(), "192.168.1.20", worker);
  dispatch(data(phone, 1, 1), "192.168.1.20", worker);
  ASSERT_TRUE(wait_sent(2));
  EXPECT_EQ(sent[1].size(), kAckSize);
  {
    std::lock_guard lock(server.mutex);
    EXPECT_TRUE(server.peers.at("192.168.1.20").established);
  }
  EXPECT_NE(console.take_out().find("[VYR] HELLO from 192.168.1.20 -> sent SERVER_HELLO"), std::string::npos);

  // A stray HELLO for the live encrypted session is not even answered. The
  // worker answers in order, so another phone's HELLO behind it marks the
  // point by which an answer to the stray one would have been sent.
  dispatch(phone.hello(), "192.168.1.20", worker);
  test::VyrPhone marker(8, psk);
  dispatch(marker.hello(), "192.168.1.21", worker);
  ASSERT_TRUE(wait_sent(3));
  std::lock_guard lock(sent_mutex);
  EXPECT_EQ(sent.size(), 3u);
  EXPECT_TRUE(marker.accept_server_hello(sent[2]));
}

// A phone whose session was reaped sends a new HELLO with one DATA under
// its old keys right behind it, in the same cycle. The DATA brings the
// session back while the worker answers, but the HELLO came when there was
// no live session, and it is answered as it would have been at once.
TEST_F(HelloWorkerTest, AHelloWithAStaleDataBehindItIsAnswered) {
  HelloWorker worker(server.psk.span(), draw_vyr_secret, install());
  ASSERT_TRUE(worker.running());
  const char* ip = "192.168.1.20";
  test::VyrPhone old_keys(7, psk);
  dispatch(old_keys.hello(), ip, worker);
  ASSERT_TRUE(wait_sent(1));
  ASSERT_TRUE(old_keys.accept_server_hello(sent[0]));
  dispatch(old_keys.confirm(), ip, worker);
  dispatch(data(old_keys, 1, 1), ip, worker);
  ASSERT_TRUE(wait_sent(2));
  {
    std::lock_guard lock(server.mutex);
    ASSERT_TRUE(remove_session(server.sessions, ip));  // reaped after its silence; the peer stays
  }

  test::VyrPhone fresh(8, psk);
  queues.clear();
  queues.add(fresh.hello(), addr(ip), std::nullopt);
  queues.add(data(old_keys, 2, 2), addr(ip), std::nullopt);
  {
    std::lock_guard lock(server.mutex);
    dispatch_queues(server, queues, send, draw_vyr_secret, Clock::now(), queues.input.size(), false, &worker);
    EXPECT_TRUE(server.sessions.sessions.contains(ip));  // the stale DATA was still accepted
  }
  ASSERT_TRUE(wait_sent(4)) << "no SERVER_HELLO for the new HELLO";
  std::vector<std::uint8_t> server_hello;
  {
    std::lock_guard lock(sent_mutex);
    for (std::size_t i = 2; i < sent.size(); ++i) {
      if (sent[i].size() == kVyrServerHelloSize) server_hello = sent[i];
    }
  }
  ASSERT_TRUE(fresh.accept_server_hello(server_hello));

  // The phone goes on under its new keys.
  dispatch(fresh.confirm(), ip, worker);
  dispatch(data(fresh, 1, 3), ip, worker);
  ASSERT_TRUE(wait_sent(5));
  std::lock_guard lock(sent_mutex);
  EXPECT_EQ(sent[4].size(), kAckSize);
}

// A phone repeats its HELLO while the first answer is on its way. The repeat
// is queued while no session is live (the peer is not established yet), and
// the worker answers it only after the phone has confirmed the first answer
// and its session has gone live: the peer established after the repeat
// arrived stays, and the phone's next DATA is acknowledged.
TEST_F(HelloWorkerTest, ARepeatedHelloQueuedBeforeTheHandshakeEndedLeavesTheNewSessionAlone) {
  // The second HELLO holds the worker until the gate opens.
  test::Gate gate;
  std::atomic<int> drawn{0};
  const SecretSource held = [&]() -> std::expected<Secret<32>, std::uint32_t> {
    if (++drawn >= 2) gate.arrive_and_wait();
    return draw_vyr_secret();
  };
  std::atomic<int> installed{0};
  HelloWorker worker(server.psk.span(), held, [this, &installed](AnsweredHello answered) {
    {
      std::lock_guard lock(server.mutex);
      install_answered_hello(server, std::move(answered), send, Clock::now());
    }
    ++installed;
  });
  const test::Gate::OpenAtExit open_at_exit{gate};
  ASSERT_TRUE(worker.running());
  test::VyrPhone phone(7, psk);
  dispatch(phone.hello(), "192.168.1.20", worker);
  ASSERT_TRUE(wait_sent(1));
  ASSERT_TRUE(phone.accept_server_hello(sent[0]));

  dispatch(phone.hello(), "192.168.1.20", worker);  // the repeat, queued
  ASSERT_TRUE(gate.wait_for_arrival(5s)) << "the worker took up the repeated HELLO";

  dispatch(phone.confirm(), "192.168.1.20", worker);
  dispatch(data(phone, 1, 1), "192.168.1.20", worker);
  ASSERT_TRUE(wait_sent(2));
  EXPECT_EQ(sent[1].size(), kAckSize);

  gate.open();
  for (int i = 0; i < 500 && installed < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(installed.load(), 2);
  {
    std::lock_guard lock(server.mutex);
    ASSERT_TRUE(server.peers.contains("192.168.1.20"));
    EXPECT_TRUE(server.peers.at("192.168.1.20").established);
  }
  dispatch(data(phone, 2, 2), "192.168.1.20", worker);
  ASSERT_TRUE(wait_sent(3));
  std::lock_guard lock(sent_mutex);
  EXPECT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].size(), kAckSize) << "the next DATA got a " << sent[2].size() << "-byte reply";
}

TEST_F(HelloWorkerTest, HellosBeyondTheQueueAreDroppedWhileTheWorkerIsBusy) {
  // The first HELLO holds the worker until the gate opens.
  test::Gate gate;
  const SecretSource held = [&]() -> std::expected<Secret<32>, std::uint32_t> {
    gate.arrive_and_wait();
    return draw_vyr_secret();
  };
  HelloWorker worker(server.psk.span(), held, install());
  const test::Gate::OpenAtExit open_at_exit{gate};
  ASSERT_TRUE(worker.running());
  const test::VyrPhone phone(7, psk);
  const auto hello = phone.hello();
  ASSERT_TRUE(worker.submit(hello, addr("10.0.0.1"), std::nullopt, std::nullopt));
  ASSERT_TRUE(gate.wait_for_arrival(5s));
  for (std::size_t i = 0; i < kMaxPendingHellos; ++i) {
    EXPECT_TRUE(worker.submit(hello, addr(("10.0.1." + std::to_string(i)).c_str()), std::nullopt, std::nullopt));
  }
  EXPECT_FALSE(worker.submit(hello, addr("10.0.2.1"), std::nullopt, std::nullopt));
  gate.open();
  ASSERT_TRUE(wait_sent(1 + kMaxPendingHellos));
  std::lock_guard lock(server.mutex);
  EXPECT_EQ(server.peers.size(), 1 + kMaxPendingHellos);
  EXPECT_FALSE(server.peers.contains("10.0.2.1"));
}

}  // namespace
}  // namespace corvel
