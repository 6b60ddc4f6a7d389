// The records through which the parts of the input server share state: the
// server record behind the server lock, its settings and counters (the
// status record shared with the window is in server_status.h).
//
// Lock order: the server lock, then the devices lock of ServerStatus. Nothing
// takes the server lock while holding a ServerStatus lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/secure_memory.h"
#include "server/pad_backend.h"
#include "server/server_status.h"
#include "server/session.h"
#include "server/vyr.h"
#include "util/clock.h"

namespace corvel {

inline constexpr std::size_t kMaxDeviceNames = 16;

struct ServerSettings {
  // USB-tether subnets: IPv4 address texts up to their last "." (10.66.39).
  std::vector<std::string> tether_subnets;
  // The pairing token.
  std::uint32_t token = 0;
};

// Whether the address text up to its last "." equals one of the subnets
// (exact text comparison); an address without "." is in none.
bool in_tether_subnet(std::string_view ip, const std::vector<std::string>& subnets);

// Running totals of the statistics; all but longest_gap_ms only grow.
struct ServerCounters {
  std::uint64_t ok = 0;
  std::uint64_t rejected = 0;
  std::uint64_t stale = 0;
  std::uint64_t pad_writes = 0;
  std::uint64_t vyr_ok = 0;
  std::uint64_t vyr_dropped = 0;
  std::uint64_t gaps_over_50ms = 0;
  std::uint64_t gaps_over_100ms = 0;
  std::uint64_t gaps_over_250ms = 0;
  std::uint64_t longest_gap_ms = 0;
  std::uint64_t merged = 0;
  std::uint64_t held = 0;
  std::uint64_t neutral_resets = 0;
  friend bool operator==(const ServerCounters&, const ServerCounters&) = default;
};

// The server record. Every field is reached only with `mutex` (the server
// lock) held. It owns its pad backend: the record is shared (std::shared_ptr)
// by the receive loop and the bridge's detached connection threads, which can
// outlive whatever built it, so the backend lives exactly as long as they do.
struct InputServer {
  // backend: never null.
  explicit InputServer(std::unique_ptr<PadBackend> pad) : backend(std::move(pad)) {}

  InputServer(const InputServer&) = delete;
  InputServer& operator=(const InputServer&) = delete;

  std::unique_ptr<PadBackend> backend;
  ServerSettings settings;
  SessionTable sessions;
  // By IP text.
  std::map<std::string, VyrPeer, std::less<>> peers;
  // By IP text: the last once-a-second pass at which the address had a
  // network session.
  std::map<std::string, Instant, std::less<>> peer_last_active;
  // By IP text: the last name the address sent and when; at most 16 entries.
  std::map<std::string, std::pair<std::string, Instant>, std::less<>> device_names;
  ServerCounters counters;
  // The vyr pre-shared key, copied into every new peer.
  Secret<32> psk;

  std::mutex mutex;
};

}  // namespace corvel
