// The pieces of the seam that any Linux machine provides the same way, whatever
// stands behind the display services: the clock, the user's environment and
// the system journal.
#include <pwd.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

#include "os/Clock.h"
#include "os/System.h"
#include "os/UnifiedLog.h"

namespace halvane::os {

std::chrono::system_clock::time_point SystemClock::now() { return std::chrono::system_clock::now(); }

std::chrono::nanoseconds SystemClock::uptime() {
    return std::chrono::steady_clock::now().time_since_epoch();
}

void SystemClock::sleep(std::chrono::nanoseconds duration) {
    if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

std::chrono::nanoseconds SystemClock::timeAsleep() {
    // Read back to back; the difference moves only while the system sleeps.
    timespec boot{}, monotonic{};
    if (::clock_gettime(CLOCK_BOOTTIME, &boot) != 0 || ::clock_gettime(CLOCK_MONOTONIC, &monotonic) != 0) return {};
    auto asNanoseconds = [](const timespec& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    auto asleep = asNanoseconds(boot) - asNanoseconds(monotonic);
    return asleep.count() > 0 ? asleep : std::chrono::nanoseconds(0);
}

namespace {

// zh_CN.UTF-8@latin -> zh-CN; "C" and "POSIX" name no language.
std::string tagFromLocaleName(std::string name) {
    if (auto at = name.find('@'); at != std::string::npos) name.erase(at);
    if (auto dot = name.find('.'); dot != std::string::npos) name.erase(dot);
    if (name.empty() || name == "C" || name == "POSIX") return {};
    for (char& c : name)
        if (c == '_') c = '-';
    return name;
}

const char* nonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    return (value != nullptr && *value != '\0') ? value : nullptr;
}

}  // namespace

std::vector<std::string> preferredLanguagesFromEnvironment() {
    std::vector<std::string> tags;
    // LANGUAGE is a priority list; the locale variables name one language each.
    if (const char* language = nonEmptyEnv("LANGUAGE")) {
        std::string_view list = language;
        while (!list.empty()) {
            auto end = std::min(list.find(':'), list.size());
            if (auto tag = tagFromLocaleName(std::string(list.substr(0, end))); !tag.empty())
                tags.push_back(tag);
            list.remove_prefix(std::min(end + 1, list.size()));
        }
    }
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* locale = nonEmptyEnv(var)) {
            if (auto tag = tagFromLocaleName(locale); !tag.empty()) tags.push_back(tag);
            break;
        }
    }
    return tags;
}

std::filesystem::path homeDirectoryFromEnvironment() {
    if (const char* home = nonEmptyEnv("HOME")) return home;
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return "/";
}

bool SyslogUnifiedLog::isEnabled(LogType) { return true; }

void SyslogUnifiedLog::write(LogType type, std::string_view subsystem, std::string_view category,
                             std::string_view message) {
    int priority = type == LogType::error ? LOG_ERR : type == LogType::info ? LOG_INFO : LOG_DEBUG;
    syslog(LOG_USER | priority, "%.*s[%.*s] %.*s", static_cast<int>(subsystem.size()), subsystem.data(),
           static_cast<int>(category.size()), category.data(), static_cast<int>(message.size()),
           message.data());
}

std::filesystem::path xdgFolder(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    std::filesystem::path base;
    // The base directory specification ignores relative paths.
    if (value != nullptr && *value == '/') base = value;
    else base = homeDirectoryFromEnvironment() / fallback;
    return base / "halvane";
}

}  // namespace halvane::os
