// The watcher soaked: a display of the rig unplugged and plugged back 1,000
// times on a clock that moves only when the watcher sleeps, its DDC/CI
// monitor probed between the returns as the watcher does. Every return must
// be restored exactly once, and neither the process's memory nor its open
// files may grow from the first hundred reconnects to the last.
//
//   halvane_watch_soak [--reconnects N]
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "core/memory/DisplaySettingsStore.h"
#include "core/memory/WatchEngine.h"
#include "core/displays/DisplayRegistry.h"
#include "os/Machine.h"
#include "sim/RigMachine.h"

namespace {

using namespace halvane;
using namespace std::chrono_literals;

// Time moves only when someone sleeps.
class SteppedClock final : public os::Clock {
public:
    std::chrono::system_clock::time_point now() override {
        return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(uptime()));
    }
    std::chrono::nanoseconds uptime() override {
        std::lock_guard lock(mutex_);
        return uptime_;
    }
    void sleep(std::chrono::nanoseconds duration) override {
        std::lock_guard lock(mutex_);
        uptime_ += duration;
    }

private:
    std::mutex mutex_;
    std::chrono::nanoseconds uptime_{std::chrono::hours(1)};
};

long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

int openFiles() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr) ++count;
        ::closedir(dir);
    }
    return count - 2;
}

}  // namespace

int main(int argc, char** argv) {
    int reconnects = 1000;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--reconnects") reconnects = std::max(100, std::atoi(argv[i + 1]));
    char folder[] = "/tmp/halvane-watch-soak-XXXXXX";
    std::filesystem::path dir = ::mkdtemp(folder);
    ::setenv("HOME", dir.c_str(), 1);
    sim::Json rig = {{"displays",
                      {{{"id", 1}, {"builtin", true}, {"systemBrightness", 0.5}},
                       {{"id", 2}, {"vendor", 10}, {"model", 20}, {"serial", 1}}}},
                     {"monitors", {{{"vcp", {{"10", {50, 100}}}}}}}};
    std::ofstream(dir / "rig.json") << rig.dump();
    SteppedClock clock;
    sim::RigMachine machine(sim::RigFile::open(dir / "rig.json"), HALVANE_SIM_LIBDIR, &clock);
    os::install(&machine);

    // Display 2's warmth is remembered.
    auto& settings = DisplaySettingsStore::shared();
    settings.setEnabled(true);
    auto key = DisplayRegistry::shared().onlineDisplays().at(1).persistentKey();
    settings.writeAlways(key, [](DisplayPreferences& p) { p.warmth = 0.25; });

    WatchEngine watcher;
    auto settle = [&] {
        for (auto waited = 0ms; waited < 3s; waited += WatchEngine::kLookEvery) {
            watcher.look();
            clock.sleep(WatchEngine::kLookEvery);
        }
    };
    settle();  // the start
    auto before = watcher.actionsTaken();
    long rssAt100 = 0;
    int filesAt100 = 0;
    for (int i = 1; i <= reconnects; ++i) {
        machine.rig().update([](sim::Json& doc) { doc["displays"][1]["online"] = false; });
        settle();
        machine.rig().update([](sim::Json& doc) { doc["displays"][1]["online"] = true; });
        settle();
        if (i == 100) {
            rssAt100 = residentKiB();
            filesAt100 = openFiles();
        }
    }
    auto handled = watcher.actionsTaken() - before;
    long rss = residentKiB();
    int files = openFiles();
    bool once = handled == static_cast<std::size_t>(reconnects);
    // Allocator noise aside, a leak of a few hundred bytes per event shows as hundreds of KiB.
    bool flatMemory = rss - rssAt100 <= 256;
    bool flatFiles = files == filesAt100;
    std::printf("reconnects %d, restores %zu: %s\n", reconnects, handled, once ? "ok" : "MISSED");
    std::printf("resident memory after 100: %ld KiB, after %d: %ld KiB (goal: at most 256 KiB more): %s\n", rssAt100,
                reconnects, rss, flatMemory ? "ok" : "MISSED");
    std::printf("open files after 100: %d, after %d: %d (goal: the same): %s\n", filesAt100, reconnects, files,
                flatFiles ? "ok" : "MISSED");
    os::install(nullptr);
    std::filesystem::remove_all(dir);
    return once && flatMemory && flatFiles ? 0 : 1;
}
