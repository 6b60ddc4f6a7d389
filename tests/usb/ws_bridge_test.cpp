// The bridge's handler and rumble pusher over real loopback connections, with
// the dry-run backend and with the virtual-pad backend on an emulated bus.
#include <gtest/gtest.h>

#include <regex>

#include "server/batch.h"
#include "server/bridge_counters.h"
#include "server/dry_run_pad.h"
#include "support/pad_server.h"
#include "usb/bridge_fixture.h"
#include "usb/ws_test_client.h"

namespace corvel::test {
namespace {

using namespace std::chrono_literals;

// Collects the "usb:N" keys in the order they were printed and returns the one at index nth,
// counted from zero. The result is empty when fewer have been printed, so a caller can poll until
// a later connection shows up.
std::string key_in(const std::string& out, std::size_t nth = 0) {
  static const std::regex re("WS connected: (usb:[0-9]+)");
  std::vector<std::string> keys;
  for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it) keys.push_back((*it)[1]);
  return nth < keys.size() ? keys[nth] : std::string();
}

struct DryRun {
  std::shared_ptr<test::ServerWithPad<DryRunPad>> server = std::make_shared<test::ServerWithPad<DryRunPad>>();
  BridgeFixture bridge;
  explicit DryRun(WsTimings t = quick_timings()) : bridge(server, t) {}
};

TEST(WsBridge, AcknowledgesInputFramesAndAnswersPingsInTheDryRun) {
  const std::size_t active_before = active_ws_connections.load();
  DryRun dry;
  {
    WsTestClient phone(dry.bridge.port);
    ASSERT_TRUE(phone.handshake());
    // Exactly one RMB (0, 0) right after registration, then none.
    auto first = phone.next_frame(2s);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->opcode, 0x82);
    EXPECT_EQ(first->payload, std::string("RMB\0\0", 5));
    EXPECT_EQ(active_ws_connections.load(), active_before + 1);

    ASSERT_TRUE(phone.send_frame(2, input_payload(7, 0x0010)));
    auto ack = phone.next_frame(3s);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack_seq(*ack), 7u);
    {
      std::lock_guard lock(dry.server->mutex);
      ASSERT_TRUE(dry.server->pad.last_written.has_value());
      EXPECT_EQ(dry.server->pad.last_written->buttons, 0x0010);
    }

    // Other lengths change nothing and get no answer; a ping gets its pong.
    ASSERT_TRUE(phone.send_frame(2, input_payload(8).substr(0, 19)));
    ASSERT_TRUE(phone.send_frame(2, input_payload(9) + "x"));
    ASSERT_TRUE(phone.send_frame(9, "are you there"));
    auto pong = phone.next_frame(3s);
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->opcode, 0x8A);
    EXPECT_EQ(pong->payload, "are you there");
    ASSERT_TRUE(phone.send_frame(2, input_payload(10)));
    ack = phone.next_frame(3s);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack_seq(*ack), 10u);
    {
      std::lock_guard lock(dry.server->mutex);
      EXPECT_EQ(dry.server->counters.ok, 2u);
    }

    // A Close frame ends the connection without an answer.
    ASSERT_TRUE(phone.send_frame(8, ""));
    EXPECT_TRUE(phone.closed_by_server(2s));
  }
  dry.bridge.join_handlers();
  const std::string key = key_in(dry.bridge.out());
  ASSERT_FALSE(key.empty());
  EXPECT_NE(dry.bridge.err().find("Controller session +" + key + " (active=1)"), std::string::npos);
  EXPECT_NE(dry.bridge.out().find("WS disconnected: " + key + " (active=0)"), std::string::npos);
  EXPECT_EQ(dry.bridge.err().find("WS connection ended"), std::string::npos);
  EXPECT_EQ(active_ws_connections.load(), active_before);
  std::lock_guard lock(dry.server->mutex);
  EXPECT_TRUE(dry.server->sessions.sessions.empty());
  EXPECT_EQ(dry.server->pad.detach_calls, 1u);
}

