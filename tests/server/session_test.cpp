/*
 * Drives the controller session table and the minimum press time with times made by hand, so
 * nothing here reads the clock. The table maps a device key to a session that holds one of four
 * slots; get_or_insert_session fills it, while remove_session and reap_sessions empty it. Silence
 * is the gap between a session's last_seen and the time passed in, and it decides both whether a
 * new key takes over an old session and what reaping does. The press tests keep one session in
 * PadTimeline and feed each result back into it, so their steps depend on running in time order.
 */
#include "server/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace corvel {
namespace {

using namespace std::chrono_literals;

// Lies well away from a default Instant, so a last_seen that was never set cannot pass for t0.
const Instant t0 = Instant{} + 1000s;

// Uses EXPECT_TRUE because the ASSERT macros return void and would not compile in a function that
// returns a value.
SocketAddress addr(const std::string& ip, std::uint16_t port = 40000) {
  SocketAddress a;
  EXPECT_TRUE(SocketAddress::parse_v4(ip, port, a));
  return a;
}

// Checks that the slot marks and the sessions agree in both directions: as many marks as sessions,
// and each session's slot marked. A mark left behind by a removal or a session without a mark
// fails here.
void expect_invariants(const SessionTable& t) {
  std::size_t marked = 0;
  for (bool b : t.slots_in_use) marked += b;
  EXPECT_EQ(marked, t.sessions.size());
  std::array<int, 4> owners{};
  for (const auto& [key, s] : t.sessions) {
    EXPECT_EQ(key, s.key);
    // Has to stop the helper, since the next lines index two arrays of four with this slot. It
    // leaves only this function; the calling test goes on.
    ASSERT_LT(s.slot, 4u);
    EXPECT_TRUE(t.slots_in_use[s.slot]);
    // Counts owners per slot: the first session in a slot gives 1, a second one gives 2 and fails.
    EXPECT_EQ(++owners[s.slot], 1) << "slot shared";
  }
}

// Standard output as written by the switch line; checked where the stream can
// be captured in-process.
#ifndef _WIN32
#define CORVEL_CAPTURE_STDOUT() testing::internal::CaptureStdout()
// Ends the capture begun by CORVEL_CAPTURE_STDOUT, so the two must be used as a pair and in that
// order.
#define CORVEL_CAPTURED_STDOUT(expected) EXPECT_EQ(testing::internal::GetCapturedStdout(), expected)
#else
// A void expression keeps the semicolon at the point of use valid, and the expected text is
// dropped unread.
#define CORVEL_CAPTURE_STDOUT() (void)0
#define CORVEL_CAPTURED_STDOUT(expected) (void)0
#endif

// The two wired forms match differently: "usb:" is a prefix that needs its colon, while "aoa" must
// be the whole key, so "aoa1" is not wired. Case counts, and "xusb:1" shows that the prefix must
// stand at the start.
TEST(WiredKey, ByteWisePrefix) {
  struct Case {
    const char* key;
    bool wired;
  };
  const Case cases[] = {{"usb:1", true},     {"usb:", true},  {"aoa", true},      {"usb", false},
                        {"USB:1", false},     {"aoa1", false}, {"ao", false},      {"", false},
                        {"192.168.1.2", false}, {"Aoa", false}, {"xusb:1", false}};
  for (const auto& c : cases) EXPECT_EQ(is_wired_key(c.key), c.wired) << c.key;
}

// A key without a dot is its own prefix, which the transport switch relies on when it compares
// such keys.
TEST(KeyPrefix, TextBeforeLastDot) {
  EXPECT_EQ(key_prefix("192.168.1.23"), "192.168.1");
  EXPECT_EQ(key_prefix("10.66.39.2"), "10.66.39");
  EXPECT_EQ(key_prefix("nodot"), "nodot");
  EXPECT_EQ(key_prefix("a."), "a");
  EXPECT_EQ(key_prefix(""), "");
}

TEST(GetOrInsert, NewSessionsTakeLowestFreeSlot) {
  SessionTable t;
  ControllerSession* a = get_or_insert_session(t, "192.168.1.20", addr("192.168.1.20"), t0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->slot, 0u);
  EXPECT_EQ(a->key, "192.168.1.20");
  EXPECT_EQ(a->last_seen, t0);
  // A new session starts out neutralised, so reaping gives it no Neutral action while the flag
  // stays set.
  EXPECT_TRUE(a->neutralised);
  EXPECT_FALSE(a->last_state);
  EXPECT_FALSE(a->release_deadline);
  EXPECT_EQ(a->last_seq, 0u);
  EXPECT_EQ(a->rumble_sent, (std::pair<std::uint8_t, std::uint8_t>{0, 0}));
  EXPECT_FALSE(t.last_insert_was_transport_switch);

  // Same subnet, even after 1 s of silence: its own session.
  ASSERT_EQ(get_or_insert_session(t, "192.168.1.31", addr("192.168.1.31"), t0 + 1s)->slot, 1u);
  ASSERT_EQ(get_or_insert_session(t, "usb:1", addr("127.0.0.1"), t0 + 1s)->slot, 2u);
  ASSERT_EQ(get_or_insert_session(t, "10.0.0.2", addr("10.0.0.2"), t0 + 1s)->slot, 3u);
  expect_invariants(t);

  // A fifth phone: none, nothing changes.
  const auto before = t.sessions.size();
  // All four slots are taken, so the result is null and callers have to check it before use.
  EXPECT_EQ(get_or_insert_session(t, "10.0.0.3", addr("10.0.0.3"), t0 + 2s), nullptr);
  EXPECT_EQ(t.sessions.size(), before);
  EXPECT_FALSE(t.sessions.contains("10.0.0.3"));
  expect_invariants(t);

  // A freed slot in the middle is reused first.
  ASSERT_TRUE(remove_session(t, "192.168.1.31"));
  // Slots 0, 2 and 3 are still taken, so the lowest free one is 1.
  EXPECT_EQ(get_or_insert_session(t, "10.0.0.3", addr("10.0.0.3"), t0 + 2s)->slot, 1u);
  expect_invariants(t);
}

TEST(GetOrInsert, ExistingSessionOnlyUpdatesPeer) {
  SessionTable t;
  get_or_insert_session(t, "192.168.1.20", addr("192.168.1.20", 1), t0);
  ControllerSession* s = get_or_insert_session(t, "192.168.1.20", addr("192.168.1.20", 2), t0 + 2s);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->peer.port, 2);
  // A lookup alone does not count as a sign of life: last_seen stays at t0 although the call
  // passed t0 + 2s. Code that receives traffic has to refresh it itself.
  EXPECT_EQ(s->last_seen, t0);
  EXPECT_EQ(t.sessions.size(), 1u);
}

