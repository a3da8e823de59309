#pragma once
// Median times of commands run again and again as new processes; a run that
// fails ends the benchmark with its standard error.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "support/Cli.h"

namespace halvane::bench {

// The medians of several commands run side by side: one run of each in turn,
// so that a machine busier at one moment weighs on all of them alike. Wall
// time, and the processor time of the command's process (user and system).
struct SideBySide {
    double wall = 0, processor = 0;
};
inline std::vector<SideBySide> medianMilliseconds(int runs, const std::vector<std::function<test::Run()>>& commands) {
    using Clock = std::chrono::steady_clock;
    auto childTime = [] {
        rusage usage{};
        ::getrusage(RUSAGE_CHILDREN, &usage);
        auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
        return ms(usage.ru_utime) + ms(usage.ru_stime);
    };
    std::vector<std::vector<double>> walls(commands.size()), processors(commands.size());
    for (int i = 0; i < runs; ++i)
        for (std::size_t c = 0; c < commands.size(); ++c) {
            auto start = Clock::now();
            auto cpu = childTime();
            auto run = commands[c]();
            walls[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            processors[c].push_back(childTime() - cpu);
            if (run.status != 0) {
                std::fprintf(stderr, "failed: %s", run.err.c_str());
                std::exit(1);
            }
        }
    auto median = [](std::vector<double>& t) {
        std::sort(t.begin(), t.end());
        return t[t.size() / 2];
    };
    std::vector<SideBySide> medians;
    for (std::size_t c = 0; c < commands.size(); ++c) medians.push_back({median(walls[c]), median(processors[c])});
    return medians;
}

// The median wall time of one command.
inline double medianMilliseconds(int runs, const std::function<test::Run()>& once) {
    return medianMilliseconds(runs, std::vector<std::function<test::Run()>>{once}).front().wall;
}

}  // namespace halvane::bench
