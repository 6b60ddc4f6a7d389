#include "server/housekeeping.h"

#include <gtest/gtest.h>

#include "fakes/vyr_phone.h"
#include "platform/console.h"
#include "server/batch.h"
#include "server/bridge_counters.h"
#include "server/dispatch.h"
#include "server/dry_run_pad.h"
#include "support/pad_server.h"

namespace corvel {
namespace {

using namespace std::chrono_literals;

// A failed parse is reported with EXPECT because the ASSERT macros return without a value, which a
// function returning an address cannot do.
SocketAddress addr(const char* ip, std::uint16_t port = 5000) {
  SocketAddress a;
  EXPECT_TRUE(SocketAddress::parse_v4(ip, port, a));
  return a;
}

// The four stick axes are the same in each frame, so two frames differ in pad state only through
// their buttons.
InputFrame frame(std::uint64_t seq, std::uint16_t buttons) {
  InputFrame f;
  f.seq = seq;
  f.buttons = buttons;
  f.lx = f.ly = f.rx = f.ry = 128;
  return f;
}

struct HousekeepingTest : ::testing::Test {
  test::ServerWithPad<DryRunPad> server;
  ServerStatus status;
  Instant t0 = Clock::now();
  std::optional<Instant> deadline;
  std::vector<bool> tuner_calls;
  // Keeps the argument of each call in order, so a test can check both how often the tuner ran and
  // what it was last told.
  std::function<void(bool)> tuner = [this](bool c) { tuner_calls.push_back(c); };

  // Uses the address text as the session key too. The deadline is worked out again after the batch
  // because a press in it may have to be held, and the passes take the deadline from here.
  void batch(const char* ip, std::vector<InputFrame> frames, Instant now) {
    apply_batch(server, ip, addr(ip), frames, now);
    deadline = earliest_release_deadline(server.sessions);
  }
};

TEST_F(HousekeepingTest, ReleasePassLetsGoOfATapAfterItsMinimumPress) {
  // A tap pressed and released within one batch is held by the minimum press.
  batch("192.168.1.20", {frame(1, 0x0001), frame(2, 0)}, t0);
  ASSERT_TRUE(deadline);
  EXPECT_EQ(*deadline, t0 + 20ms);
  const auto writes = server.counters.pad_writes;
  ASSERT_TRUE(server.pad.last_written);
  EXPECT_EQ(server.pad.last_written->buttons, 0x0001);

  release_pass(server, deadline, t0 + 19ms);  // not yet due
  EXPECT_EQ(server.counters.pad_writes, writes);

  release_pass(server, deadline, t0 + 20ms);
  EXPECT_EQ(server.counters.pad_writes, writes + 1);
  EXPECT_EQ(server.pad.last_written->buttons, 0);
  EXPECT_FALSE(deadline);
}

TEST_F(HousekeepingTest, SilentSessionsAreNeutralisedOnceThenRemoved) {
  batch("192.168.1.20", {frame(1, 0x0001)}, t0);
  once_a_second_pass(server, status, deadline, tuner, t0 + 400ms);
  EXPECT_EQ(server.pad.reset_calls, 0u);

  once_a_second_pass(server, status, deadline, tuner, t0 + 600ms);
  EXPECT_EQ(server.pad.reset_calls, 1u);
  EXPECT_EQ(server.counters.neutral_resets, 1u);
  once_a_second_pass(server, status, deadline, tuner, t0 + 1600ms);
  EXPECT_EQ(server.pad.reset_calls, 1u);  // once per silence

  once_a_second_pass(server, status, deadline, tuner, t0 + 3200ms);
  EXPECT_EQ(server.pad.detach_calls, 1u);
  EXPECT_TRUE(server.sessions.sessions.empty());
  EXPECT_EQ(tuner_calls.back(), false);
  EXPECT_EQ(status.connected.load(), 0u);
}

TEST_F(HousekeepingTest, DeviceNamesExpireAfterThirtySeconds) {
  // There is no session for this address, so the entry ages by its own time stamp. At exactly 30 s
  // it is already too old.
  server.device_names["192.168.1.20"] = {"Pixel", t0};
  once_a_second_pass(server, status, deadline, tuner, t0 + 29500ms);
  EXPECT_TRUE(server.device_names.contains("192.168.1.20"));
  once_a_second_pass(server, status, deadline, tuner, t0 + 30s);
  EXPECT_FALSE(server.device_names.contains("192.168.1.20"));
}

TEST_F(HousekeepingTest, PublishesConnectedCountAndDevicesBySlot) {
  server.settings.tether_subnets = {"10.66.39"};
  // Slots are taken in creation order: 10.66.39.2 gets 0, usb:1 gets 1, 192.168.1.20 gets 2.
  batch("10.66.39.2", {frame(1, 0)}, t0);
  // The key is not an IP address, so the batch helper could not parse it; the session gets a
  // loopback address instead.
  apply_batch(server, "usb:1", addr("127.0.0.1"), std::vector<InputFrame>{frame(1, 0)}, t0);
  batch("192.168.1.20", {frame(1, 0)}, t0);
  server.device_names["192.168.1.20"] = {"Pixel", t0};
  // Freeing the lowest slot and filling it again makes slot order differ from creation order,
  // which the device list below depends on.
  remove_session(server.sessions, "10.66.39.2");  // frees slot 0
  batch("10.66.39.3", {frame(1, 0)}, t0);           // takes slot 0 again

  // This counter lives outside the fixture, so it is put back right after the pass to keep it from
  // reaching other tests.
  active_ws_connections = 1;
  once_a_second_pass(server, status, deadline, tuner, t0 + 100ms);
  active_ws_connections = 0;

  // The usb:1 session is not counted on its own, as its WebSocket connection stands for it;
  // counting both would give 4.
  EXPECT_EQ(status.connected.load(), 3u);  // two network sessions + one WebSocket connection
  ASSERT_EQ(tuner_calls.size(), 1u);
  EXPECT_TRUE(tuner_calls[0]);
  const auto devices = status.devices();
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0], (DeviceInfo{std::nullopt, 0, true}));   // tether subnet
  EXPECT_EQ(devices[1], (DeviceInfo{std::nullopt, 1, true}));   // USB bridge
  EXPECT_EQ(devices[2], (DeviceInfo{"Pixel", 2, false}));       // Wi-Fi
}

