#include "os/Machine.h"
#include "os/Messages.h"
#include "os/Text.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace halvane::os {
namespace {
std::atomic<Machine*> installed{nullptr};
}

Machine& machine() {
    Machine* m = installed.load(std::memory_order_acquire);
    if (m == nullptr) {
        std::fputs("halvane: no machine installed before the first platform call\n", stderr);
        std::abort();
    }
    return *m;
}

void install(Machine* m) { installed.store(m, std::memory_order_release); }
bool isInstalled() { return installed.load(std::memory_order_acquire) != nullptr; }

}  // namespace halvane::os

namespace halvane::os {
namespace {
std::atomic<bool> chinese{false};
}  // namespace

void setChineseMessages(bool on) { chinese.store(on, std::memory_order_relaxed); }
bool chineseMessages() { return chinese.load(std::memory_order_relaxed); }

namespace {
std::atomic<MachineFailureReport> failureReport{nullptr};
std::atomic<bool> ending{false};
}  // namespace

void setMachineFailureReport(MachineFailureReport report) { failureReport.store(report, std::memory_order_release); }

void endRun(MachineFailure why, const std::string& message) {
    // A second thread that meets the same failure while the first reports it
    // leaves the report to it; the process ends with that report, or after a
    // few seconds whatever the report waits for.
    if (ending.exchange(true)) {
        ::sleep(5);
        ::_exit(1);
    }
    std::fflush(stdout);
    // DISPLAY, a socket's name and a service's reason come from outside.
    std::fprintf(stderr, "halvanectl: %s\n", escapeControlCharacters(message).c_str());
    std::fflush(stderr);
    if (auto* report = failureReport.load(std::memory_order_acquire)) report(why, message);
    std::fflush(stdout);
    ::_exit(1);
}

}  // namespace halvane::os
