#include "host/linux/HostPeripherals.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace halvane::host {
namespace {

std::vector<char*> argumentVector(const std::string& executable, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Starts `executable` (a path, never looked up in PATH) with standard input
// from /dev/null and, when `errorPipe` is given, standard error into it.
std::optional<pid_t> spawn(const std::string& executable, const std::vector<std::string>& arguments,
                           int errorPipe = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (errorPipe >= 0) posix_spawn_file_actions_adddup2(&actions, errorPipe, STDERR_FILENO);
    auto argv = argumentVector(executable, arguments);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::nullopt;
    return pid;
}

std::optional<int> waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return std::nullopt;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

bool HostPeripherals::openURL(const std::string& url) {
    // Only web pages are handed to the desktop's opener.
    if (url.rfind("https://", 0) != 0) return false;
    auto pid = spawn("/usr/bin/xdg-open", {url});
    return pid && waitFor(*pid) == 0;
}

bool HostPeripherals::setPasteboard(const std::string&, const os::Bytes&) { return false; }

void HostPeripherals::postNotification(const std::string&) {}

bool HostPeripherals::launch(const std::string& executable, const std::vector<std::string>& arguments) {
    return spawn(executable, arguments).has_value();
}

std::optional<os::ProcessResult> HostPeripherals::run(const std::string& executable,
                                                      const std::vector<std::string>& arguments) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    auto pid = spawn(executable, arguments, fds[1]);
    ::close(fds[1]);
    if (!pid) {
        ::close(fds[0]);
        return std::nullopt;
    }
    std::string standardError;
    char buffer[4096];
    for (;;) {
        auto n = ::read(fds[0], buffer, sizeof buffer);
        if (n > 0) standardError.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    ::close(fds[0]);
    auto status = waitFor(*pid);
    if (!status) return std::nullopt;
    return os::ProcessResult{*status, standardError};
}

// No command sends HTTP requests on this machine.
std::optional<os::HTTPResponse> HostPeripherals::send(const std::string&, const std::string&,
                                                      const std::map<std::string, std::string>&, const std::string&,
                                                      double) {
    return std::nullopt;
}

}  // namespace halvane::host
