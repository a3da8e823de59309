#include "core/services/Log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "os/Machine.h"

namespace halvane::Log {
namespace {

std::atomic<bool> echo{false};
// File appends run one at a time, in call order. They run synchronously, so the
// process never ends with lines still waiting.
std::mutex fileMutex;

std::string_view tag(Level level) {
    switch (level) {
        case Level::error: return "ERROR";
        case Level::info: return "INFO ";
        case Level::debug: return "DEBUG";
    }
    return "DEBUG";
}

void entry(Level level, std::string_view message) {
    auto& machine = os::machine();
    auto type = level == Level::error ? os::LogType::error : level == Level::info ? os::LogType::info : os::LogType::debug;
    auto& unified = machine.unifiedLog();
    if (unified.isEnabled(type)) unified.write(type, kSubsystem, kCategory, message);

    std::string line = formatLine(machine.clock().now(), level, message);
    {
        std::lock_guard lock(fileMutex);
        appendLine(fileURL(), line);
    }
    if (echo.load(std::memory_order_relaxed)) {
        std::string echoed = fmt::format("{}{}\n", level == Level::error ? "!! " : "\u00b7 ", message);
        std::fwrite(echoed.data(), 1, echoed.size(), stderr);
        std::fflush(stderr);
    }
}

}  // namespace

void error(std::string_view message) { entry(Level::error, message); }
void info(std::string_view message) { entry(Level::info, message); }
void debug(std::string_view message) { entry(Level::debug, message); }

void setEchoToStderr(bool on) { echo.store(on, std::memory_order_relaxed); }
bool echoToStderr() { return echo.load(std::memory_order_relaxed); }

const std::filesystem::path& fileURL() {
    static const std::filesystem::path file = [] {
        auto folder = os::machine().system().homeDirectory() / "Library" / "Logs" / "Halvane";
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        return folder / "halvane.log";
    }();
    return file;
}

std::string formatLine(std::chrono::system_clock::time_point time, Level level, std::string_view message) {
    using namespace std::chrono;
    auto seconds = system_clock::to_time_t(time);
    auto millis = duration_cast<milliseconds>(time.time_since_epoch()).count() % 1000;
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    std::tm local{};
    localtime_r(&seconds, &local);
    return fmt::format("{:02}-{:02} {:02}:{:02}:{:02}.{:03} {} {}\n", local.tm_mon + 1, local.tm_mday, local.tm_hour,
                       local.tm_min, local.tm_sec, millis, tag(level), message);
}

void appendLine(const std::filesystem::path& file, std::string_view line) {
    std::error_code ec;
    auto size = std::filesystem::file_size(file, ec);
    if (!ec && size > kMaxFileSize) std::filesystem::remove(file, ec);
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    for (std::size_t done = 0; done < line.size();) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace halvane::Log