TEST(TransportSwitch, LoneSilentSessionMovesAndKeepsSlot) {
  SessionTable t;
  ControllerSession* s = get_or_insert_session(t, "192.168.1.20", addr("192.168.1.20"), t0);
  // Take slot 0 then 1, free 0, so the moved session keeps slot 1 (not just the lowest).
  get_or_insert_session(t, "192.168.1.21", addr("192.168.1.21"), t0);
  remove_session(t, "192.168.1.20");
  // The pointer taken above belonged to the session just removed, so it is read again. One session
  // is left, hence begin() is the one in slot 1.
  s = &t.sessions.begin()->second;
  // Each field gets a value other than its default, so that a reset and a carried-over value can
  // be told apart after the move.
  s->last_seq = 77;
  s->last_state = PadState{1, 2, 3, 4, 5, 6, 7};
  s->release_deadline = t0 + 20ms;
  s->pressed_at[3] = t0;
  s->rumble_sent = {200, 10};
  s->neutralised = false;

  CORVEL_CAPTURE_STDOUT();
  // The remaining session was last seen at t0, so its silence is 1 s, and the prefixes 192.168.1
  // and 10.66.39 differ.
  ControllerSession* moved = get_or_insert_session(t, "10.66.39.2", addr("10.66.39.2", 5555), t0 + 1s);
  CORVEL_CAPTURED_STDOUT(
      "Controller session 192.168.1.21 -> 10.66.39.2 (single-device transport switch; pad + XInput slot kept)\n");
  ASSERT_NE(moved, nullptr);
  EXPECT_TRUE(t.last_insert_was_transport_switch);
  EXPECT_EQ(t.sessions.size(), 1u);
  EXPECT_FALSE(t.sessions.contains("192.168.1.21"));
  EXPECT_EQ(moved->key, "10.66.39.2");
  EXPECT_EQ(moved->slot, 1u);
  // Unlike a plain lookup, a switch sets last_seen, so the moved session starts with no silence.
  EXPECT_EQ(moved->last_seen, t0 + 1s);
  EXPECT_EQ(moved->peer, addr("10.66.39.2", 5555));
  // What belongs to the old stream of frames starts afresh: the sequence number falls from 77 to
  // 0, and the last state, the deadline and the press times are gone.
  EXPECT_EQ(moved->last_seq, 0u);
  EXPECT_FALSE(moved->last_state);
  EXPECT_FALSE(moved->release_deadline);
  EXPECT_FALSE(moved->pressed_at[3]);
  // What describes the pad itself is carried over: the slot, the rumble values last sent and the
  // neutralised flag.
  EXPECT_EQ(moved->rumble_sent, (std::pair<std::uint8_t, std::uint8_t>{200, 10}));
  EXPECT_FALSE(moved->neutralised);
  expect_invariants(t);

  // The next call resets the flag.
  get_or_insert_session(t, "10.66.39.2", addr("10.66.39.2"), t0 + 1s);
  EXPECT_FALSE(t.last_insert_was_transport_switch);
}