TEST(WsBridge, NumbersConnectionsThatPassTheHandshakeOnly) {
  DryRun dry;
  WsTestClient a(dry.bridge.port);
  ASSERT_TRUE(a.handshake());
  // Waiting for the first connection's line before opening another fixes which of them gets the
  // lower number.
  ASSERT_TRUE(dry.bridge.wait_out("WS connected: "));
  WsTestClient refused(dry.bridge.port);
  EXPECT_FALSE(refused.handshake("Origin: http://127.0.0.1:9\r\n"));
  EXPECT_TRUE(refused.response.starts_with("HTTP/1.1 403 Forbidden\r\n"));
  ASSERT_TRUE(dry.bridge.wait_err("WS connection ended: disallowed Origin"));
  WsTestClient b(dry.bridge.port);
  ASSERT_TRUE(b.handshake("Origin: null\r\n"));
  ASSERT_TRUE(dry.bridge.wait_for([&] { return !key_in(dry.bridge.out(), 1).empty(); }));
  const std::string first = key_in(dry.bridge.out(), 0), second = key_in(dry.bridge.out(), 1);
  // Dropping the four characters of "usb:" leaves the number. A difference of one, such as 5 and
  // then 6, shows that the refused connection in between used none; the starting value is left
  // open.
  EXPECT_EQ(std::stoull(second.substr(4)), std::stoull(first.substr(4)) + 1);
  // The refusal line comes before the handler's own line.
  const std::string err = dry.bridge.err();
  // Compares positions in the captured text. A missing refusal line also fails, because find then
  // returns npos, which is not less than any position.
  EXPECT_LT(err.find("WS refused: disallowed Origin \"http://127.0.0.1:9\""), err.find("WS connection ended"));
}

TEST(WsBridge, ClosesAnIdleConnectionWithASessionAndPingsOneWithout) {
  DryRun dry;
  WsTestClient with_session(dry.bridge.port);
  ASSERT_TRUE(with_session.handshake());
  ASSERT_TRUE(with_session.send_frame(2, input_payload(1)));
  // Waiting for the ack makes sure the input was handled and the session exists before the other
  // connection is opened. This phone then stays quiet, so its 800 ms idle limit runs out.
  ASSERT_TRUE(with_session.next_non_rumble(3s).has_value());

  // Taken before the handshake: the server's idle clock starts later, so a
  // client thread that is slow to wake after the handshake cannot make the
  // first ping look early.
  const auto registered = std::chrono::steady_clock::now();
  WsTestClient without(dry.bridge.port);
  ASSERT_TRUE(without.handshake());
  std::vector<std::chrono::steady_clock::time_point> pings;
  while (pings.size() < 2) {
    auto f = without.next_non_rumble(3s);
    ASSERT_TRUE(f.has_value());
    ASSERT_EQ(f->opcode, 0x89);
    ASSERT_EQ(f->payload, "lnk");
    pings.push_back(std::chrono::steady_clock::now());
  }
  EXPECT_GE(pings[0] - registered, 800ms);
  // Both times are taken when the client wakes. If it notices the first ping late, the measured
  // gap is shorter than the server's, hence the 50 ms of slack.
  EXPECT_GE(pings[1] - pings[0], 800ms - 50ms);

  EXPECT_TRUE(with_session.closed_by_server(3s));
  // The quick 800 ms limit is expected as "1s" in this line.
  ASSERT_TRUE(dry.bridge.wait_out("WS idle 1s with no input \u2014 closing (frees the pad)\n"));
  std::lock_guard lock(dry.server->mutex);
  // The second connection is still open here, but it sent no input and so has no session either.
  EXPECT_EQ(dry.server->sessions.sessions.size(), 0u);
}

TEST(WsBridge, EndsOnlyTheConnectionThatBreaksTheProtocol) {
  struct Case {
    std::string bytes;  // after the handshake unless it begins with "GET"
    std::string line;   // empty: nothing is reported
  };
  const std::string big_head = "GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n";
  const Case cases[] = {
      {masked_frame(2, input_payload(1), false), "WS connection ended: client frame not masked (RFC 6455 violation)"},
      {masked_frame(2, "", true, 97), "WS connection ended: frame too large"},
      {masked_frame(2, "", true, 126) + std::string(2, '\0'), "WS connection ended: frame too large"},
      {masked_frame(2, "", true, 127) + std::string(8, '\0'), "WS connection ended: frame too large"},
      {big_head, "WS connection ended: upgrade request header too large"},
      {"GET / HTTP/1.1\nSec-WebSocket-Key: x\n\n", "WS connection ended: handshake timed out after 3 s"},
      {"GET / HTTP/1.1\r\nOrigin: null\r\n\r\n", "WS connection ended: no Sec-WebSocket-Key"},
  };
  // The steady phone must not go idle while the bad ones are dealt with;
  // the whole oversized request must arrive within the handshake's limit,
  // even under Wine, where each one-byte receive is slow.
  WsTimings timings;
  timings.handshake_receive = 3s;
  timings.idle_limit = std::chrono::minutes(1);
  DryRun dry(timings);
  WsTestClient steady(dry.bridge.port);
  ASSERT_TRUE(steady.handshake());
  std::uint64_t seq = 1;
  for (const auto& c : cases) {
    dry.bridge.capture.take_err();
    {
      WsTestClient bad(dry.bridge.port);
      if (!c.bytes.starts_with("GET")) {
        ASSERT_TRUE(bad.handshake());
      }
      ASSERT_TRUE(bad.send_raw(c.bytes));
      EXPECT_TRUE(bad.closed_by_server(20s)) << c.line;
    }
    EXPECT_TRUE(dry.bridge.wait_err(c.line + "\n", 20s)) << c.line;
    // The well-behaved phone keeps being served.
    ASSERT_TRUE(steady.send_frame(2, input_payload(++seq)));
    auto ack = steady.next_non_rumble(3s);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack_seq(*ack), seq);
  }
}

