#include "round_report.h"

#include <cstdio>

#include "sample_statistics.h"

namespace corvel::bench {

TargetRound target_round_of(const std::vector<SentFrames>& phones, AckAccount account) {
  TargetRound out;
  for (const SentFrames& s : phones) {
    out.rtt_us.insert(out.rtt_us.end(), s.rtt_us().begin(), s.rtt_us().end());
    out.sent += s.count();
    out.lost += s.count() - (account == AckAccount::OwnAck ? s.acked() : s.covered());
    out.unknown_acks += s.unknown_acks();
  }
  return out;
}

bool samples_complete(const std::string& what, const std::vector<TargetRound>& round,
                      std::span<const char* const> names) {
  bool ok = true;
  for (std::size_t t = 0; t < round.size(); ++t) {
    if (round[t].lost == 0 && round[t].unknown_acks == 0) continue;
    std::printf("  FAILED: %s, %s: %llu of %llu frames without an ACK, %llu ACKs for numbers never sent\n",
                what.c_str(), t < names.size() ? names[t] : "?", static_cast<unsigned long long>(round[t].lost),
                static_cast<unsigned long long>(round[t].sent), static_cast<unsigned long long>(round[t].unknown_acks));
    ok = false;
  }
  return ok;
}

void print_ratio_spread(const char* what, const std::vector<double>& p50, const std::vector<double>& p99) {
  const Spread s50 = spread(p50), s99 = spread(p99);
  std::printf("  %-26s p50 %.2f / %.2f / %.2f   p99 %.2f / %.2f / %.2f\n", what, s50.min, s50.median, s50.max,
              s99.min, s99.median, s99.max);
}

RoundPercentiles percentiles_of(const std::vector<TargetRound>& round) {
  RoundPercentiles p;
  for (const TargetRound& t : round) {
    p.p50.push_back(percentile(t.rtt_us, 0.5));
    p.p99.push_back(percentile(t.rtt_us, 0.99));
  }
  return p;
}

void print_round_percentiles(int round, const RoundPercentiles& p, std::span<const char* const> names) {
  std::printf("  round %d (µs, p50/p99):", round);
  for (std::size_t t = 0; t < p.p50.size(); ++t) {
    std::printf(" %s %.1f/%.1f |", t < names.size() ? names[t] : "?", p.p50[t], p.p99[t]);
  }
}

}  // namespace corvel::bench