TEST(TransportSwitch, Conditions) {
  struct Case {
    const char* label;
    const char* existing;
    const char* incoming;
    Duration silence;
    bool switched;
  };
  // The silence must lie strictly between 0.5 s and 3.5 s, the prefixes must differ and neither
  // key may be wired. No reaping runs in this test, so a session silent for more than 3 s is still
  // there to be switched.
  const Case cases[] = {
      {"1 s, other subnet", "192.168.1.20", "10.66.39.2", 1s, true},
      {"0.3 s: too soon", "192.168.1.20", "10.66.39.2", 300ms, false},
      {"exactly 0.5 s", "192.168.1.20", "10.66.39.2", 500ms, false},
      {"just over 0.5 s", "192.168.1.20", "10.66.39.2", 500ms + 1ns, true},
      {"just under 3.5 s", "192.168.1.20", "10.66.39.2", 3500ms - 1ns, true},
      {"exactly 3.5 s", "192.168.1.20", "10.66.39.2", 3500ms, false},
      {"same prefix", "192.168.1.20", "192.168.1.31", 1s, false},
      {"new key wired", "192.168.1.20", "usb:1", 1s, false},
      {"existing key wired", "usb:1", "192.168.1.20", 1s, false},
      {"aoa existing", "aoa", "192.168.1.20", 1s, false},
      {"keys without dots differ", "hosta", "hostb", 1s, true},
  };
  for (const auto& c : cases) {
    SessionTable t;
    // Both peers are in 10.0.0, even in the cases that switch, so it is the keys and not the
    // addresses that decide.
    get_or_insert_session(t, c.existing, addr("10.0.0.1"), t0);
    ControllerSession* s = get_or_insert_session(t, c.incoming, addr("10.0.0.2"), t0 + c.silence);
    ASSERT_NE(s, nullptr) << c.label;
    EXPECT_EQ(t.last_insert_was_transport_switch, c.switched) << c.label;
    EXPECT_EQ(t.sessions.size(), c.switched ? 1u : 2u) << c.label;
    // A switch keeps slot 0 of the lone session; otherwise the newcomer is a second session and
    // takes slot 1.
    EXPECT_EQ(s->slot, c.switched ? 0u : 1u) << c.label;
    expect_invariants(t);
  }
}

TEST(TransportSwitch, ClockEarlierThanLastSeenIsNoSilence) {
  SessionTable t;
  get_or_insert_session(t, "192.168.1.20", addr("192.168.1.20"), t0 + 2s);
  // The silence would be minus 2 s, which must not wrap into a large value and look like a switch.
  get_or_insert_session(t, "10.66.39.2", addr("10.66.39.2"), t0);
  EXPECT_FALSE(t.last_insert_was_transport_switch);
  EXPECT_EQ(t.sessions.size(), 2u);
}

