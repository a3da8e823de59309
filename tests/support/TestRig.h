#pragma once
// Unit tests run the core against a small rig written to a scratch file, with
// the machine's clock replaced by a virtual one.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/Machine.h"
#include "sim/RigMachine.h"

namespace halvane::test {

// A clock that only moves when someone sleeps on it or a test advances it.
class VirtualClock final : public os::Clock {
public:
    std::chrono::system_clock::time_point now() override;
    std::chrono::nanoseconds uptime() override;
    void sleep(std::chrono::nanoseconds duration) override;
    void advance(std::chrono::nanoseconds duration);
    std::chrono::nanoseconds slept() const;
    std::chrono::nanoseconds timeAsleep() override;
    // The system sleeps this long: uptime stands still, time asleep grows.
    void suspendSystem(std::chrono::nanoseconds duration);

private:
    mutable std::mutex mutex_;
    // Every clock starts far beyond where the previous one could have got, as
    // a monotonic clock would: state that outlives a test never sees time run back.
    std::chrono::nanoseconds uptime_{nextOrigin()};
    static std::chrono::nanoseconds nextOrigin();
    std::chrono::nanoseconds slept_{0};
    std::chrono::nanoseconds asleep_{0};
    std::chrono::system_clock::time_point epoch_{std::chrono::sys_days(std::chrono::year(2026) / 3 / 14) +
                                                std::chrono::hours(9)};
};

// The machine tests run on: a rig from JSON text, a virtual clock, and a home
// folder of its own. Installed for its lifetime.
class TestMachine final : public os::Machine {
public:
    explicit TestMachine(const std::string& rigJson = "{}");
    ~TestMachine() override;

    sim::RigMachine& rig() { return *rig_; }
    VirtualClock& virtualClock() { return clock_; }
    std::filesystem::path folder() const { return folder_; }
    std::vector<std::string> traceLines() const;
    // Diagnostic-log entries sent to the unified log, as "LEVEL message".
    const std::vector<std::string>& logEntries() const { return log_.entries; }
    void clearLog() { log_.entries.clear(); }

    os::Clock& clock() override { return clock_; }
    os::System& system() override { return rig_->system(); }
    os::UnifiedLog& unifiedLog() override { return log_; }
    os::UserDefaults* defaultsSuite(const std::string& name) override { return rig_->defaultsSuite(name); }
    os::UserDefaults& standardDefaults() override { return rig_->standardDefaults(); }
    os::Loader& loader() override { return rig_->loader(); }
    os::WindowServer& windowServer() override { return rig_->windowServer(); }
    os::Screens& screens() override { return rig_->screens(); }
    os::IORegistry& ioRegistry() override { return rig_->ioRegistry(); }
    os::Audio& audio() override { return rig_->audio(); }
    os::ColorSync& colorSync() override { return rig_->colorSync(); }
    os::ScreenCapture& screenCapture() override { return rig_->screenCapture(); }
    os::Workspace& workspace() override { return rig_->workspace(); }
    bool adaptiveDDC() override { return rig_->adaptiveDDC(); }

private:
    struct RecordingLog final : os::UnifiedLog {
        std::vector<std::string> entries;
        bool isEnabled(os::LogType) override { return true; }
        void write(os::LogType type, std::string_view, std::string_view, std::string_view message) override;
    };
    std::filesystem::path folder_;
    VirtualClock clock_;
    RecordingLog log_;
    std::unique_ptr<sim::RigMachine> rig_;
    os::Machine* previous_ = nullptr;
};

// The scratch home folder shared by the whole test run.
std::filesystem::path testHome();
// Removes the defaults suite, the log file and the caches, so a test starts clean.
void resetUserState();

}  // namespace halvane::test