TEST_F(HousekeepingTest, PeersLiveWhileTheirAddressHasASessionAndTenMinutesAfter) {
  std::array<std::uint8_t, 32> psk{};
  batch("192.168.1.20", {frame(1, 0)}, t0);
  server.peers.emplace("192.168.1.20", make_vyr_peer(psk));
  // The creation time is set by hand so that the 30 s grace is measured from t0.
  server.peers.at("192.168.1.20").created = t0;
  server.peers.emplace("192.168.1.99", make_vyr_peer(psk));  // never had a session
  server.peers.at("192.168.1.99").created = t0;

  // This pass sees the session alive and notes the address as active at t0 + 1 s. The ten minutes
  // count from that instant, not from the later removal of the session.
  once_a_second_pass(server, status, deadline, tuner, t0 + 1s);
  EXPECT_TRUE(server.peers.contains("192.168.1.20"));
  EXPECT_TRUE(server.peers.contains("192.168.1.99"));  // still within its grace

  once_a_second_pass(server, status, deadline, tuner, t0 + 4s);  // session removed after 3 s
  EXPECT_TRUE(server.sessions.sessions.empty());
  EXPECT_TRUE(server.peers.contains("192.168.1.20"));

  // A peer that never had a session gets 30 s from its handshake.
  once_a_second_pass(server, status, deadline, tuner, t0 + 30s - 1ns);
  EXPECT_TRUE(server.peers.contains("192.168.1.99"));
  once_a_second_pass(server, status, deadline, tuner, t0 + 30s);
  EXPECT_FALSE(server.peers.contains("192.168.1.99"));
  EXPECT_TRUE(server.peers.contains("192.168.1.20"));

  // 599 s after the last activity the peer is still there; at 600 s it goes, and its activity
  // entry with it.
  once_a_second_pass(server, status, deadline, tuner, t0 + 1s + 599s);
  EXPECT_TRUE(server.peers.contains("192.168.1.20"));
  EXPECT_FALSE(server.peers.contains("192.168.1.99"));
  once_a_second_pass(server, status, deadline, tuner, t0 + 1s + 600s);
  EXPECT_FALSE(server.peers.contains("192.168.1.20"));
  EXPECT_TRUE(server.peer_last_active.empty());
}

