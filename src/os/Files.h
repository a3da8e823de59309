#pragma once
// Shared files on a POSIX file system: an exclusive lock beside a file, taken
// within a bounded wait, and atomic replacement, so concurrent writers never
// leave a torn file and a writer that died leaves nothing behind for long.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace halvane::os {

// How long a command waits for a lock another process holds before it gives
// up and says which lock it waited for.
inline constexpr std::chrono::milliseconds kLockWait{5000};

enum class LockStatus {
    held,
    busy,      // another process held it for the whole wait
    link,      // a symbolic link stands at the lock's path (never followed)
    folder,    // a folder stands at the lock's path
    notAFile,  // something else that is not a regular file (a FIFO, a socket, a device)
    failed,    // it could not be opened or locked (errno in `error`)
};

// Holds an exclusive flock on "<file>.lock" for its lifetime, waiting at most
// `wait` for another holder to let go. The lock lives beside the file, so
// replacing the file by rename keeps it. Only a regular file is locked.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& file, std::chrono::milliseconds wait = kLockWait);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return fd_ >= 0; }
    LockStatus status() const { return status_; }
    const std::filesystem::path& lockFile() const { return lockFile_; }
    // Why the lock is not held, one sentence in the run's language naming the
    // lock file (empty when it is held).
    std::string problem() const;
    // In a child process after fork: closes the child's copy of the
    // descriptor. The lock stays with the parent and ends with it.
    void closeInChild();

private:
    int fd_ = -1;
    LockStatus status_ = LockStatus::failed;
    int error_ = 0;
    std::chrono::milliseconds wait_;
    std::filesystem::path lockFile_;
};

// The steps of an atomic write, each of which a test can make fail or stop at.
enum class FileStep { write, sync, rename };

// What the file operations ask the outside world, so that a test can stand in
// for it: the time a lock wait sees and spends, and a hook before every step
// of an atomic write (false makes the step fail as a full disk would; a test
// may also end the process there, as a crash would). An empty member keeps
// the real operation.
struct FileSeam {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<bool(FileStep, const std::filesystem::path&)> beforeStep;
};
// Installs `seam` for the rest of the process (tests only); `FileSeam{}`
// puts the real operations back.
void setFileSeam(FileSeam seam);

// How old a writer's leftover must be before another writer removes it: a
// live writer's temporary file lives for milliseconds.
inline constexpr std::chrono::seconds kLeftoverAge{60};

// Removes the regular files of `folder` that this user owns, whose names
// `matches` accepts and that were last changed more than kLeftoverAge ago:
// what a writer that died left behind. The number removed.
std::size_t removeLeftovers(const std::filesystem::path& folder, const std::function<bool(std::string_view)>& matches);

// The name of the temporary file of an atomic write of `file` is the file's
// name, ".tmp-" and six characters; whether `name` is one of them.
bool isTemporaryNameOf(std::string_view name, std::string_view fileName);

enum class WriteMode { replace, createOnly };

// Writes to a temporary file beside `file`, syncs it and then renames it over
// `file` (replace) or links it in only when `file` does not exist (createOnly).
// A regular file that exists keeps its permission bits; a new one, or one that
// replaces anything else standing at the path (a symbolic link included), gets
// `newFileMode`. The temporary file is created in the file's folder, readable
// only by its owner until it takes the file's mode; the leftovers of writers
// that died before their rename are removed first (kLeftoverAge). A cache, which can be rebuilt, skips the sync (`synced` false):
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

}  // namespace halvane::os
