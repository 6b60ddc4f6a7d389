/*
 * Keeps the table of controller sessions in step with the pad slots and works out which buttons
 * must stay down. A session enters through get_or_insert_session, which reuses, moves or creates
 * it, and leaves through remove_session, directly or from reap_sessions. Slot marks and the
 * session map change together, and check_counts aborts the process when they disagree. Pad output
 * is left to the caller: reap_sessions returns actions and apply_min_press returns the frame to
 * apply, while release_deadline tells the receive loop when to wake.
 */
#include "server/session.h"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/console.h"

namespace corvel {

namespace {

using namespace std::chrono_literals;

constexpr Duration kMinPress = 20ms;
constexpr Duration kNeutralAfter = 500ms;
constexpr Duration kRemoveAfter = 3s;
constexpr Duration kSwitchMin = 500ms;
// Longer than kRemoveAfter, so a session that is due for removal but has not been reaped yet can
// still move to a new key.
constexpr Duration kSwitchMax = 3500ms;

[[noreturn]] void invariant_broken(std::string_view what) {
  console_err(fmt::format("session table invariant broken: {}\n", what));
  std::abort();
}

std::size_t slots_marked(const SessionTable& table) {
  std::size_t n = 0;
  for (bool used : table.slots_in_use) n += used ? 1 : 0;
  return n;
}

// One mark per session must hold after each insertion, move or removal; a stray mark would block a
// slot for good, and a missing one would give two phones the same pad.
void check_counts(const SessionTable& table) {
  if (table.sessions.size() > kPadSlots || slots_marked(table) != table.sessions.size())
    invariant_broken("slot marks do not match the sessions");
}

// Guesses that a new key is the same phone on another network. This is only possible with exactly
// one session, since with two there is no telling which one moved. Wired keys never take part, and
// an equal prefix means another address on the same network, which counts as a separate device.
bool is_transport_switch(const SessionTable& table, std::string_view new_key, Instant now) {
  if (table.sessions.size() != 1) return false;
  const ControllerSession& existing = table.sessions.begin()->second;
  if (is_wired_key(new_key) || is_wired_key(existing.key)) return false;
  if (key_prefix(existing.key) == key_prefix(new_key)) return false;
  const Duration silent = elapsed_between(existing.last_seen, now);
  // Both bounds are exclusive. A session silent for 2 s qualifies; one heard 300 ms ago is taken
  // to be still in use, so the new key gets a slot of its own.
  return silent > kSwitchMin && silent < kSwitchMax;
}

}  // namespace

const char* session_action_kind_name(SessionActionKind kind) {
  switch (kind) {
    case SessionActionKind::Neutral: return "Neutral";
    case SessionActionKind::Removed: return "Removed";
  }
  return "Unknown";
}

bool is_wired_key(std::string_view key) { return key.starts_with("usb:") || key == "aoa"; }

std::string_view key_prefix(std::string_view key) {
  const auto dot = key.rfind('.');
  return dot == std::string_view::npos ? key : key.substr(0, dot);
}

ControllerSession* get_or_insert_session(SessionTable& table, const std::string& key, const SocketAddress& peer,
                                         Instant now) {
  table.last_insert_was_transport_switch = false;

  if (auto it = table.sessions.find(key); it != table.sessions.end()) {
    it->second.peer = peer;
    return &it->second;
  }

  if (is_transport_switch(table, key, now)) {
    // Extracting the map node lets the key change without rebuilding the session, so slot and
    // rumble_sent carry over and slots_in_use needs no update. The input history is cleared: old
    // press times must not hold buttons for the new connection, and an empty last_state forces the
    // next state to be written.
    auto node = table.sessions.extract(table.sessions.begin());
    ControllerSession& moved = node.mapped();
    const std::string old_key = std::move(moved.key);
    moved.key = key;
    moved.last_seen = now;
    moved.pressed_at = {};
    moved.last_frame = InputFrame{};
    moved.release_deadline.reset();
    moved.last_seq = 0;
    moved.last_state.reset();
    moved.peer = peer;
    // The map key and the session's own key field must agree, because is_transport_switch reads
    // the field while lookups use the map key.
    node.key() = key;
    auto inserted = table.sessions.insert(std::move(node));
    table.last_insert_was_transport_switch = true;
    check_counts(table);
    console_out(fmt::format(
        "Controller session {} -> {} (single-device transport switch; pad + XInput slot kept)\n", old_key, key));
    return &inserted.position->second;
  }

  std::size_t slot = kPadSlots;
  for (std::size_t i = 0; i < kPadSlots; ++i) {
    if (!table.slots_in_use[i]) {
      slot = i;
      break;
    }
  }
  if (slot == kPadSlots) {
    // A full set of marks is an ordinary refusal only when the session count is full too;
    // otherwise a slot has leaked.
    if (table.sessions.size() != kPadSlots) invariant_broken("all slots marked with fewer than four sessions");
    return nullptr;
  }

  table.slots_in_use[slot] = true;
  ControllerSession session;
  session.key = key;
  session.last_seen = now;
  session.peer = peer;
  session.slot = slot;
  auto [it, inserted] = table.sessions.emplace(key, std::move(session));
  if (!inserted) invariant_broken("duplicate key");
  check_counts(table);
  return &it->second;
}

std::optional<ControllerSession> remove_session(SessionTable& table, std::string_view key) {
  auto it = table.sessions.find(key);
  if (it == table.sessions.end()) return std::nullopt;
  // Moved out before the erase, because the slot number is still needed to clear the mark and the
  // caller receives the whole session.
  ControllerSession session = std::move(it->second);
  table.sessions.erase(it);
  if (session.slot >= kPadSlots || !table.slots_in_use[session.slot]) invariant_broken("removed session's slot");
  table.slots_in_use[session.slot] = false;
  check_counts(table);
  return session;
}

std::vector<SessionAction> reap_sessions(SessionTable& table, Instant now) {
  std::vector<SessionAction> actions;
  // Keys are copied and removed after the walk, since erasing the current element would invalidate
  // the loop's iterator.
  std::vector<std::string> doomed;
  for (auto& [key, s] : table.sessions) {
    const Duration silent = elapsed_between(s.last_seen, now);
    if (silent > kRemoveAfter) {
      doomed.push_back(key);
    } else if (silent > kNeutralAfter && !s.neutralised) {
      s.neutralised = true;
      s.last_state.reset();
      s.release_deadline.reset();
      s.pressed_at = {};
      actions.push_back({SessionActionKind::Neutral, s.slot, key});
    }
  }
  for (const std::string& key : doomed) {
    if (auto removed = remove_session(table, key))
      actions.push_back({SessionActionKind::Removed, removed->slot, key});
  }
  return actions;
}

std::optional<Instant> earliest_release_deadline(const SessionTable& table) {
  std::optional<Instant> earliest;
  for (const auto& [key, s] : table.sessions) {
    if (s.release_deadline && (!earliest || *s.release_deadline < *earliest)) earliest = s.release_deadline;
  }
  return earliest;
}

MinPressResult apply_min_press(ControllerSession& session, const InputFrame& frame, std::uint16_t extra,
                               Instant now) {
  // Compares against the state on the pad, not the phone's last frame, so a button held by an
  // earlier call still counts as down. Without a last state, all buttons count as up and nothing
  // is held.
  const unsigned prev = session.last_state ? session.last_state->buttons : 0u;
  const unsigned cur = static_cast<unsigned>(frame.buttons) | extra;
  unsigned held = 0;
  std::optional<Instant> deadline;
  const auto lower = [&deadline](Instant t) {
    if (!deadline || t < *deadline) deadline = t;
  };

  for (std::size_t i = 0; i < kButtonBits; ++i) {
    const unsigned bit = 1u << i;
    // For a button pressed at 100 ms and released by a frame at 108 ms, t is 120 ms, so the bit
    // stays held and 120 ms becomes a deadline. A call at 120 ms or later lets it go.
    if ((prev & bit) && !(cur & bit) && session.pressed_at[i]) {
      const Instant t = *session.pressed_at[i] + kMinPress;
      if (t > now) {
        held |= bit;
        lower(t);
      }
    }
  }

  const unsigned out = cur | held;
  for (std::size_t i = 0; i < kButtonBits; ++i) {
    const unsigned bit = 1u << i;
    // Only a change from up to down stamps the time; a held button is already in prev, so holding
    // it cannot extend its own 20 ms.
    if ((out & bit) && !(prev & bit)) {
      session.pressed_at[i] = now;
      // A tap is not part of the phone's frame, so its release needs a deadline at once; no later
      // frame may come to trigger it.
      if (extra & bit) lower(now + kMinPress);
    }
  }

  // The frame is stored as received, without held or extra bits, so applying it again after the
  // deadline releases them.
  session.last_frame = frame;
  session.release_deadline = deadline;
  InputFrame applied = frame;
  applied.buttons = static_cast<std::uint16_t>(out);
  return {applied, static_cast<std::uint16_t>(held)};
}

}  // namespace corvel
