#include "os/Machine.h"
#include "os/Messages.h"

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

}  // namespace halvane::os
