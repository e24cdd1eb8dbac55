// Wall-clock timing shared by benchmarks that compare medians of rounds.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace Bench {

inline double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace Bench
