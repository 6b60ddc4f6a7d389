#include "server/batch.h"

#include <bit>
#include <chrono>

#include <fmt/format.h>

#include "platform/console.h"
#include "server/session.h"

namespace corvel {

namespace {

// The frames of a batch that are not late duplicates.
struct FreshFrames {
  const InputFrame* newest = nullptr;  // the highest sequence number; the last of equals
  std::uint16_t merged_buttons = 0;    // every button any of them holds
  std::uint64_t accepted = 0;
  std::uint64_t stale = 0;
};

FreshFrames fresh_frames(std::span<const InputFrame> frames, std::uint64_t last_seq) {
  FreshFrames fresh;
  for (const InputFrame& frame : frames) {
    if (is_stale_seq(frame.seq, last_seq)) {
      ++fresh.stale;
      continue;
    }
    ++fresh.accepted;
    fresh.merged_buttons = static_cast<std::uint16_t>(fresh.merged_buttons | frame.buttons);
    if (fresh.newest == nullptr || fresh.newest->seq <= frame.seq) fresh.newest = &frame;
  }
  return fresh;
}

// The session of the key, made (and its pad plugged in) when there is none;
// none when the table is full or the pad cannot be plugged in.
ControllerSession* session_for_batch(InputServer& server, const std::string& key, const SocketAddress& peer,
                                     bool is_new, Instant now) {
  SessionTable& table = server.sessions;
  ControllerSession* session = get_or_insert_session(table, key, peer, now);
  if (session == nullptr || !is_new) return session;
  if (!server.backend->attach_pad(static_cast<std::size_t>(session->slot))) {
    remove_session(table, key);
    return nullptr;
  }
  if (!table.last_insert_was_transport_switch)
    console_err(fmt::format("Controller session +{} (active={})\n", key, table.sessions.size()));
  return session;
}

// The silence since the session's last batch, in the gap counters.
void count_gap(ServerCounters& counters, const ControllerSession& session, Instant now) {
  const auto gap = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed_between(session.last_seen, now)).count());
  if (gap > 50) ++counters.gaps_over_50ms;
  if (gap > 100) ++counters.gaps_over_100ms;
  if (gap > 250) ++counters.gaps_over_250ms;
  if (gap > counters.longest_gap_ms) counters.longest_gap_ms = gap;
}

// The frame a network session's pad gets: the newest, with the presses that
// only frames in between saw held for their minimum time.
InputFrame with_min_press(ControllerSession& session, const FreshFrames& fresh, ServerCounters& counters,
                          Instant now) {
  const std::uint16_t before = session.last_state ? session.last_state->buttons : 0;
  const auto extra = static_cast<std::uint16_t>(fresh.merged_buttons & ~before & ~fresh.newest->buttons);
  const MinPressResult pressed = apply_min_press(session, *fresh.newest, extra, now);
  counters.merged += static_cast<std::uint64_t>(std::popcount(extra));
  counters.held += static_cast<std::uint64_t>(std::popcount(pressed.held));
  return pressed.applied;
}

}  // namespace

BatchReply apply_batch(InputServer& server, const std::string& key, const SocketAddress& peer,
                       std::span<const InputFrame> frames, Instant now) {
  BatchReply reply;
  // Nothing to apply: never create a session (and plug in a pad) for it.
  if (frames.empty()) return reply;

  ServerCounters& counters = server.counters;
  const bool wired = is_wired_key(key);
  const bool is_new = !server.sessions.sessions.contains(key);
  ControllerSession* session = session_for_batch(server, key, peer, is_new, now);
  if (session == nullptr) return reply;
  const std::size_t slot = static_cast<std::size_t>(session->slot);

  // While the motors run every batch reports them; after they stop, one more
  // report of (0, 0).
  constexpr std::pair<std::uint8_t, std::uint8_t> off{0, 0};
  const auto rumble = server.backend->rumble_of(slot);
  if (rumble != off || session->rumble_sent != off) {
    session->rumble_sent = rumble;
    reply.rumble = make_rumble(rumble.first, rumble.second);
  }

  const FreshFrames fresh = fresh_frames(frames, session->last_seq);
  counters.stale += fresh.stale;
  if (fresh.newest == nullptr) return reply;

  if (!wired && !is_new) count_gap(counters, *session, now);
  session->last_seq = fresh.newest->seq;
  session->last_seen = now;
  const InputFrame applied = wired ? *fresh.newest : with_min_press(*session, fresh, counters, now);

  session->neutralised = false;
  const PadState state = applied.pad_state();
  if (!session->last_state || *session->last_state != state) {
    session->last_state = state;
    server.backend->write_report(slot, applied);
    ++counters.pad_writes;
  }
  counters.ok += fresh.accepted;
  reply.ack = make_ack(fresh.newest->seq);
  return reply;
}

}  // namespace corvel
