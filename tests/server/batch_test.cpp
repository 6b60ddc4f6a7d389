#include "server/batch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "server/dry_run_pad.h"
#include "support/ack.h"
#include "support/pad_server.h"

namespace corvel {
namespace {

using namespace std::chrono_literals;

const Instant t0 = Instant{} + 1000s;
constexpr std::uint16_t A = 1u << 0;
constexpr std::uint16_t B = 1u << 1;

// Records every call; attach can be made to fail and rumble set per slot.
struct RecordingPad final : PadBackend {
  bool attach_pad(std::size_t slot) override {
    attached.push_back(slot);
    return !fail_attach;
  }
  std::pair<std::uint8_t, std::uint8_t> rumble_of(std::size_t slot) const override { return rumble[slot]; }
  void write_report(std::size_t slot, const InputFrame& frame) override { writes.push_back({slot, frame}); }
  void reset_pad(std::size_t slot) override { resets.push_back(slot); }
  void detach_pad(std::size_t slot) override { detaches.push_back(slot); }

  bool fail_attach = false;
  std::array<std::pair<std::uint8_t, std::uint8_t>, 4> rumble{};
  std::vector<std::size_t> attached;
  std::vector<std::pair<std::size_t, InputFrame>> writes;
  std::vector<std::size_t> resets;
  std::vector<std::size_t> detaches;
};

// Standard error as written by the batch; checked where the stream can be
// captured in-process.
#ifndef _WIN32
#define CORVEL_CAPTURE_STDERR() testing::internal::CaptureStderr()
#define CORVEL_CAPTURED_STDERR(expected) EXPECT_EQ(testing::internal::GetCapturedStderr(), expected)
#else
#define CORVEL_CAPTURE_STDERR() (void)0
#define CORVEL_CAPTURED_STDERR(expected) (void)0
#endif

// The port is the same for every address unless a test names one, so two calls with the same text
// compare equal. Text that does not parse fails the test.
SocketAddress addr(const std::string& ip, std::uint16_t port = 40000) {
  SocketAddress a;
  EXPECT_TRUE(SocketAddress::parse_v4(ip, port, a));
  return a;
}

// The four axes get 128 unless a test passes lx, so two frames with equal buttons and lx are the
// same state and differ in seq alone.
InputFrame frame(std::uint64_t seq, std::uint16_t buttons = 0, std::uint8_t lx = 128) {
  InputFrame f;
  f.seq = seq;
  f.buttons = buttons;
  f.lx = lx;
  f.ly = 128;
  f.rx = 128;
  f.ry = 128;
  return f;
}

BatchReply apply(InputServer& server, const std::string& key, std::vector<InputFrame> frames, Instant now) {
  const std::string ip = key.starts_with("usb:") ? std::string("127.0.0.1") : key;
  return apply_batch(server, key, addr(ip), std::span<const InputFrame>(frames), now);
}

std::uint64_t ack_seq(const BatchReply& r) {
  EXPECT_TRUE(r.ack);
  if (!r.ack) return ~0ull;
  const auto seq = test::ack_seq_in(*r.ack);
  EXPECT_TRUE(seq) << "not an ACK";
  return seq.value_or(~0ull);
}

TEST(ApplyBatch, FirstFrameOfNewPhone) {
  test::ServerWithPad<DryRunPad> server;
  CORVEL_CAPTURE_STDERR();
  const BatchReply r = apply(server, "192.168.1.20", {frame(7, A)}, t0);
  CORVEL_CAPTURED_STDERR("Controller session +192.168.1.20 (active=1)\n");

  EXPECT_FALSE(r.rumble);
  EXPECT_EQ(ack_seq(r), 7u);
  const ControllerSession& s = server.sessions.sessions.at("192.168.1.20");
  EXPECT_EQ(s.slot, 0u);
  EXPECT_EQ(s.last_seq, 7u);
  EXPECT_EQ(s.last_seen, t0);
  EXPECT_FALSE(s.neutralised);
  EXPECT_EQ(s.peer, addr("192.168.1.20"));
  EXPECT_EQ(server.pad.attach_calls, 1u);
  EXPECT_EQ(server.pad.write_calls, 1u);
  ASSERT_TRUE(server.pad.last_written);
  EXPECT_EQ(server.pad.last_written->buttons, A);
  EXPECT_EQ(server.counters.ok, 1u);
  EXPECT_EQ(server.counters.pad_writes, 1u);
  EXPECT_EQ(server.counters.gaps_over_50ms, 0u);
  EXPECT_EQ(server.counters.longest_gap_ms, 0u);

  // A second phone: active=2, next slot.
  CORVEL_CAPTURE_STDERR();
  apply(server, "192.168.1.21", {frame(1)}, t0);
  CORVEL_CAPTURED_STDERR("Controller session +192.168.1.21 (active=2)\n");
  EXPECT_EQ(server.sessions.sessions.at("192.168.1.21").slot, 1u);
}

TEST(ApplyBatch, TapWithinOneBatchIsMergedAndHeld) {
  test::ServerWithPad<DryRunPad> server;
  apply(server, "192.168.1.20", {frame(9)}, t0);
  const BatchReply r = apply(server, "192.168.1.20", {frame(10, A), frame(11, 0)}, t0 + 10ms);
  EXPECT_EQ(ack_seq(r), 11u);
  EXPECT_EQ(server.counters.merged, 1u);
  EXPECT_EQ(server.counters.held, 0u);
  EXPECT_EQ(server.pad.last_written->buttons, A);
  EXPECT_EQ(server.pad.last_written->seq, 11u);
  const ControllerSession& s = server.sessions.sessions.at("192.168.1.20");
  EXPECT_EQ(s.release_deadline, t0 + 30ms);
  EXPECT_EQ(earliest_release_deadline(server.sessions), t0 + 30ms);
  EXPECT_EQ(server.counters.ok, 3u);
}

TEST(ApplyBatch, ShortPressAcrossBatchesCountsHeld) {
  test::ServerWithPad<DryRunPad> server;
  apply(server, "192.168.1.20", {frame(1, A)}, t0);
  apply(server, "192.168.1.20", {frame(2, 0)}, t0 + 5ms);
  EXPECT_EQ(server.counters.held, 1u);
  EXPECT_EQ(server.counters.merged, 0u);
  EXPECT_EQ(server.pad.last_written->buttons, A);
  EXPECT_EQ(server.counters.pad_writes, 1u);  // the held state equals the first one
}

TEST(ApplyBatch, WiredKeySkipsMergeAndHold) {
  test::ServerWithPad<DryRunPad> server;
  apply(server, "usb:3", {frame(9)}, t0);
  apply(server, "usb:3", {frame(10, A), frame(11, 0)}, t0 + 10ms);
  EXPECT_EQ(server.pad.last_written->buttons, 0);
  EXPECT_EQ(server.counters.merged, 0u);
  EXPECT_EQ(server.counters.held, 0u);
  const ControllerSession& s = server.sessions.sessions.at("usb:3");
  EXPECT_FALSE(s.release_deadline);
  EXPECT_FALSE(s.pressed_at[0]);
  EXPECT_EQ(s.last_seq, 11u);

  // A short press is not held either, and long silences are no gaps.
  apply(server, "usb:3", {frame(12, A)}, t0 + 500ms);
  apply(server, "usb:3", {frame(13, 0)}, t0 + 505ms);
  EXPECT_EQ(server.pad.last_written->buttons, 0);
  EXPECT_EQ(server.counters.held, 0u);
  EXPECT_EQ(server.counters.gaps_over_50ms, 0u);
  EXPECT_EQ(server.counters.longest_gap_ms, 0u);
}

TEST(ApplyBatch, EqualSeqLaterFrameWins) {
  test::ServerWithPad<DryRunPad> server;
  apply(server, "192.168.1.20", {frame(4)}, t0);
  const BatchReply r = apply(server, "192.168.1.20", {frame(5, 0, 10), frame(5, 0, 20)}, t0 + 1ms);
  EXPECT_EQ(ack_seq(r), 5u);
  EXPECT_EQ(server.pad.last_written->lx, 20);
  EXPECT_EQ(server.counters.ok, 3u);

  // Out of order within a batch: the largest seq is the newest.
  const BatchReply r2 = apply(server, "192.168.1.20", {frame(8, 0, 30), frame(6, 0, 40)}, t0 + 2ms);
  EXPECT_EQ(ack_seq(r2), 8u);
  EXPECT_EQ(server.pad.last_written->lx, 30);
  EXPECT_EQ(server.sessions.sessions.at("192.168.1.20").last_seq, 8u);
}

TEST(ApplyBatch, StaleFramesAndCounterRestart) {
  test::ServerWithPad<DryRunPad> server;
  apply(server, "192.168.1.20", {frame(100)}, t0);

  const BatchReply stale = apply(server, "192.168.1.20", {frame(90)}, t0 + 50ms);
  EXPECT_FALSE(stale.ack);
  EXPECT_FALSE(stale.rumble);
  EXPECT_EQ(server.counters.stale, 1u);
  EXPECT_EQ(server.counters.ok, 1u);
  const ControllerSession& s = server.sessions.sessions.at("192.168.1.20");
  EXPECT_EQ(s.last_seen, t0);
  EXPECT_EQ(s.last_seq, 100u);

  // A repeated seq is not stale; a mix counts both.
  const BatchReply mixed = apply(server, "192.168.1.20", {frame(99), frame(100), frame(1)}, t0 + 60ms);
  EXPECT_EQ(ack_seq(mixed), 100u);
  EXPECT_EQ(server.counters.stale, 3u);
  EXPECT_EQ(server.counters.ok, 2u);
}

TEST(ApplyBatch, StaleWindowBoundary) {
  struct Case {
    std::uint64_t last_seq;
    std::uint64_t seq;
    bool stale;
  };
  const Case cases[] = {
      {100, 90, true},
      {5'000'000'000, 7, false},
      {1'000'000'007, 7, true},   // exactly the window below
      {1'000'000'008, 7, false},  // one further
      {~0ull, 0, false},
      {7, 7, false},
  };
  for (const auto& c : cases) {
    test::ServerWithPad<DryRunPad> server;
    apply(server, "192.168.1.20", {frame(c.last_seq)}, t0);
    const BatchReply r = apply(server, "192.168.1.20", {frame(c.seq, B)}, t0 + 1ms);
    EXPECT_EQ(r.ack.has_value(), !c.stale) << c.last_seq << " " << c.seq;
    EXPECT_EQ(server.sessions.sessions.at("192.168.1.20").last_seq, c.stale ? c.last_seq : c.seq);
  }
}

TEST(ApplyBatch, IdenticalStateWritesOnce) {
  test::ServerWithPad<DryRunPad> server;
  EXPECT_TRUE(apply(server, "192.168.1.20", {frame(1, B)}, t0).ack);
  EXPECT_TRUE(apply(server, "192.168.1.20", {frame(2, B)}, t0 + 10ms).ack);
  EXPECT_EQ(server.counters.pad_writes, 1u);
  EXPECT_EQ(server.pad.write_calls, 1u);
  // A change in any of the eight bytes is written.
  InputFrame f = frame(3, B);
  f.ry = 0;
  apply(server, "192.168.1.20", {f}, t0 + 20ms);
  EXPECT_EQ(server.counters.pad_writes, 2u);
  // The token is not part of the state.
  f.seq = 4;
  f.token = 0xDEADBEEF;
  apply(server, "192.168.1.20", {f}, t0 + 30ms);
  EXPECT_EQ(server.counters.pad_writes, 2u);
}

TEST(ApplyBatch, RumbleSequence) {
  test::ServerWithPad<RecordingPad> server;
  apply(server, "192.168.1.20", {frame(1)}, t0);
  server.pad.rumble[0] = {200, 0};
  std::vector<std::optional<RumbleMessage>> sent;
  std::uint64_t seq = 2;
  for (int i = 0; i < 3; ++i) sent.push_back(apply(server, "192.168.1.20", {frame(seq++)}, t0 + 1ms * seq).rumble);
  server.pad.rumble[0] = {0, 0};
  for (int i = 0; i < 3; ++i) sent.push_back(apply(server, "192.168.1.20", {frame(seq++)}, t0 + 1ms * seq).rumble);

  const RumbleMessage on = make_rumble(200, 0);
  const RumbleMessage off = make_rumble(0, 0);
  const std::vector<std::optional<RumbleMessage>> expected = {on, on, on, off, std::nullopt, std::nullopt};
  EXPECT_EQ(sent, expected);
}

TEST(ApplyBatch, AllStaleBatchStillCarriesRumble) {
  test::ServerWithPad<RecordingPad> server;
  apply(server, "192.168.1.20", {frame(100)}, t0);
  server.pad.rumble[0] = {10, 20};
  const BatchReply r = apply(server, "192.168.1.20", {frame(50)}, t0 + 1ms);
  EXPECT_FALSE(r.ack);
  EXPECT_EQ(r.rumble, make_rumble(10, 20));
  EXPECT_EQ(server.sessions.sessions.at("192.168.1.20").rumble_sent, (std::pair<std::uint8_t, std::uint8_t>{10, 20}));
}

TEST(ApplyBatch, GapStatistics) {
  test::ServerWithPad<DryRunPad> server;
  Instant now = t0;
  std::uint64_t seq = 1;
  apply(server, "192.168.1.20", {frame(seq++)}, now);
  struct Step {
    Duration gap;
    std::uint64_t over50, over100, over250, longest;
  };
  const Step steps[] = {
      {50ms, 0, 0, 0, 50},
      {50ms + 999us, 0, 0, 0, 50},  // fractions of a millisecond are dropped
      {51ms, 1, 0, 0, 51},
      {101ms, 2, 1, 0, 101},
      {251ms, 3, 2, 1, 251},
      {20ms, 3, 2, 1, 251},
  };
  for (const auto& st : steps) {
    now += st.gap;
    apply(server, "192.168.1.20", {frame(seq++)}, now);
    EXPECT_EQ(server.counters.gaps_over_50ms, st.over50);
    EXPECT_EQ(server.counters.gaps_over_100ms, st.over100);
    EXPECT_EQ(server.counters.gaps_over_250ms, st.over250);
    EXPECT_EQ(server.counters.longest_gap_ms, st.longest);
  }
  // A stale batch does not refresh last_seen, so the next gap spans it.
  now += 40ms;
  apply(server, "192.168.1.20", {frame(1)}, now);
  now += 40ms;
  apply(server, "192.168.1.20", {frame(seq++)}, now);
  EXPECT_EQ(server.counters.gaps_over_50ms, 4u);
}

TEST(ApplyBatch, TransportSwitchKeepsPadWithoutNewSessionLine) {
  test::ServerWithPad<RecordingPad> server;
  apply(server, "192.168.1.20", {frame(500, A)}, t0);
  ASSERT_EQ(server.pad.writes.size(), 1u);

  CORVEL_CAPTURE_STDERR();
  const BatchReply r = apply(server, "10.66.39.2", {frame(3, A)}, t0 + 1s);
  CORVEL_CAPTURED_STDERR("");
  EXPECT_EQ(ack_seq(r), 3u);  // last_seq restarted, not stale
  EXPECT_TRUE(server.sessions.last_insert_was_transport_switch);
  EXPECT_EQ(server.sessions.sessions.size(), 1u);
  EXPECT_EQ(server.sessions.sessions.at("10.66.39.2").slot, 0u);
  EXPECT_EQ(server.counters.gaps_over_50ms, 0u);
  EXPECT_EQ(server.counters.longest_gap_ms, 0u);
  // Written again although the state is unchanged, since last_state was reset.
  EXPECT_EQ(server.pad.writes.size(), 2u);
  EXPECT_TRUE(server.pad.detaches.empty());
}

TEST(ApplyBatch, AttachFailureRemovesTheSession) {
  test::ServerWithPad<RecordingPad> server;
  server.pad.fail_attach = true;
  CORVEL_CAPTURE_STDERR();
  const BatchReply r = apply(server, "192.168.1.20", {frame(1, A)}, t0);
  CORVEL_CAPTURED_STDERR("");
  EXPECT_FALSE(r.ack);
  EXPECT_FALSE(r.rumble);
  EXPECT_TRUE(server.sessions.sessions.empty());
  EXPECT_FALSE(server.sessions.slots_in_use[0]);
  EXPECT_EQ(server.counters, ServerCounters{});
  EXPECT_TRUE(server.pad.writes.empty());

  server.pad.fail_attach = false;
  const BatchReply again = apply(server, "192.168.1.20", {frame(2, A)}, t0 + 5ms);
  EXPECT_EQ(ack_seq(again), 2u);
  EXPECT_EQ(server.pad.attached, (std::vector<std::size_t>{0, 0}));
  EXPECT_EQ(server.counters.ok, 1u);
}

TEST(ApplyBatch, FullTableDropsSilently) {
  test::ServerWithPad<RecordingPad> server;
  for (int i = 0; i < 4; ++i) apply(server, "192.168.1." + std::to_string(20 + i), {frame(1)}, t0);
  const ServerCounters before = server.counters;
  CORVEL_CAPTURE_STDERR();
  const BatchReply r = apply(server, "192.168.1.99", {frame(1)}, t0 + 1ms);
  CORVEL_CAPTURED_STDERR("");
  EXPECT_FALSE(r.ack);
  EXPECT_FALSE(r.rumble);
  EXPECT_EQ(server.counters, before);
  EXPECT_EQ(server.pad.attached.size(), 4u);
}

TEST(ApplyBatch, NeutralisedSessionWritesAgainOnNextFrame) {
  test::ServerWithPad<DryRunPad> server;
  apply(server, "192.168.1.20", {frame(1, B)}, t0);
  const auto actions = reap_sessions(server.sessions, t0 + 600ms);
  ASSERT_EQ(actions.size(), 1u);
  apply(server, "192.168.1.20", {frame(2, B)}, t0 + 700ms);
  EXPECT_EQ(server.counters.pad_writes, 2u);
  EXPECT_FALSE(server.sessions.sessions.at("192.168.1.20").neutralised);
}

TEST(ApplyBatch, EmptyFrameListCreatesNothing) {
  test::ServerWithPad<RecordingPad> server;
  const BatchReply r = apply_batch(server, "192.168.1.20", addr("192.168.1.20"), {}, t0);
  EXPECT_FALSE(r.ack);
  EXPECT_TRUE(server.sessions.sessions.empty());
  EXPECT_TRUE(server.pad.attached.empty());
}

// An unset failure is distinct from any text, and both setters' values come back unchanged from
// the getters.
TEST(ServerStatus, StartsEmpty) {
  ServerStatus status;
  EXPECT_FALSE(status.failure());
  EXPECT_TRUE(status.devices().empty());
  EXPECT_EQ(status.connected.load(std::memory_order_relaxed), 0u);
  EXPECT_FALSE(status.running.load(std::memory_order_relaxed));
  status.set_failure("driver missing");
  status.set_devices({DeviceInfo{"Pixel", 2, true}});
  EXPECT_EQ(status.failure(), "driver missing");
  EXPECT_EQ(status.devices(), (std::vector<DeviceInfo>{DeviceInfo{"Pixel", 2, true}}));
}

}  // namespace
}  // namespace corvel