TEST(WsBridge, APeerClosingAtAnyByteOfAFrameEndsSilently) {
  DryRun dry;
  const std::string frame = masked_frame(2, input_payload(3));
  for (std::size_t cut = 0; cut < frame.size(); ++cut) {
    // The handlers of the closed ones may still be cleaning up.
    ASSERT_TRUE(dry.bridge.wait_for([&] { return dry.bridge.open_connections() < kWsMaxConnections; }));
    WsTestClient phone(dry.bridge.port);
    ASSERT_TRUE(phone.handshake());
    ASSERT_TRUE(phone.send_raw(frame.substr(0, cut)));
    phone.socket.close();
  }
  dry.bridge.join_handlers();
  EXPECT_EQ(dry.bridge.err().find("WS connection ended"), std::string::npos) << dry.bridge.err();
  std::lock_guard lock(dry.server->mutex);
  EXPECT_TRUE(dry.server->sessions.sessions.empty());
}

TEST(WsBridge, ReadsAFrameStalledAcrossSeveralReceiveTimeOuts) {
  // The pauses of 400 and 600 ms both exceed the 250 ms frame time-out, so the reader has to keep
  // its partial frame through several time-outs. The second cut, at byte 8, falls two bytes into
  // the payload, after the two header bytes and the four of the key.
  DryRun dry(kWsTimings);  // no keep-alive ping within the stall
  WsTestClient phone(dry.bridge.port);
  ASSERT_TRUE(phone.handshake());
  const std::string frame = masked_frame(2, input_payload(42));
  ASSERT_TRUE(phone.send_raw(frame.substr(0, 1)));
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(phone.send_raw(frame.substr(1, 7)));
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(phone.send_raw(frame.substr(8)));
  auto ack = phone.next_non_rumble(3s);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack_seq(*ack), 42u);
}

TEST(WsBridge, GivesNoAckWhileAllPadSlotsAreTaken) {
  DryRun dry;
  {
    std::lock_guard lock(dry.server->mutex);
    const InputFrame f{};
    // One frame from each of four addresses takes the slots directly through the server, with no
    // bridge connection involved.
    for (int i = 1; i <= 4; ++i) {
      (void)apply_batch(*dry.server, "192.168.1." + std::to_string(i), SocketAddress{}, std::span(&f, 1),
                        Clock::now() + std::chrono::hours(1));
    }
  }
  WsTestClient phone(dry.bridge.port);
  ASSERT_TRUE(phone.handshake());
  ASSERT_TRUE(phone.send_frame(2, input_payload(5)));
  // The wait of 600 ms stays below the 800 ms keep-alive spacing, so a ping should not turn up and
  // be mistaken for an answer.
  EXPECT_FALSE(phone.next_non_rumble(600ms).has_value());
  ASSERT_TRUE(phone.send_frame(9, "still open"));
  auto pong = phone.next_non_rumble(3s);
  ASSERT_TRUE(pong.has_value());
  // The refused input costs the phone its ack but not its connection.
  EXPECT_EQ(pong->opcode, 0x8A);
}

TEST(WsBridge, TimesOutAClientThatSendsNothing) {
  DryRun dry;
  WsTestClient silent(dry.bridge.port);
  EXPECT_TRUE(silent.closed_by_server(3s));
  EXPECT_TRUE(dry.bridge.wait_err("WS connection ended: handshake timed out after 0.6 s\n"));
  EXPECT_EQ(dry.bridge.out().find("WS connected"), std::string::npos);
}

