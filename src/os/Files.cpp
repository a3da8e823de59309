#include "os/Files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace halvane::os {

FileLock::FileLock(const std::filesystem::path& file) {
    auto lockPath = file;
    lockPath += ".lock";
    fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0)
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

bool writeAtomically(const std::filesystem::path& file, std::string_view bytes, WriteMode mode) {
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
    ok = ok && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok)
        ok = mode == WriteMode::replace ? std::rename(tmpl.c_str(), file.c_str()) == 0
                                        : ::link(tmpl.c_str(), file.c_str()) == 0;
    ::unlink(tmpl.c_str());
    return ok;
}

}  // namespace halvane::os
