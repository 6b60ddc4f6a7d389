// The timer steps the receive loop runs after every receive attempt: the
// release pass for held buttons, the once-a-second pass (device names,
// silent sessions, idle vyr peers, Wi-Fi tuner, window status), the tether
// re-detection and the statistics block. Each step that touches the server
// record takes the server lock for the whole step.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/server_state.h"
#include "server/statistics.h"
#include "server/statistics_printer.h"
#include "util/clock.h"

namespace corvel {

inline constexpr auto kOnceASecondInterval = std::chrono::seconds(1);
inline constexpr auto kTetherCheckInterval = std::chrono::seconds(5);
inline constexpr auto kStatisticsInterval = std::chrono::seconds(5);
inline constexpr auto kDeviceNameLifetime = std::chrono::seconds(30);
inline constexpr auto kPeerIdleLifetime = std::chrono::seconds(600);
// A peer whose address has had no network session yet (a phone between its
// handshake and its first DATA message) is kept this long after it was made.
inline constexpr auto kNewPeerGrace = std::chrono::seconds(30);

struct HousekeepingTimers {
  Instant last_once_a_second_pass{};
  Instant last_tether_check{};
  Instant last_stats{};
  void reset(Instant now) { last_once_a_second_pass = last_tether_check = last_stats = now; }
};

// One DeviceInfo per session, in table order; the server lock is held.
std::vector<DeviceInfo> device_snapshot(const InputServer& server);

// Replaces the published device list.
inline void publish_devices(ServerStatus& status, std::vector<DeviceInfo> list) { status.set_devices(std::move(list)); }

// Release pass: lets go of buttons whose minimum press has run out. Runs when
// the pending deadline has passed; updates it.
void release_pass(InputServer& server, std::optional<Instant>& deadline, Instant now);

// Peer pruning of the once-a-second pass; the server lock is held.
void prune_peers(InputServer& server, Instant now);

// Once-a-second pass. set_phone_connected receives whether a network phone
// is connected.
void once_a_second_pass(InputServer& server, ServerStatus& status, std::optional<Instant>& deadline,
                        const std::function<void(bool)>& set_phone_connected, Instant now);

// Tether re-detection: detection runs outside the lock.
void tether_check(InputServer& server, const std::function<std::vector<std::string>()>& detect);

// Statistics: copies under the lock, prints after releasing it (through the
// printer's thread when one is given, else on the calling thread).
void statistics_step(InputServer& server, CycleFigures& figures, StatisticsPrinter* printer);

// What the timer steps need from the loop.
struct HousekeepingContext {
  ServerStatus& status;
  bool auto_tether = false;
  std::function<void(bool)> set_phone_connected;
  std::function<std::vector<std::string>()> detect_tether_subnets;
  // Where the statistics block is written from; none: the calling thread.
  StatisticsPrinter* statistics_printer = nullptr;
  // How many detections a thread of their own has finished, when one runs
  // them: the tether step then takes each new list in the first cycle after
  // its detection, instead of every 5 s on a timer of its own, which would
  // add up with the thread's. None: the step detects every 5 s itself.
  std::function<std::uint64_t()> tether_detections = nullptr;
  std::uint64_t tether_detections_taken = 0;
};

// Whether the tether step runs now: a detection thread's new list, or else
// 5 s since the last step.
bool tether_step_due(HousekeepingContext& ctx, const HousekeepingTimers& timers, Instant now);

// The four steps in order, all with the same now.
void run_timer_steps(InputServer& server, HousekeepingContext& ctx, HousekeepingTimers& timers,
                     CycleFigures& figures, std::optional<Instant>& deadline, Instant now);

}  // namespace corvel
