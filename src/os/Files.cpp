#include "os/Files.h"

#include "os/Clock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

namespace halvane::os {

FileLock::FileLock(const std::filesystem::path& file) {
    auto lockPath = file;
    lockPath += ".lock";
    // A symbolic link at the lock's path is never followed: it would create or
    // lock whatever it points at. Such a lock is simply not held.
    fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) return;
    int status;
    while ((status = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
    }
    // A lock that could not be taken is not held: the caller must not go on
    // as if it were.
    if (status != 0) {
        int error = errno;
        ::close(fd_);
        fd_ = -1;
        errno = error;
    }
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

bool writeAtomically(const std::filesystem::path& file, std::string_view bytes, WriteMode mode, mode_t newFileMode,
                     bool synced) {
    // Only a regular file standing at the path keeps its mode. A symbolic link
    // is replaced by a file of our own, which must not take the mode of
    // whatever the link points at.
    mode_t permissions = newFileMode;
    if (struct stat existing {}; ::lstat(file.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
        permissions = existing.st_mode & 07777;
    std::string tmpl = file.string() + ".XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return false;
    bool ok = true;
    for (std::size_t done = 0; ok && done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fchmod(fd, permissions) == 0 && (!synced || ::fsync(fd) == 0);
    ok = ::close(fd) == 0 && ok;
    if (ok)
        ok = mode == WriteMode::replace ? std::rename(tmpl.c_str(), file.c_str()) == 0
                                        : ::link(tmpl.c_str(), file.c_str()) == 0;
    ::unlink(tmpl.c_str());
    return ok;
}

FileContents readRegularFile(const std::filesystem::path& file, std::size_t maxBytes) {
    FileContents result;
    int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        result.status = errno == ENOENT ? ReadStatus::missing : ReadStatus::failed;
        return result;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return result;
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        result.status = ReadStatus::notRegular;
        return result;
    }
    if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > maxBytes) {
        ::close(fd);
        result.status = ReadStatus::tooLarge;
        return result;
    }
    // The file may grow while it is read: never take more than the limit.
    result.bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t done = 0;
    for (;;) {
        if (done == result.bytes.size()) {
            if (result.bytes.size() > maxBytes) break;
            result.bytes.resize(std::min(maxBytes + 1, result.bytes.size() * 2));
        }
        ssize_t n = ::read(fd, result.bytes.data() + done, result.bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            result.bytes.clear();
            return result;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (done > maxBytes) {
        result.bytes.clear();
        result.status = ReadStatus::tooLarge;
        return result;
    }
    result.bytes.resize(done);
    result.status = ReadStatus::ok;
    return result;
}

PatientFileLock::PatientFileLock(const std::filesystem::path& file, std::chrono::milliseconds patience,
                                 Clock& clock) {
    auto lockPath = file;
    lockPath += ".lock";
    fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) return;
    auto deadline = clock.uptime() + patience;
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK || clock.uptime() >= deadline) break;
        clock.sleep(std::chrono::milliseconds(10));
    }
    ::close(fd_);
    fd_ = -1;
}

PatientFileLock::~PatientFileLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace halvane::os
