#pragma once
// The median wall time of a command run again and again as a new process; a
// run that fails ends the benchmark with its standard error.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "support/Cli.h"

namespace halvane::bench {

inline double medianMilliseconds(int runs, const std::function<test::Run()>& once) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        auto run = once();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (run.status != 0) {
            std::fprintf(stderr, "failed: %s", run.err.c_str());
            std::exit(1);
        }
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace halvane::bench
