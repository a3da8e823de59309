/*
 * Runs child processes with posix_spawnp, with stdin from /dev/null and stdout and stderr sent to
 * files, and reaps them with waitpid. runProgram and runProgramWithin give each run its own
 * scratch folder for those files, read them back once the child is gone and then delete the
 * folder. Servers instead keep the process ID from spawnProgram and are ended with stopProcess,
 * which runProgramWithin also uses for a hung child.
 */
#include "support/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace halvane::test {

using namespace std::chrono_literals;

// An unopened stream yields no characters, so the result is empty.
std::string readWhole(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::filesystem::path scratchFolder(const char* prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    return ::mkdtemp(tmpl.data());
}

pid_t spawnProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   const std::filesystem::path& out, const std::filesystem::path& err, bool inherit) {
    // Inherited variables are loaded first and env's are written over them; the map also drops
    // duplicates and sorts the entries by name.
    std::map<std::string, std::string> vars;
    for (char** e = environ; inherit && *e != nullptr; ++e) {
        std::string entry = *e;
        auto equals = entry.find('=');
        if (equals != std::string::npos) vars[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    for (const auto& [k, v] : env) vars[k] = v;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    // Copied because the spawn call takes non-const char pointers; the copies must outlive the
    // call.
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    // Any spawn failure, including a program not found on PATH, is reported as -1.
    if (::posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}


Run runProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    auto folder = scratchFolder("halvane-run");
    Run result;
    pid_t pid = spawnProgram(argv, env, folder / "out", folder / "err");
    if (pid > 0) result.status = waitForExit(pid);
    result.out = readWhole(folder / "out");
    result.err = readWhole(folder / "err");
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return result;
}

Run runProgramWithin(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                     std::chrono::milliseconds bound, bool& hung) {
    auto folder = scratchFolder("halvane-run");
    Run result;
    pid_t pid = spawnProgram(argv, env, folder / "out", folder / "err");
    auto deadline = std::chrono::steady_clock::now() + bound;
    hung = false;
    while (pid > 0) {
        int status = 0;
        auto ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
            // Exit code, or 128 plus the signal: a child ended by SIGTERM (15) reports 143.
            result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        // Interrupted waits are retried; any other error ends the wait and leaves the status unset
        // here.
        if (ended < 0 && errno != EINTR) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            hung = true;
            stopProcess(pid);
            break;
        }
        // Polls every 20 ms until the child ends or the deadline passes.
        std::this_thread::sleep_for(20ms);
    }
    result.out = readWhole(folder / "out");
    result.err = readWhole(folder / "err");
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return result;
}

int waitForExit(pid_t pid) {
    int status = 0;
    // Retries waits interrupted by a signal; any other failure returns -1.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void stopProcess(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    // Up to 250 polls of 20 ms each, about 5 s, before SIGKILL.
    for (auto waited = 0ms; waited < 5s; waited += 20ms) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

}  // namespace halvane::test