TEST(TransportSwitch, NeverWithTwoSessions) {
  for (Duration silence : {Duration(300ms), Duration(1s), Duration(3s)}) {
    SessionTable t;
    get_or_insert_session(t, "192.168.1.20", addr("192.168.1.20"), t0);
    // Comes with no silence at all, so it becomes a second session instead of replacing the first.
    get_or_insert_session(t, "10.66.39.2", addr("10.66.39.2"), t0);
    // With 1 s and 3 s the silence would allow a switch, so there it is the number of sessions
    // that prevents it.
    get_or_insert_session(t, "172.16.0.5", addr("172.16.0.5"), t0 + silence);
    EXPECT_FALSE(t.last_insert_was_transport_switch);
    EXPECT_EQ(t.sessions.size(), 3u);
  }
}

TEST(RemoveSession, FreesSlotOrReturnsNone) {
  SessionTable t;
  get_or_insert_session(t, "192.168.1.20", addr("192.168.1.20"), t0);
  EXPECT_FALSE(remove_session(t, "192.168.1.99"));
  EXPECT_EQ(t.sessions.size(), 1u);
  auto removed = remove_session(t, "192.168.1.20");
  ASSERT_TRUE(removed);
  // The removed session is handed to the caller and can still be read once the table is empty.
  EXPECT_EQ(removed->key, "192.168.1.20");
  EXPECT_FALSE(t.slots_in_use[0]);
  EXPECT_TRUE(t.sessions.empty());
  EXPECT_FALSE(remove_session(t, "192.168.1.20"));
}

TEST(ReapSessions, BoundsAreExclusive) {
  struct Case {
    Duration silence;
    bool neutralised_before;
    std::vector<SessionActionKind> actions;
    bool still_there;
  };
  // Neutral needs more than 500 ms of silence and removal more than 3 s; the exact bounds still
  // fall on the earlier side. Past 3 s there is a single Removed action, even if the session was
  // never neutralised before.
  const Case cases[] = {
      {400ms, false, {}, true},
      {500ms, false, {}, true},
      {500ms + 1ns, false, {SessionActionKind::Neutral}, true},
      {600ms, true, {}, true},  // already neutral: no second action
      {3s, false, {SessionActionKind::Neutral}, true},
      {3s + 1ns, false, {SessionActionKind::Removed}, false},
      {3200ms, false, {SessionActionKind::Removed}, false},
      {3200ms, true, {SessionActionKind::Removed}, false},
  };
  for (const auto& c : cases) {
    SessionTable t;
    ControllerSession* s = get_or_insert_session(t, "192.168.1.20", addr("192.168.1.20"), t0);
    // Must be set by hand, because a new session already counts as neutralised and would yield no
    // Neutral action.
    s->neutralised = c.neutralised_before;
    const auto actions = reap_sessions(t, t0 + c.silence);
    std::vector<SessionActionKind> kinds;
    for (const auto& a : actions) {
      kinds.push_back(a.kind);
      EXPECT_EQ(a.key, "192.168.1.20");
      EXPECT_EQ(a.slot, 0u);
    }
    EXPECT_EQ(kinds, c.actions) << c.silence.count();
    EXPECT_EQ(t.sessions.contains("192.168.1.20"), c.still_there);
    expect_invariants(t);
  }
}

TEST(ReapSessions, NeutralClearsTimingOnceAndRemovalFollows) {
  SessionTable t;
  ControllerSession* s = get_or_insert_session(t, "192.168.1.20", addr("192.168.1.20"), t0);
  s->neutralised = false;
  s->last_state = PadState{1};
  s->release_deadline = t0 + 20ms;
  s->pressed_at[0] = t0;
  auto actions = reap_sessions(t, t0 + 600ms);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0], (SessionAction{SessionActionKind::Neutral, 0, "192.168.1.20"}));
  // The pointer is still valid here because a neutral pass keeps the session in the table; the
  // later removal ends that.
  EXPECT_TRUE(s->neutralised);
  EXPECT_FALSE(s->last_state);
  EXPECT_FALSE(s->release_deadline);
  EXPECT_FALSE(s->pressed_at[0]);
  // Silence is now 1 s, but the flag set by the first pass suppresses a second Neutral action.
  EXPECT_TRUE(reap_sessions(t, t0 + 1s).empty());
  actions = reap_sessions(t, t0 + 3500ms);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0], (SessionAction{SessionActionKind::Removed, 0, "192.168.1.20"}));
  EXPECT_FALSE(t.slots_in_use[0]);
}

