// Order statistics of the benchmarks' samples: a percentile of one round's
// round trips, and the spread (min / median / max) of a figure over the
// rounds.
#pragma once

#include <vector>

namespace corvel::bench {

// The sample at fraction q (0 to 1) of the sorted samples; 0 when there are
// none.
double percentile(std::vector<double> samples, double q);

struct Spread {
  double min = 0, median = 0, max = 0;
};

// All 0 when there are no figures.
Spread spread(std::vector<double> figures);

}  // namespace corvel::bench