// The upgrade request has one time limit from accept: a peer that sends a
// byte now and then, each well within the limit, is closed when the whole
// request is late.
TEST(WsBridge, ClosesASlowSenderWhenItsWholeRequestIsLate) {
  DryRun dry;  // 600 ms for the request
  WsTestClient slow(dry.bridge.port);
  const std::string request = "GET / HTTP/1.1\r\nSec-WebSocket-Key: x\r\n\r\n";
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  for (std::size_t i = 0; i + 1 < request.size() && !closed; ++i) {
    ASSERT_TRUE(slow.send_raw(request.substr(i, 1)) || i > 0);
    closed = slow.closed_by_server(150ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(dry.bridge.wait_err("WS connection ended: handshake timed out after 0.6 s\n"));
  EXPECT_EQ(dry.bridge.out().find("WS connected"), std::string::npos);
}

// Past the bound a new connection is closed at once with a line, the open
// ones are served on, and a freed place is taken again.
TEST(WsBridge, ClosesConnectionsBeyondTheBoundAtOnce) {
  WsTimings timings = quick_timings();
  timings.handshake_receive = std::chrono::seconds(30);  // the silent ones stay
  DryRun dry(timings);
  WsTestClient phone(dry.bridge.port);
  ASSERT_TRUE(phone.handshake());
  std::vector<std::unique_ptr<WsTestClient>> silent;
  for (std::size_t i = 1; i < kWsMaxConnections; ++i) silent.push_back(std::make_unique<WsTestClient>(dry.bridge.port));
  ASSERT_TRUE(dry.bridge.wait_for([&] { return dry.bridge.open_connections() == kWsMaxConnections; }));

  WsTestClient extra(dry.bridge.port);
  EXPECT_TRUE(extra.closed_by_server(1s));
  EXPECT_TRUE(dry.bridge.wait_err("WS refused: 16 connections are open \u2014 closing the new one\n"));
  EXPECT_EQ(dry.bridge.open_connections(), kWsMaxConnections);

  ASSERT_TRUE(phone.send_frame(2, input_payload(3)));
  auto ack = phone.next_non_rumble(3s);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack_seq(*ack), 3u);

  silent.pop_back();  // its handler sees the end of the stream and goes
  ASSERT_TRUE(dry.bridge.wait_for([&] { return dry.bridge.open_connections() < kWsMaxConnections; }));
  WsTestClient next(dry.bridge.port);
  EXPECT_TRUE(next.handshake());
  phone.socket.close();
  next.socket.close();
  silent.clear();
}

// A connection whose handler or rumble pusher cannot start is refused with
// a line; the process and the other connections go on.
TEST(WsBridge, RefusesAConnectionWhoseThreadCannotStart) {
  const std::size_t active_before = active_ws_connections.load();
  DryRun dry;
  WsTestClient phone(dry.bridge.port);
  ASSERT_TRUE(phone.handshake());

  dry.bridge.failing_handler_starts = 1;
  WsTestClient no_handler(dry.bridge.port);
  EXPECT_TRUE(no_handler.closed_by_server(2s));
  EXPECT_TRUE(dry.bridge.wait_err("WS refused: cannot start a thread for the connection (" +
                                  OsError{kNoThreadResources}.text() + ") \u2014 closing it\n"));

  dry.bridge.failing_pusher_starts = 1;
  WsTestClient no_pusher(dry.bridge.port);
  ASSERT_TRUE(no_pusher.handshake());
  EXPECT_TRUE(no_pusher.closed_by_server(2s));
  EXPECT_TRUE(dry.bridge.wait_err("WS connection ended: cannot start its rumble thread: " +
                                  OsError{kNoThreadResources}.text() + "\n"));

  ASSERT_TRUE(phone.send_frame(2, input_payload(4)));
  auto ack = phone.next_non_rumble(3s);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack_seq(*ack), 4u);
  phone.socket.close();
  dry.bridge.join_handlers();
  EXPECT_EQ(active_ws_connections.load(), active_before);
  EXPECT_EQ(dry.bridge.open_connections(), 0u);
}

TEST(WsBridge, ReportsAPortThatIsTaken) {
  auto holder = TcpListener::listen_loopback(0, 1);
  ASSERT_TRUE(holder.has_value());
  const std::uint16_t port = *holder->port();
  ConsoleCapture capture;
  install_console_capture(&capture);
  ws_listener_main(std::make_shared<test::ServerWithPad<DryRunPad>>(), port);
  install_console_capture(nullptr);
  EXPECT_TRUE(capture.err.starts_with("WS bridge: cannot bind 127.0.0.1:" + std::to_string(port) + " ("));
  EXPECT_TRUE(capture.err.ends_with(") \u2014 USB-debugging transport disabled\n"));
  EXPECT_TRUE(capture.out.empty());
}

}  // namespace
}  // namespace corvel::test
