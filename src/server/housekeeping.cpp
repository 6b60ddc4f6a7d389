#include "server/housekeeping.h"

#include <algorithm>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include "platform/console.h"
#include "server/bridge_counters.h"
#include "server/session.h"

namespace corvel {

std::vector<DeviceInfo> device_snapshot(const InputServer& server) {
  std::vector<DeviceInfo> rows;
  rows.reserve(server.sessions.sessions.size());
  for (const auto& [key, session] : server.sessions.sessions) {
    DeviceInfo row;
    if (auto it = server.device_names.find(key); it != server.device_names.end()) row.name = it->second.first;
    row.slot = session.slot;
    row.via_cable = is_wired_key(key) || in_tether_subnet(key, server.settings.tether_subnets);
    rows.push_back(std::move(row));
  }
  return rows;
}

void release_pass(InputServer& server, std::optional<Instant>& deadline, Instant now) {
  if (!deadline || now < *deadline) return;
  std::lock_guard lock(server.mutex);
  for (auto& [key, session] : server.sessions.sessions) {
    if (!session.release_deadline || *session.release_deadline > now) continue;
    const MinPressResult r = apply_min_press(session, session.last_frame, 0, now);
    session.neutralised = false;
    const PadState state = r.applied.pad_state();
    if (!session.last_state || *session.last_state != state) {
      session.last_state = state;
      server.backend->write_report(static_cast<std::size_t>(session.slot), r.applied);
      ++server.counters.pad_writes;
    }
  }
  deadline = earliest_release_deadline(server.sessions);
}

void prune_peers(InputServer& server, Instant now) {
  // Without peers only the clean-up is left: an address's activity must not
  // outlive its peer (a failed CONFIRM removes a peer outside this pass), or
  // a handshake from that address much later would lose its new peer here.
  if (server.peers.empty()) {
    server.peer_last_active.clear();
    return;
  }
  // The peers of network sessions are active now, so they are kept below.
  for (const auto& [key, session] : server.sessions.sessions) {
    if (!is_wired_key(key) && server.peers.contains(key)) server.peer_last_active.insert_or_assign(key, now);
  }
  // One walk over both maps, which share their order: each peer meets its
  // activity entry without a lookup, and an activity entry without a peer
  // is dropped on the way. A cold walk of a few hundred peers with a lookup
  // each took tens of microseconds of the receive thread.
  auto& active = server.peer_last_active;
  auto act = active.begin();
  for (auto it = server.peers.begin(); it != server.peers.end();) {
    const std::string& ip = it->first;
    while (act != active.end() && act->first < ip) act = active.erase(act);
    const bool has_activity = act != active.end() && act->first == ip;
    // Never had a session: a short grace from its creation so that the
    // first DATA messages after the handshake still find it.
    const bool keep = has_activity ? elapsed_between(act->second, now) < kPeerIdleLifetime
                                   : elapsed_between(it->second.created, now) < kNewPeerGrace;
    if (has_activity) act = keep ? std::next(act) : active.erase(act);
    it = keep ? std::next(it) : server.peers.erase(it);  // erasing wipes the peer's secrets
  }
  active.erase(act, active.end());
}

void once_a_second_pass(InputServer& server, ServerStatus& status, std::optional<Instant>& deadline,
                        const std::function<void(bool)>& set_phone_connected, Instant now) {
  std::lock_guard lock(server.mutex);
  std::erase_if(server.device_names, [&](const auto& entry) {
    return elapsed_between(entry.second.second, now) >= kDeviceNameLifetime;
  });

  const std::vector<SessionAction> actions = reap_sessions(server.sessions, now);
  const std::size_t left = server.sessions.sessions.size();
  for (const SessionAction& a : actions) {
    const auto slot = static_cast<std::size_t>(a.slot);
    if (a.kind == SessionActionKind::Neutral) {
      server.backend->reset_pad(slot);
      ++server.counters.neutral_resets;
      console_err(fmt::format("Controller {}: no input for 0.5 s -> pad reset to neutral\n", a.key));
    } else {
      server.backend->detach_pad(slot);
      console_err(fmt::format("Controller session -{} (active={})\n", a.key, left));
    }
  }

  prune_peers(server, now);
  deadline = earliest_release_deadline(server.sessions);

  std::size_t network = 0;
  for (const auto& [key, session] : server.sessions.sessions) {
    if (!is_wired_key(key)) ++network;
  }
  set_phone_connected(network > 0);
  status.connected.store(network + active_ws_connections.load(std::memory_order_relaxed), std::memory_order_relaxed);

  std::vector<DeviceInfo> list = device_snapshot(server);
  std::ranges::stable_sort(list, {}, &DeviceInfo::slot);
  publish_devices(status, std::move(list));
}

void tether_check(InputServer& server, const std::function<std::vector<std::string>()>& detect) {
  std::vector<std::string> list = detect();
  std::lock_guard lock(server.mutex);
  if (list != server.settings.tether_subnets) {
    console_out(fmt::format("tether adapters changed: {}\n", quoted_list(list)));
    server.settings.tether_subnets = std::move(list);
  }
}

void statistics_step(InputServer& server, CycleFigures& figures, StatisticsPrinter* printer) {
  StatisticsSnapshot snap;
  {
    std::lock_guard lock(server.mutex);
    for (const auto& [ip, peer] : server.peers) {
      if (peer.established) ++snap.established;
    }
    for (const auto& [key, session] : server.sessions.sessions) snap.keys.push_back(key);
    snap.counters = server.counters;
    server.counters.longest_gap_ms = 0;
  }
  if (printer != nullptr) {
    printer->print(std::move(snap), figures);
    return;
  }
  const std::string text = format_statistics(snap, figures);
  if (!text.empty()) console_out(text);
}

bool tether_step_due(HousekeepingContext& ctx, const HousekeepingTimers& timers, Instant now) {
  if (!ctx.auto_tether) return false;
  if (ctx.tether_detections) {
    const std::uint64_t finished = ctx.tether_detections();
    if (finished == ctx.tether_detections_taken) return false;
    ctx.tether_detections_taken = finished;
    return true;
  }
  return elapsed_between(timers.last_tether_check, now) >= kTetherCheckInterval;
}

void run_timer_steps(InputServer& server, HousekeepingContext& ctx, HousekeepingTimers& timers,
                     CycleFigures& figures, std::optional<Instant>& deadline, Instant now) {
  release_pass(server, deadline, now);
  if (elapsed_between(timers.last_once_a_second_pass, now) >= kOnceASecondInterval) {
    once_a_second_pass(server, ctx.status, deadline, ctx.set_phone_connected, now);
    timers.last_once_a_second_pass = now;
  }
  if (tether_step_due(ctx, timers, now)) {
    tether_check(server, ctx.detect_tether_subnets);
    timers.last_tether_check = now;
  }
  if (elapsed_between(timers.last_stats, now) >= kStatisticsInterval) {
    statistics_step(server, figures, ctx.statistics_printer);
    timers.last_stats = now;
  }
}

}  // namespace corvel
