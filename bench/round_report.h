// What each target saw in one side-by-side round, and the lines both
// round-trip benchmarks print from their rounds: the FAILED line of a target
// whose samples are incomplete, and the spread of a ratio over the rounds.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sent_frames.h"

namespace corvel::bench {

struct TargetRound {
  std::vector<double> rtt_us;  // all phones together
  std::uint64_t sent = 0;
  std::uint64_t lost = 0;          // frames that no ACK accounts for
  std::uint64_t unknown_acks = 0;  // ACKs for numbers never sent
};

// How a target's ACKs account for its frames: each frame gets one of its own
// (the WebSocket bridge), or an ACK covers every frame up to the number it
// names (a UDP batch is answered once, for its last frame).
enum class AckAccount { OwnAck, UpToHighest };

// One target's round from what each of its phones sent and got back.
TargetRound target_round_of(const std::vector<SentFrames>& phones, AckAccount account);

// Prints "  FAILED: <what>, <target>: ..." for every target with a lost or
// an unknown ACK; true when there is none. names[t] names round[t].
bool samples_complete(const std::string& what, const std::vector<TargetRound>& round,
                      std::span<const char* const> names);

// "  <what>  p50 min / median / max   p99 min / median / max" of per-round
// ratios.
void print_ratio_spread(const char* what, const std::vector<double>& p50, const std::vector<double>& p99);

// The p50 and p99 of each target's round trips in one round, in µs.
struct RoundPercentiles {
  std::vector<double> p50, p99;
};
RoundPercentiles percentiles_of(const std::vector<TargetRound>& round);

// "  round <n> (µs, p50/p99): <name> <p50>/<p99> | ...", without ending the
// line. names[t] names target t.
void print_round_percentiles(int round, const RoundPercentiles& p, std::span<const char* const> names);

// The ratio of two targets' p50 and p99, collected round by round.
struct RatioOverRounds {
  const char* name;
  std::size_t numerator;
  std::size_t denominator;
  std::vector<double> p50{}, p99{};

  void add(const RoundPercentiles& p) {
    p50.push_back(p.p50[numerator] / p.p50[denominator]);
    p99.push_back(p.p99[numerator] / p.p99[denominator]);
  }
  void print() const { print_ratio_spread(name, p50, p99); }
};

}  // namespace corvel::bench
