#pragma once
// Shared files on a POSIX file system: an exclusive lock beside a file, and
// atomic replacement, so concurrent writers never leave a torn file.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace halvane::os {

// Holds an exclusive flock on "<file>.lock" for its lifetime. The lock lives
// beside the file, so replacing the file by rename keeps it. A symbolic link at
// the lock's path is not followed, and the lock is then not held.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& file);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

enum class WriteMode { replace, createOnly };

// Writes to a temporary file beside `file`, syncs it and then renames it over
// `file` (replace) or links it in only when `file` does not exist (createOnly).
// A regular file that exists keeps its permission bits; a new one, or one that
// replaces anything else standing at the path (a symbolic link included), gets
// `newFileMode`. A cache, which can be rebuilt, skips the sync (`synced` false):
// a crash may then lose the new contents, never tear the file.
bool writeAtomically(const std::filesystem::path& file, std::string_view bytes, WriteMode mode = WriteMode::replace,
                     mode_t newFileMode = 0644, bool synced = true);

enum class ReadStatus { ok, missing, notRegular, tooLarge, failed };

struct FileContents {
    ReadStatus status = ReadStatus::failed;
    std::string bytes;  // the whole file when ok
};

// Reads a whole file that is a regular file (symbolic links followed) of at
// most `maxBytes`. Anything else (a folder, a device, a FIFO, a socket) is
// refused without reading, and without blocking on a FIFO with no writer.
FileContents readRegularFile(const std::filesystem::path& file, std::size_t maxBytes);

class Clock;

// The lock FileLock takes, waited for at most `patience` on `clock` (asked
// again every 10 ms), for what must never hang on another process; not held
// when it could not be had by then.
class PatientFileLock {
public:
    PatientFileLock(const std::filesystem::path& file, std::chrono::milliseconds patience, Clock& clock);
    ~PatientFileLock();
    PatientFileLock(const PatientFileLock&) = delete;
    PatientFileLock& operator=(const PatientFileLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace halvane::os
