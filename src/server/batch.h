// Applies the accepted input frames of one source to its controller session
// and builds the replies. Written once for every pad backend; the caller holds
// the server lock for the whole call.
#pragma once

#include <bit>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/console.h"
#include "platform/socket_address.h"
#include "server/datagram.h"
#include "server/pad_backend.h"
#include "server/server_state.h"
#include "server/session.h"
#include "util/clock.h"

namespace corvel {

// What one batch produces; the receive loop sends payload, rumble, ack, each
// when present.
struct BatchReply {
  std::optional<std::vector<std::uint8_t>> payload;  // handshake replies only
  std::optional<AckMessage> ack;
  std::optional<RumbleMessage> rumble;
};

// A frame this far below the session's last sequence number or closer is a
// late duplicate; one further below means the phone restarted its counter.
inline constexpr std::uint64_t kStaleWindow = 1'000'000'000;

inline bool is_stale_seq(std::uint64_t seq, std::uint64_t last_seq) {
  return seq < last_seq && last_seq - seq <= kStaleWindow;
}

// frames: the accepted frames of this source in arrival order. now: the
// batch's receive time.
template <PadBackend B>
BatchReply apply_batch(InputServer<B>& server, const std::string& key, const SocketAddress& peer,
                       std::span<const InputFrame> frames, Instant now) {
  BatchReply reply;
  // Nothing to apply: never create a session (and plug in a pad) for it.
  if (frames.empty()) return reply;

  SessionTable& table = server.sessions;
  ServerCounters& counters = server.counters;
  const bool wired = is_wired_key(key);
  const bool is_new = !table.sessions.contains(key);

  ControllerSession* session = get_or_insert_session(table, key, peer, now);
  if (session == nullptr) return reply;
  const std::size_t slot = static_cast<std::size_t>(session->slot);

  if (is_new) {
    if (!server.backend.attach_pad(slot)) {
      remove_session(table, key);
      return reply;
    }
    if (!table.last_insert_was_transport_switch)
      console_err(fmt::format("Controller session +{} (active={})\n", key, table.sessions.size()));
  }

  // While the motors run every batch reports them; after they stop, one more
  // report of (0, 0).
  constexpr std::pair<std::uint8_t, std::uint8_t> off{0, 0};
  const auto rumble = server.backend.rumble_of(slot);
  if (rumble != off || session->rumble_sent != off) {
    session->rumble_sent = rumble;
    reply.rumble = make_rumble(rumble.first, rumble.second);
  }

  const InputFrame* newest = nullptr;
  std::uint16_t merged_buttons = 0;
  std::uint64_t accepted = 0;
  std::uint64_t stale = 0;
  for (const InputFrame& frame : frames) {
    if (is_stale_seq(frame.seq, session->last_seq)) {
      ++stale;
      continue;
    }
    ++accepted;
    merged_buttons = static_cast<std::uint16_t>(merged_buttons | frame.buttons);
    if (newest == nullptr || newest->seq <= frame.seq) newest = &frame;
  }
  counters.stale += stale;
  if (newest == nullptr) return reply;

  InputFrame applied = *newest;
  if (!wired) {
    if (!is_new) {
      const auto gap = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(elapsed_between(session->last_seen, now)).count());
      if (gap > 50) ++counters.gaps_over_50ms;
      if (gap > 100) ++counters.gaps_over_100ms;
      if (gap > 250) ++counters.gaps_over_250ms;
      if (gap > counters.longest_gap_ms) counters.longest_gap_ms = gap;
    }
    session->last_seq = newest->seq;
    session->last_seen = now;
    const std::uint16_t before = session->last_state ? session->last_state->buttons : 0;
    const auto extra = static_cast<std::uint16_t>(merged_buttons & ~before & ~newest->buttons);
    const MinPressResult pressed = apply_min_press(*session, *newest, extra, now);
    applied = pressed.applied;
    counters.merged += static_cast<std::uint64_t>(std::popcount(extra));
    counters.held += static_cast<std::uint64_t>(std::popcount(pressed.held));
  } else {
    session->last_seq = newest->seq;
    session->last_seen = now;
  }

  session->neutralised = false;
  const PadState state = applied.pad_state();
  if (!session->last_state || *session->last_state != state) {
    session->last_state = state;
    server.backend.write_report(slot, applied);
    ++counters.pad_writes;
  }
  counters.ok += accepted;
  reply.ack = make_ack(newest->seq);
  return reply;
}

}  // namespace corvel
