// Order statistics for the on-demand GTK benchmarks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace selka::bench {

// The value at quantile q (0..1) of the samples, nearest rank.
inline double quantile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  std::size_t rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(samples.size())));
  rank = std::clamp<std::size_t>(rank, 1, samples.size());
  return samples[rank - 1];
}

// One line per measure: ours, the bare baseline, their ratio and the goal.
inline void report_ratio(const std::string& what, double ours, double bare, double goal, const char* unit) {
  const double ratio = bare > 0 ? ours / bare : 0;
  std::printf("%-28s ours %10.3f %s   bare %10.3f %s   ratio %.3f   goal <= %.2f: %s\n", what.c_str(), ours, unit,
              bare, unit, ratio, goal, ratio <= goal ? "met" : "MISSED");
}

}  // namespace selka::bench
