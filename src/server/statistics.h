// The statistics block printed every 5 s once traffic has been seen, and the
// per-cycle figures the receive loop collects for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "server/server_state.h"

namespace corvel {

inline constexpr std::size_t kMaxHandleSamples = 8192;

// Kept by the receive loop's thread alone.
struct CycleFigures {
  CycleFigures() { samples_ns.reserve(kMaxHandleSamples); }
  std::vector<std::uint64_t> samples_ns;  // handle time per cycle
  std::uint64_t drained_max = 0;
  std::uint64_t drained_sum = 0;

  void record_cycle(std::uint64_t handle_ns, std::uint64_t drained);
};

// A copy of what the block shows, taken under the server lock.
struct StatisticsSnapshot {
  std::size_t established = 0;
  std::vector<std::string> keys;
  ServerCounters counters;
};

// A bracketed list of double-quoted texts separated by ", " (a backslash
// goes before a double quote or backslash inside a text).
std::string quoted_list(const std::vector<std::string>& items);

// Whether the block is printed: once any frame has been accepted or refused.
bool statistics_due(const StatisticsSnapshot& snap);

// The block's lines, or empty when no frame has been accepted or refused yet.
// Clears the samples and drained figures after a printed third line.
std::string format_statistics(const StatisticsSnapshot& snap, CycleFigures& figures);

}  // namespace corvel