TEST(ReapSessions, NeutralEntriesComeBeforeRemovedOnes) {
  SessionTable t;
  // Keys chosen so that the removed one sorts first in the table.
  get_or_insert_session(t, "10.0.0.1", addr("10.0.0.1"), t0);
  // The lone first session is 3 s silent here, yet the shared prefix 10.0.0 rules out a switch, so
  // this one gets slot 1.
  get_or_insert_session(t, "10.0.0.2", addr("10.0.0.2"), t0 + 3s)->neutralised = false;
  get_or_insert_session(t, "10.0.0.3", addr("10.0.0.3"), t0);
  // The silences are 4 s, 1 s and 4 s, so the middle session is neutralised and the other two are
  // removed.
  const auto actions = reap_sessions(t, t0 + 4s);
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(actions[0], (SessionAction{SessionActionKind::Neutral, 1, "10.0.0.2"}));
  EXPECT_EQ(actions[1].kind, SessionActionKind::Removed);
  EXPECT_EQ(actions[2].kind, SessionActionKind::Removed);
  EXPECT_EQ(t.sessions.size(), 1u);
  expect_invariants(t);
}

TEST(ReapSessions, ClockEarlierThanLastSeenDoesNothing) {
  SessionTable t;
  get_or_insert_session(t, "10.0.0.1", addr("10.0.0.1"), t0 + 10s)->neutralised = false;
  EXPECT_TRUE(reap_sessions(t, t0).empty());
}

TEST(EarliestReleaseDeadline, SmallestSetDeadline) {
  SessionTable t;
  EXPECT_FALSE(earliest_release_deadline(t));
  get_or_insert_session(t, "10.0.0.1", addr("10.0.0.1"), t0);
  get_or_insert_session(t, "10.0.0.2", addr("10.0.0.2"), t0)->release_deadline = t0 + 30ms;
  get_or_insert_session(t, "10.0.0.3", addr("10.0.0.3"), t0)->release_deadline = t0 + 10ms;
  // The first session has no deadline and must be skipped, not taken as the earliest.
  EXPECT_EQ(earliest_release_deadline(t), t0 + 10ms);
}

// Runs apply_min_press the way the callers do: the applied state becomes
// last_state.
struct PadTimeline {
  ControllerSession s;
  MinPressResult step(std::uint16_t buttons, std::uint16_t extra, Instant now) {
    InputFrame f;
    f.buttons = buttons;
    f.lx = 128;
    MinPressResult r = apply_min_press(s, f, extra, now);
    s.last_state = r.applied.pad_state();
    return r;
  }
  // Repeats the last frame with no extra buttons, as when a deadline passes without new traffic.
  // It works because apply_min_press stores the frame as reported, without held or extra bits.
  MinPressResult release_pass(Instant now) {
    MinPressResult r = apply_min_press(s, s.last_frame, 0, now);
    s.last_state = r.applied.pad_state();
    return r;
  }
};

constexpr std::uint16_t A = 1u << 0;
constexpr std::uint16_t B = 1u << 1;
// Bit n of the buttons goes with pressed_at[n], so this one uses the last entry, pressed_at[15].
constexpr std::uint16_t TOP = 1u << 15;

TEST(MinPress, ShortPressIsHeldUntil20ms) {
  PadTimeline p;
  auto r = p.step(A, 0, t0);
  EXPECT_EQ(r.applied.buttons, A);
  EXPECT_EQ(r.held, 0);
  EXPECT_EQ(p.s.pressed_at[0], t0);
  EXPECT_FALSE(p.s.release_deadline);  // reported down by the phone: no deadline

  r = p.step(0, 0, t0 + 5ms);
  EXPECT_EQ(r.applied.buttons, A);
  // held names the bits kept down only by the minimum time. The press is 5 ms old, so 15 ms
  // remain.
  EXPECT_EQ(r.held, A);
  EXPECT_EQ(r.applied.lx, 128);  // the rest of the frame passes through
  EXPECT_EQ(p.s.release_deadline, t0 + 20ms);
  EXPECT_EQ(p.s.last_frame.buttons, 0);  // without the held bit

  r = p.release_pass(t0 + 20ms);
  EXPECT_EQ(r.applied.buttons, 0);
  EXPECT_EQ(r.held, 0);
  EXPECT_FALSE(p.s.release_deadline);
  EXPECT_EQ(p.s.pressed_at[0], t0);  // never cleared on release
}