TEST_F(HousekeepingTest, ActivityOfAddressesWithoutAPeerGoesAmongOtherPeers) {
  std::array<std::uint8_t, 32> psk{};
  for (const char* ip : {"10.0.0.1", "10.0.0.3", "10.0.0.5"}) {
    server.peers.emplace(ip, make_vyr_peer(psk));
    server.peers.at(ip).created = t0;
  }
  // Activity before, between and after the peers, some without a peer.
  for (const char* ip : {"10.0.0.0", "10.0.0.1", "10.0.0.2", "10.0.0.5", "10.0.0.9"}) {
    server.peer_last_active.emplace(ip, t0);
  }
  once_a_second_pass(server, status, deadline, tuner, t0 + 40s);
  // The two with activity are kept; the one without is past its grace.
  EXPECT_EQ(server.peers.size(), 2u);
  EXPECT_TRUE(server.peers.contains("10.0.0.1"));
  EXPECT_TRUE(server.peers.contains("10.0.0.5"));
  std::vector<std::string> left;
  for (const auto& [ip, at] : server.peer_last_active) left.push_back(ip);
  EXPECT_EQ(left, (std::vector<std::string>{"10.0.0.1", "10.0.0.5"}));

  once_a_second_pass(server, status, deadline, tuner, t0 + 600s);
  EXPECT_TRUE(server.peers.empty());
  EXPECT_TRUE(server.peer_last_active.empty());
}

// Found by the dispatch fuzz target: a peer that a failed CONFIRM removed
// while it was the only peer left its address's activity behind for good
// (the pruning is skipped while there are no peers), and a new handshake
// from that address ten minutes later lost its peer at the next pass, before
// the phone's first DATA.
TEST_F(HousekeepingTest, AnAddressWithoutAPeerKeepsNoActivityAlsoWhenNoPeerIsLeft) {
  const test::Key32 psk = test::pattern32(7);
  server.psk = Secret<32>{std::span<const std::uint8_t, 32>(psk)};
  test::VyrPhone phone(0x40, psk);
  const ReplySender ignore = [](std::span<const std::uint8_t>, const SocketAddress&,
                                const std::optional<ArrivalInfo>&) {};
  const SecretSource secrets = [] { return draw_vyr_secret(); };
  const auto handshake = [&](std::vector<std::uint8_t> message, Instant now) {
    dispatch_handshakes(server, {HandshakeEntry{std::move(message), addr("192.168.1.20"), std::nullopt}}, ignore,
                        secrets, now, nullptr);
  };

  batch("192.168.1.20", {frame(1, 0)}, t0);
  handshake(phone.hello(), t0);
  once_a_second_pass(server, status, deadline, tuner, t0 + 1s);  // the address's activity: t0 + 1 s
  once_a_second_pass(server, status, deadline, tuner, t0 + 4s);  // its session is removed
  handshake(phone.hello(), t0 + 5s);
  std::vector<std::uint8_t> wrong_confirm(kVyrConfirmMinSize, 0);
  wrong_confirm[0] = kVyrConfirmType;
  handshake(wrong_confirm, t0 + 5s);
  ASSERT_TRUE(server.peers.empty());
  once_a_second_pass(server, status, deadline, tuner, t0 + 6s);
  EXPECT_TRUE(server.peer_last_active.empty());

  handshake(phone.hello(), t0 + 700s);
  once_a_second_pass(server, status, deadline, tuner, t0 + 701s);
  EXPECT_TRUE(server.peers.contains("192.168.1.20"));
}

TEST_F(HousekeepingTest, TetherChangesReplaceTheList) {
  server.settings.tether_subnets = {"10.66.39"};
  tether_check(server, [] { return std::vector<std::string>{"10.66.39"}; });
  EXPECT_EQ(server.settings.tether_subnets, std::vector<std::string>{"10.66.39"});
  // An empty detection result is a valid answer too and clears the list instead of keeping the old
  // one.
  tether_check(server, [] { return std::vector<std::string>{}; });
  EXPECT_TRUE(server.settings.tether_subnets.empty());
}

TEST_F(HousekeepingTest, TimerStepsRunOnTheirIntervals) {
  HousekeepingTimers timers;
  timers.reset(t0);
  CycleFigures figures;
  int detections = 0;
  // The detector counts its calls and finds no subnets; the flag before the tuner switches
  // detection on.
  HousekeepingContext ctx{status, true, tuner, [&] {
                            ++detections;
                            return std::vector<std::string>{};
                          }};
  run_timer_steps(server, ctx, timers, figures, deadline, t0 + 999ms);
  EXPECT_TRUE(tuner_calls.empty());
  run_timer_steps(server, ctx, timers, figures, deadline, t0 + 1s);
  EXPECT_EQ(tuner_calls.size(), 1u);
  EXPECT_EQ(detections, 0);
  run_timer_steps(server, ctx, timers, figures, deadline, t0 + 5s);
  EXPECT_EQ(detections, 1);
  ctx.auto_tether = false;
  // Six seconds after the last detection the interval has passed again, so the count stays at 1
  // because of the flag alone.
  run_timer_steps(server, ctx, timers, figures, deadline, t0 + 11s);
  EXPECT_EQ(detections, 1);  // given subnets are never re-detected
}

