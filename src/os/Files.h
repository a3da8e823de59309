#pragma once
// Shared files on a POSIX file system: an exclusive lock beside a file, and
// atomic replacement, so concurrent writers never leave a torn file.
#include <filesystem>
#include <string_view>

namespace halvane::os {

// Holds an exclusive flock on "<file>.lock" for its lifetime. The lock lives
// beside the file, so replacing the file by rename keeps it.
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
bool writeAtomically(const std::filesystem::path& file, std::string_view bytes, WriteMode mode = WriteMode::replace);

}  // namespace halvane::os
