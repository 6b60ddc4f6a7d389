// What each target saw in one side-by-side round, and the lines both
// round-trip benchmarks print from their rounds: the FAILED line of a target
// whose samples are incomplete, and the spread of a ratio over the rounds.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace corvel::bench {

struct TargetRound {
  std::vector<double> rtt_us;  // all phones together
  std::uint64_t sent = 0;
  std::uint64_t lost = 0;          // frames that no ACK accounts for
  std::uint64_t unknown_acks = 0;  // ACKs for numbers never sent
};

// Prints "  FAILED: <what>, <target>: ..." for every target with a lost or
// an unknown ACK; true when there is none. names[t] names round[t].
bool samples_complete(const std::string& what, const std::vector<TargetRound>& round,
                      std::span<const char* const> names);

// "  <what>  p50 min / median / max   p99 min / median / max" of per-round
// ratios.
void print_ratio_spread(const char* what, const std::vector<double>& p50, const std::vector<double>& p99);

}  // namespace corvel::bench
