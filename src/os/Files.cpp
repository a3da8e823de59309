#include "os/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "os/Messages.h"

namespace halvane::os {

namespace {

FileSeam& seam() {
    static FileSeam fileSeam;
    return fileSeam;
}

std::chrono::steady_clock::time_point seamNow() {
    return seam().now ? seam().now() : std::chrono::steady_clock::now();
}

void seamPause(std::chrono::milliseconds span) {
    if (seam().sleep) return seam().sleep(span);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(span).count();
    timespec request{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    while (::nanosleep(&request, &request) != 0 && errno == EINTR) {
    }
}

// False (errno EIO) when a test makes this step fail.
bool mayTake(FileStep step, const std::filesystem::path& file) {
    if (!seam().beforeStep || seam().beforeStep(step, file)) return true;
    errno = EIO;
    return false;
}

constexpr std::chrono::milliseconds kLockPoll{20};
constexpr std::string_view kTemporaryInfix = ".tmp-";

}  // namespace

void setFileSeam(FileSeam replacement) { seam() = std::move(replacement); }

FileLock::FileLock(const std::filesystem::path& file, std::chrono::milliseconds wait) : wait_(wait) {
    lockFile_ = file;
    lockFile_ += ".lock";
    // A symbolic link at the lock's path is never followed: it would create or
    // lock whatever it points at. Never blocking on a FIFO either.
    int fd = ::open(lockFile_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0) {
        error_ = errno;
        struct stat info {};
        bool seen = ::lstat(lockFile_.c_str(), &info) == 0;
        status_ = seen && S_ISLNK(info.st_mode)   ? LockStatus::link
                  : seen && S_ISDIR(info.st_mode) ? LockStatus::folder
                  : seen && !S_ISREG(info.st_mode) ? LockStatus::notAFile
                                                   : LockStatus::failed;
        errno = error_;
        return;
    }
    if (struct stat info {}; ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        status_ = LockStatus::notAFile;
        errno = error_ = ENOLCK;
        return;
    }
    auto deadline = seamNow() + wait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            status_ = LockStatus::held;
            return;
        }
        int error = errno;
        if (error == EINTR) continue;
        if (error != EWOULDBLOCK) {
            status_ = LockStatus::failed;
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - seamNow());
        if (left.count() <= 0) {
            status_ = LockStatus::busy;
            break;
        }
        seamPause(std::min(left, kLockPoll));
    }
    error_ = errno;
    ::close(fd);
    errno = error_;
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

void FileLock::closeInChild() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string FileLock::problem() const {
    const auto& path = lockFile_.string();
    switch (status_) {
        case LockStatus::held: return {};
        case LockStatus::busy: {
            auto tenths = (wait_.count() + 50) / 100;
            auto seconds = std::to_string(tenths / 10) + (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "");
            return localized("锁文件 " + path + " 被另一个进程占用；等了 " + seconds + " 秒后放弃",
                             "the lock " + path + " is held by another process; gave up after " + seconds + " s");
        }
        case LockStatus::link:
            return localized("锁文件 " + path + " 是一个符号链接（不会跟随）；删除它再试",
                             "the lock " + path + " is a symbolic link, which is never followed; remove it and try again");
        case LockStatus::folder:
            return localized("锁文件 " + path + " 是一个文件夹；删除它再试",
                             "the lock " + path + " is a folder; remove it and try again");
        case LockStatus::notAFile:
            return localized("锁文件 " + path + " 不是普通文件；删除它再试",
                             "the lock " + path + " is not a regular file; remove it and try again");
        case LockStatus::failed: break;
    }
    return localized("无法使用锁文件 " + path + "：" + std::strerror(error_),
                     "the lock " + path + " cannot be used: " + std::strerror(error_));
}

bool isTemporaryNameOf(std::string_view name, std::string_view fileName) {
    if (name.size() != fileName.size() + kTemporaryInfix.size() + 6 || !name.starts_with(fileName)) return false;
    name.remove_prefix(fileName.size());
    if (!name.starts_with(kTemporaryInfix)) return false;
    name.remove_prefix(kTemporaryInfix.size());
    return std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

std::size_t removeLeftovers(const std::filesystem::path& folder, const std::function<bool(std::string_view)>& matches) {
    std::size_t removed = 0;
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) return 0;
    auto cutoff = std::chrono::system_clock::now() - kLeftoverAge;
    auto uid = ::geteuid();
    while (const dirent* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        if (!matches(name)) continue;
        struct stat info {};
        if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(info.st_mode) || info.st_uid != uid) continue;
        auto changed = std::chrono::system_clock::time_point(std::chrono::seconds(info.st_mtim.tv_sec));
        if (changed >= cutoff) continue;
        if (::unlinkat(::dirfd(listing), entry->d_name, 0) == 0) ++removed;
    }
    ::closedir(listing);
    return removed;
}

bool writeAtomically(const std::filesystem::path& file, std::string_view bytes, WriteMode mode, mode_t newFileMode,
                     bool synced) {
    // Only a regular file standing at the path keeps its mode. A symbolic link
    // is replaced by a file of our own, which must not take the mode of
    // whatever the link points at.
    mode_t permissions = newFileMode;
    if (struct stat existing {}; ::lstat(file.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
        permissions = existing.st_mode & 07777;
    auto folder = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
    auto fileName = file.filename().string();
    removeLeftovers(folder, [&](std::string_view name) { return isTemporaryNameOf(name, fileName); });
    std::string tmpl = file.string() + std::string(kTemporaryInfix) + "XXXXXX";
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = mayTake(FileStep::write, file);
    for (std::size_t done = 0; ok && done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fchmod(fd, permissions) == 0 && (!synced || (mayTake(FileStep::sync, file) && ::fsync(fd) == 0));
    int error = errno;
    ok = ::close(fd) == 0 && ok;
    if (ok && mayTake(FileStep::rename, file))
        ok = mode == WriteMode::replace ? std::rename(tmpl.c_str(), file.c_str()) == 0
                                        : ::link(tmpl.c_str(), file.c_str()) == 0;
    else
        ok = false;
    if (!ok) error = errno;
    ::unlink(tmpl.c_str());
    errno = error;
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

}  // namespace halvane::os
