/*
 * Implements a virtual clock whose time moves only when a test sleeps, advances or suspends it. It
 * also implements a test machine that writes its rig description to a numbered folder under the
 * test home, builds the simulated rig on that clock and installs itself as the process machine
 * until it is destroyed. Every clock member takes the same mutex, so threads see one consistent
 * time.
 */
#include "support/TestRig.h"

#include <atomic>
#include <fstream>
#include <sstream>

#include "core/services/L10n.h"

namespace halvane::test {

std::chrono::nanoseconds VirtualClock::nextOrigin() {
    static std::atomic<std::int64_t> hours{0};
    // Each call is 1000 hours later than the last in the process: 1000 h, then 2000 h.
    return std::chrono::hours(1000 * ++hours);
}

std::chrono::system_clock::time_point VirtualClock::now() {
    std::lock_guard lock(mutex_);
    return epoch_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(uptime_);
}
std::chrono::nanoseconds VirtualClock::uptime() {
    std::lock_guard lock(mutex_);
    return uptime_;
}
void VirtualClock::sleep(std::chrono::nanoseconds duration) {
    std::lock_guard lock(mutex_);
    // Only positive durations count, and they move both uptime and the total slept.
    if (duration.count() > 0) {
        uptime_ += duration;
        slept_ += duration;
    }
}
void VirtualClock::advance(std::chrono::nanoseconds duration) {
    std::lock_guard lock(mutex_);
    // Unlike sleep, any duration is added, and slept is left alone.
    uptime_ += duration;
}
std::chrono::nanoseconds VirtualClock::slept() const {
    std::lock_guard lock(mutex_);
    return slept_;
}
std::chrono::nanoseconds VirtualClock::timeAsleep() {
    std::lock_guard lock(mutex_);
    return asleep_;
}
void VirtualClock::suspendSystem(std::chrono::nanoseconds duration) {
    std::lock_guard lock(mutex_);
    // Adds only to time asleep; uptime and now are untouched.
    asleep_ += duration;
}

void TestMachine::RecordingLog::write(os::LogType type, std::string_view, std::string_view, std::string_view message) {
    const char* level = type == os::LogType::error ? "ERROR" : type == os::LogType::info ? "INFO" : "DEBUG";
    entries.push_back(std::string(level) + " " + std::string(message));
}

TestMachine::TestMachine(const std::string& rigJson) {
    static int serial = 0;
    folder_ = testHome() / "rigs" / std::to_string(++serial);
    std::filesystem::create_directories(folder_);
    auto json = sim::Json::parse(rigJson);
    // A default trace file, so traceLines has trace.log to read.
    if (!json.contains("trace")) json["trace"] = "trace.log";
    std::ofstream(folder_ / "rig.json") << json.dump(2);
    rig_ = std::make_unique<sim::RigMachine>(sim::RigFile::open(folder_ / "rig.json"), HALVANE_SIM_LIBDIR, &clock_);
    // Remembers any installed machine so the destructor can reinstall it.
    previous_ = os::isInstalled() ? &os::machine() : nullptr;
    os::install(this);
    L10n::resetForTesting();
}

TestMachine::~TestMachine() {
    os::install(previous_);
    L10n::resetForTesting();
}

std::vector<std::string> TestMachine::traceLines() const {
    std::vector<std::string> lines;
    std::ifstream in(folder_ / "trace.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::filesystem::path testHome() {
    static const std::filesystem::path home = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "halvane-unit-XXXXXX").string();
        return std::filesystem::path(::mkdtemp(tmpl.data()));
    }();
    return home;
}

void resetUserState() {
    std::error_code ec;
    // Error codes make a missing folder or file a no-op.
    for (const auto& entry : std::filesystem::directory_iterator(testHome() / "Library" / "Preferences", ec))
        std::filesystem::remove_all(entry.path(), ec);
    std::filesystem::remove(testHome() / "Library" / "Logs" / "Halvane" / "halvane.log", ec);
    std::filesystem::remove_all(testHome() / "Library" / "Caches", ec);
}

}  // namespace halvane::test
