#include "core/services/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "os/Machine.h"
#include "os/Text.h"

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

void entry(Level level, std::string_view raw) {
    // Messages carry names and strings from outside: one entry is one line,
    // and nothing in it reaches a terminal that shows the log as a control.
    auto escaped = os::escapeControlCharacters(raw);
    std::string_view message = escaped;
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
        auto folder = os::machine().system().logFolder();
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

namespace {

// Opens the log for appending: only a regular file, never through a link, and
// never waiting on a FIFO with no reader.
int openForAppend(const std::filesystem::path& file, int extraFlags = 0) {
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | extraFlags,
                    0644);
    if (fd < 0) return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

void appendLine(const std::filesystem::path& file, std::string_view line) {
    int fd = openForAppend(file);
    if (fd < 0) return;
    if (struct stat info {}; ::fstat(fd, &info) == 0 && static_cast<std::uintmax_t>(info.st_size) > kMaxFileSize) {
        // Restart the file; another process may restart it at the same time.
        ::close(fd);
        ::unlink(file.c_str());
        fd = openForAppend(file);
        if (fd < 0) return;
    }
    for (std::size_t done = 0; done < line.size();) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

std::optional<std::string> readTail(const std::filesystem::path& file, std::size_t maxBytes) {
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    auto size = static_cast<std::uintmax_t>(std::max<off_t>(info.st_size, 0));
    auto start = size > maxBytes ? size - maxBytes : 0;
    std::string text(static_cast<std::size_t>(size - start), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(start + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(done);
    // A tail cut inside a line starts at the next whole one.
    if (start > 0) {
        auto feed = text.find('\n');
        text.erase(0, feed == std::string::npos ? text.size() : feed + 1);
    }
    return text;
}

}  // namespace halvane::Log