// With a detection thread, a new list is taken in the first cycle after its
// detection finished, not up to 5 s later on a timer of the loop's own.
TEST(TimerSteps, TakeEachNewTetherListInTheCycleAfterItsDetection) {
  test::ServerWithPad<DryRunPad> server;
  server.settings.tether_subnets = {};
  ServerStatus status;
  HousekeepingTimers timers;
  const Instant t0 = Clock::now();
  timers.reset(t0);
  CycleFigures figures;
  std::optional<Instant> deadline;
  std::uint64_t finished = 0;
  std::vector<std::string> latest;
  int taken = 0;
  HousekeepingContext ctx{status, true, [](bool) {},
                          [&] {
                            ++taken;
                            return latest;
                          },
                          nullptr, [&] { return finished; }};
  ConsoleCapture console;
  install_console_capture(&console);
  run_timer_steps(server, ctx, timers, figures, deadline, t0 + 5s);
  EXPECT_EQ(taken, 0);  // no detection has finished yet

  // The thread's detection finishes 1.3 s into the loop's 5 s.
  latest = {"10.66.39"};
  finished = 1;
  run_timer_steps(server, ctx, timers, figures, deadline, t0 + 6300ms);
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(server.settings.tether_subnets, std::vector<std::string>{"10.66.39"});
  EXPECT_EQ(console.take_out(), "tether adapters changed: [\"10.66.39\"]\n");
  run_timer_steps(server, ctx, timers, figures, deadline, t0 + 11400ms);
  EXPECT_EQ(taken, 1);  // nothing new

  latest = {};
  finished = 2;
  run_timer_steps(server, ctx, timers, figures, deadline, t0 + 11600ms);
  EXPECT_EQ(taken, 2);
  EXPECT_TRUE(server.settings.tether_subnets.empty());
  install_console_capture(nullptr);
}

TEST(Statistics, BlockShowsCountersAndHandleTimes) {
  CycleFigures figures;
  StatisticsSnapshot snap;
  EXPECT_EQ(format_statistics(snap, figures), "");  // no frame seen yet

  snap.keys = {"192.168.1.20"};
  snap.counters.ok = 7;
  snap.counters.longest_gap_ms = 80;
  // Times are in nanoseconds, followed by the batches drained in the cycle. The two samples
  // average (100 + 300) / 2 = 200 us and the batches (3 + 1) / 2 = 2.00; with two samples p50
  // takes the upper one.
  figures.record_cycle(100'000, 3);
  figures.record_cycle(300'000, 1);
  EXPECT_EQ(format_statistics(snap, figures),
            "sessions=1 [\"192.168.1.20\"] ok=7 stale=0 rejected=0 pad_writes=0\n"
            "  wifi: gaps>50ms=0 >100ms=0 >250ms=0 longest=80ms (last 5 s) | merged=0 held=0 neutral_resets=0\n"
            "  our handle time: n=2 avg=200.0us p50=300.0us p95=300.0us max=300.0us  | batches drained: avg=2.00 "
            "max=3\n");
  // Formatting also empties the figures, so each block covers only the cycles since the one
  // before.
  EXPECT_TRUE(figures.samples_ns.empty());
  EXPECT_EQ(figures.drained_max, 0u);

  snap.established = 1;
  snap.counters.vyr_ok = 4;
  snap.counters.vyr_dropped = 2;
  const std::string second = format_statistics(snap, figures);
  EXPECT_NE(second.find("pad_writes=0 vyr=[established=1 ok=4 dropped=2]\n"), std::string::npos);
  EXPECT_EQ(second.find("our handle time"), std::string::npos);  // no samples since
}

TEST(Statistics, SamplesAreCapped) {
  CycleFigures figures;
  for (int i = 0; i < 9000; ++i) figures.record_cycle(1000, 1);
  EXPECT_EQ(figures.samples_ns.size(), kMaxHandleSamples);
  // The cap limits the stored samples only; the sum still includes all 9000 cycles.
  EXPECT_EQ(figures.drained_sum, 9000u);
}

TEST(Statistics, QuotedListEscapes) {
  EXPECT_EQ(quoted_list({}), "[]");
  // Quotes and backslashes inside an item each get a backslash in front, so a"b\c is written as
  // "a\"b\\c".
  EXPECT_EQ(quoted_list({"10.66.39", "a\"b\\c"}), "[\"10.66.39\", \"a\\\"b\\\\c\"]");
}

TEST_F(HousekeepingTest, StatisticsStepResetsLongestGap) {
  CycleFigures figures;
  server.counters.ok = 1;
  server.counters.longest_gap_ms = 80;
  statistics_step(server, figures, nullptr);
  EXPECT_EQ(server.counters.longest_gap_ms, 0u);
}

}  // namespace
}  // namespace corvel
