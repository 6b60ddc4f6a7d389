// Controller sessions: the server's state for each phone, the table of at most
// four of them (one per pad slot) and the operations on it. Every operation
// runs with the server lock held; none of them touches a pad.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/socket_address.h"
#include "server/datagram.h"
#include "server/pad_backend.h"
#include "util/clock.h"

namespace corvel {

inline constexpr std::size_t kButtonBits = 16;

struct ControllerSession {
  std::string key;
  // Creation, transport switch, or receive time of the last batch with an
  // accepted frame.
  Instant last_seen{};
  // Entry i: when button bit i last went down in the state written to the pad.
  std::array<std::optional<Instant>, kButtonBits> pressed_at{};
  // The frame last given to apply_min_press.
  InputFrame last_frame{};
  std::optional<Instant> release_deadline;
  // Where replies for this key go.
  SocketAddress peer{};
  std::uint64_t slot = 0;
  std::uint64_t last_seq = 0;
  // The state last written to the pad; empty means the next state is written.
  std::optional<PadState> last_state;
  // (large, small) last reported to the phone in an RMB message.
  std::pair<std::uint8_t, std::uint8_t> rumble_sent{0, 0};
  bool neutralised = true;
};

struct SessionTable {
  // Ordered by key so that every walk over the table is deterministic.
  std::map<std::string, ControllerSession, std::less<>> sessions;
  std::array<bool, kPadSlots> slots_in_use{};
  bool last_insert_was_transport_switch = false;
};

enum class SessionActionKind { Neutral, Removed };
const char* session_action_kind_name(SessionActionKind kind);

struct SessionAction {
  SessionActionKind kind = SessionActionKind::Neutral;
  std::uint64_t slot = 0;
  std::string key;
  friend bool operator==(const SessionAction&, const SessionAction&) = default;
};

// "usb:<n>" (USB bridge) and "aoa" (wired accessory) are wired keys.
bool is_wired_key(std::string_view key);

// The key's text before its last "."; a key without "." is its own prefix.
std::string_view key_prefix(std::string_view key);

// Finds the session of the key (updating its peer) or creates one in the
// lowest free slot, moving a lone, briefly silent network session to the new
// key instead when the phone changed network. Null when all slots are taken.
// The pointer stays valid until the session is removed or moved.
ControllerSession* get_or_insert_session(SessionTable& table, const std::string& key, const SocketAddress& peer,
                                         Instant now);

// Removes the key's session and frees its slot.
std::optional<ControllerSession> remove_session(SessionTable& table, std::string_view key);

// Neutralises sessions silent for more than 0.5 s (once per silence) and
// removes those silent for more than 3 s: all Neutral actions, then all
// Removed ones.
std::vector<SessionAction> reap_sessions(SessionTable& table, Instant now);

// The smallest release deadline over all sessions.
std::optional<Instant> earliest_release_deadline(const SessionTable& table);

struct MinPressResult {
  InputFrame applied;     // the frame with its buttons replaced
  std::uint16_t held = 0;  // buttons kept down only by the minimum press
};

// Keeps every button that reaches the pad down for at least 20 ms after it
// went down. extra holds taps to add (buttons up before and in the frame).
MinPressResult apply_min_press(ControllerSession& session, const InputFrame& frame, std::uint16_t extra,
                               Instant now);

}  // namespace corvel
