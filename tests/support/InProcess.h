#pragma once
// Commands run inside the test process, on the installed test machine: what
// they print and the status they end with; and online displays by ID.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/Entry.h"
#include "core/displays/DisplayRegistry.h"

namespace halvane::test {

struct CommandOutcome {
    int status = 0;
    std::vector<std::string> lines;
};

inline CommandOutcome runInProcess(std::vector<std::string> words) {
    testing::internal::CaptureStdout();
    CommandOutcome outcome;
    outcome.status = cli::run(std::move(words));
    std::istringstream out(testing::internal::GetCapturedStdout());
    for (std::string line; std::getline(out, line);) outcome.lines.push_back(line);
    return outcome;
}

inline DisplayInfo onlineDisplay(DisplayID id) {
    for (auto& d : DisplayRegistry::shared().onlineDisplays())
        if (d.id == id) return d;
    throw std::runtime_error("display " + std::to_string(id) + " is not online");
}

}  // namespace halvane::test
