#pragma once
// The diagnostic log. Each entry goes to the system's unified log, to a text file
// shared by the application and the tool, and, when asked for, to standard error.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvane::Log {

enum class Level { error, info, debug };

inline constexpr std::string_view kSubsystem = "com.tarnwick.halvane";
inline constexpr std::string_view kCategory = "core";
inline constexpr std::uintmax_t kMaxFileSize = 524'288;

void error(std::string_view message);
void info(std::string_view message);
void debug(std::string_view message);

void setEchoToStderr(bool on);
bool echoToStderr();

// "halvane.log" in the machine's log folder (Library/Logs/Halvane under the
// home folder, $XDG_STATE_HOME/halvane on Linux); the folder is created the
// first time this is asked.
const std::filesystem::path& fileURL();

// One line of the file: "MM-dd HH:mm:ss.SSS", the 5-character tag, the message,
// a line feed. The time is shown in the user's time zone.
std::string formatLine(std::chrono::system_clock::time_point time, Level level, std::string_view message);

// Appends a line to a log file, deleting the file first when it has grown past
// kMaxFileSize. Only a regular file is written, never through a symbolic link
// and never blocking; any failure drops the line and nothing else.
void appendLine(const std::filesystem::path& file, std::string_view line);

// The last `maxBytes` of a log file at most, starting at a whole line; absent
// when the path holds no regular file (links are not followed).
std::optional<std::string> readTail(const std::filesystem::path& file, std::size_t maxBytes);
inline constexpr std::size_t kMaxTailBytes = 2 * kMaxFileSize;

}  // namespace halvane::Log
