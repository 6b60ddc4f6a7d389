#include "server/statistics.h"

#include <algorithm>

#include <fmt/format.h>

namespace corvel {

void CycleFigures::record_cycle(std::uint64_t handle_ns, std::uint64_t drained) {
  // The cap matches the capacity reserved in the constructor, so recording never reallocates
  // inside the receive loop; further samples are dropped.
  if (samples_ns.size() < kMaxHandleSamples) samples_ns.push_back(handle_ns);
  drained_max = std::max(drained_max, drained);
  drained_sum += drained;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out.push_back('"');
    for (char c : items[i]) {
      // Escapes so that a quote inside an item cannot be mistaken for its end: a"b becomes "a\"b".
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back(']');
  return out;
}

bool statistics_due(const StatisticsSnapshot& snap) { return snap.counters.ok != 0 || snap.counters.rejected != 0; }

std::string format_statistics(const StatisticsSnapshot& snap, CycleFigures& figures) {
  if (!statistics_due(snap)) return {};
  const ServerCounters& c = snap.counters;
  std::string out = fmt::format("sessions={} {} ok={} stale={} rejected={} pad_writes={}", snap.keys.size(),
                                quoted_list(snap.keys), c.ok, c.stale, c.rejected, c.pad_writes);
  if (c.vyr_ok != 0 || snap.established != 0) {
    out += fmt::format(" vyr=[established={} ok={} dropped={}]", snap.established, c.vyr_ok, c.vyr_dropped);
  }
  out += "\n";
  out += fmt::format(
      "  wifi: gaps>50ms={} >100ms={} >250ms={} longest={}ms (last 5 s) | merged={} held={} neutral_resets={}\n",
      c.gaps_over_50ms, c.gaps_over_100ms, c.gaps_over_250ms, c.longest_gap_ms, c.merged, c.held, c.neutral_resets);
  auto& s = figures.samples_ns;
  if (!s.empty()) {
    std::sort(s.begin(), s.end());
    const std::size_t n = s.size();
    double sum = 0;
    for (auto v : s) sum += static_cast<double>(v);
    auto at = [&](double q) {
      const auto i = std::min(static_cast<std::size_t>(static_cast<double>(n) * q), n - 1);
      return static_cast<double>(s[i]) / 1000.0;
    };
    out += fmt::format(
        "  our handle time: n={} avg={:.1f}us p50={:.1f}us p95={:.1f}us max={:.1f}us  | batches drained: avg={:.2f} "
        "max={}\n",
        n, sum / static_cast<double>(n) / 1000.0, at(0.5), at(0.95), static_cast<double>(s.back()) / 1000.0,
        static_cast<double>(figures.drained_sum) / static_cast<double>(n), figures.drained_max);
    s.clear();
    figures.drained_max = 0;
    figures.drained_sum = 0;
  }
  return out;
}

}  // namespace corvel