TEST(MinPress, ReleaseJustBefore20msStillHolds) {
  PadTimeline p;
  p.step(A, 0, t0);
  auto r = p.release_pass(t0 + 20ms - 1ns);
  EXPECT_EQ(r.applied.buttons, A);
  EXPECT_EQ(r.held, 0);  // still reported down by last_frame
  r = p.step(0, 0, t0 + 20ms - 1ns);
  EXPECT_EQ(r.held, A);
  EXPECT_EQ(p.s.release_deadline, t0 + 20ms);
}

TEST(MinPress, TapInExtraGetsADeadline) {
  PadTimeline p;
  // A bit in extra counts as pressed in this step only. The stored frame does not report it down,
  // so it needs a deadline at once.
  auto r = p.step(0, A, t0);
  EXPECT_EQ(r.applied.buttons, A);
  EXPECT_EQ(r.held, 0);
  EXPECT_EQ(p.s.pressed_at[0], t0);
  EXPECT_EQ(p.s.release_deadline, t0 + 20ms);
  EXPECT_EQ(p.s.last_frame.buttons, 0);  // extra is not stored

  r = p.release_pass(t0 + 10ms);
  EXPECT_EQ(r.applied.buttons, A);
  EXPECT_EQ(r.held, A);
  EXPECT_EQ(p.s.release_deadline, t0 + 20ms);

  r = p.release_pass(t0 + 20ms);
  EXPECT_EQ(r.applied.buttons, 0);
  EXPECT_FALSE(p.s.release_deadline);
}

TEST(MinPress, LongPressIsReleasedAtOnce) {
  PadTimeline p;
  p.step(A, 0, t0);
  const auto r = p.step(0, 0, t0 + 25ms);
  EXPECT_EQ(r.applied.buttons, 0);
  EXPECT_EQ(r.held, 0);
  EXPECT_FALSE(p.s.release_deadline);
}

TEST(MinPress, SeveralButtonsTakeTheEarliestDeadlineAndBit15Counts) {
  PadTimeline p;
  p.step(A, 0, t0);
  p.step(A | TOP, 0, t0 + 8ms);
  // A may go up at 20 ms and TOP, pressed at 8 ms, at 28 ms, so the deadline is 20 ms. B is
  // reported down and sets none.
  auto r = p.step(B, 0, t0 + 10ms);  // A and TOP released early, B pressed
  EXPECT_EQ(r.applied.buttons, A | B | TOP);
  EXPECT_EQ(r.held, A | TOP);
  EXPECT_EQ(p.s.release_deadline, t0 + 20ms);
  EXPECT_EQ(p.s.pressed_at[15], t0 + 8ms);

  r = p.release_pass(t0 + 20ms);
  EXPECT_EQ(r.applied.buttons, B | TOP);
  EXPECT_EQ(r.held, TOP);
  // With A released, the deadline moves on to TOP's own: 8 ms + 20 ms = 28 ms.
  EXPECT_EQ(p.s.release_deadline, t0 + 28ms);

  r = p.release_pass(t0 + 28ms);
  EXPECT_EQ(r.applied.buttons, B);
  EXPECT_FALSE(p.s.release_deadline);
}

TEST(MinPress, WithoutPressTimeNothingIsHeld) {
  // After a neutral reset the press times are gone: a button the previous
  // state shows cannot be held.
  ControllerSession s;
  s.last_state = PadState{A};
  // The empty frame reports no button, so a press time alone could have kept A down.
  const auto r = apply_min_press(s, InputFrame{}, 0, t0);
  EXPECT_EQ(r.applied.buttons, 0);
  EXPECT_EQ(r.held, 0);
}

}  // namespace
}  // namespace corvel
