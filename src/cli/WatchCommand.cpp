// The watch command: runs the watcher in the foreground until it is told to
// stop. SIGINT and SIGTERM end it cleanly; SIGHUP has it re-read the settings
// and bring every display's settings back. One watcher runs per user: a
// second one says so and stops. A watcher whose display server goes away
// starts again after a pause.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <filesystem>
#include <memory>
#include <system_error>

#include "cli/Commands.h"
#include "cli/Entry.h"
#include "cli/JsonOutput.h"
#include "core/memory/WatchEngine.h"
#include "core/services/L10n.h"
#include "core/services/Log.h"
#include "os/Files.h"
#include "os/Machine.h"

namespace halvane::cli {
namespace {

volatile std::sig_atomic_t stopRequested = 0;
volatile std::sig_atomic_t reloadRequested = 0;
volatile pid_t child = 0;

constexpr std::chrono::seconds kFirstPause{1};
constexpr std::chrono::seconds kLongestPause{30};
constexpr std::chrono::seconds kSteadyRun{60};

void onStop(int) { stopRequested = 1; }
void onReload(int) { reloadRequested = 1; }
// The supervising process passes both on to the watching child.
void onStopForwarding(int) {
    stopRequested = 1;
    if (child > 0) ::kill(child, SIGTERM);
}
void onReloadForwarding(int) {
    if (child > 0) ::kill(child, SIGHUP);
}

void handle(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
}

// The user's one watcher: an exclusive lock on "watch.lock" in the machine's
// cache folder, held for the process's life; not waited for, since another
// watcher holds it for as long as it runs.
std::unique_ptr<os::FileLock> holdWatcherLock() {
    auto folder = os::machine().system().cacheFolder();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    return std::make_unique<os::FileLock>(folder / "watch", std::chrono::milliseconds(0));
}

// The watching child ends with the process that supervises it, however that
// one ends: the kernel sends it SIGTERM then. A parent that died before the
// request took effect is seen by the parent ID having changed.
void endWithParent(pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(0);
}

// With --json, one document a line as things happen (JSON Lines).
void report(const char* key, const json::Value& value) {
    auto doc = json::document();
    doc[key] = value;
    json::emit(doc);
}

// Looks at the machine until told to stop; each action a line as it happens,
// also into a pipe or a journal.
void watchUntilStopped() {
    auto& clock = os::machine().clock();
    WatchEngine watcher;
    while (stopRequested == 0) {
        if (reloadRequested != 0) {
            reloadRequested = 0;
            Log::info("watch: settings re-read");
            watcher.reload();
        }
        auto lines = watcher.look();
        for (const auto& line : lines) {
            if (jsonOutput()) report("action", line);
            else print(line);
        }
        if (!lines.empty()) std::fflush(stdout);
        clock.sleep(WatchEngine::kLookEvery);
    }
}

}  // namespace

void watchCommand() {
    auto lock = holdWatcherLock();
    if (lock->status() == os::LockStatus::busy)
        fail("already-running", L10n::t("已有一个 watch 在运行", "A watcher is already running"));
    if (!lock->held()) fail("lock-unusable", L10n::t("无法开始监视：", "Cannot watch: ") + lock->problem());
    stopRequested = 0;
    reloadRequested = 0;
    handle(SIGINT, onStopForwarding);
    handle(SIGTERM, onStopForwarding);
    handle(SIGHUP, onReloadForwarding);
    if (jsonOutput()) report("watching", true);
    else print(L10n::t("正在监视显示器（Ctrl-C 结束）", "Watching the displays (Ctrl-C ends)"));
    Log::info("watch: started");
    // The watching runs in a child process, so that a display server going
    // away (which ends a process that talks to it) does not end the watcher:
    // this process starts a new child after a pause that doubles each time, up
    // to 30 s, and begins at 1 s again once a child has watched for a minute.
    auto& clock = os::machine().clock();
    auto pause = kFirstPause;
    while (stopRequested == 0) {
        std::fflush(stdout);
        std::fflush(stderr);
        auto started = clock.uptime();
        pid_t parent = ::getpid();
        pid_t pid = ::fork();
        if (pid == 0) {
            endWithParent(parent);
            lock->closeInChild();
            handle(SIGINT, onStop);
            handle(SIGTERM, onStop);
            handle(SIGHUP, onReload);
            watchUntilStopped();
            std::fflush(stdout);
            ::_exit(0);
        }
        if (pid < 0) {
            watchUntilStopped();  // no child to be had: watch here
            break;
        }
        child = pid;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        child = 0;
        if (stopRequested != 0 || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) break;
        if (clock.uptime() - started >= kSteadyRun) pause = kFirstPause;
        auto seconds = std::to_string(pause.count());
        Log::error("watch: the watcher stopped (the display server may have gone away); watching again in " + seconds +
                   " s");
        auto line = L10n::t("监视中断（显示服务器可能已退出）；" + seconds + " 秒后重新开始",
                            "Watching stopped (the display server may have gone away); again in " + seconds + " s");
        if (jsonOutput()) report("action", line);
        else print(line);
        std::fflush(stdout);
        for (auto waited = std::chrono::milliseconds(0); waited < pause && stopRequested == 0;
             waited += WatchEngine::kLookEvery)
            clock.sleep(WatchEngine::kLookEvery);
        pause = std::min(pause * 2, kLongestPause);
    }
    Log::info("watch: stopped");
    if (jsonOutput()) report("watching", false);
    else print(L10n::t("已停止监视", "Stopped watching"));
    handle(SIGINT, SIG_DFL);
    handle(SIGTERM, SIG_DFL);
    handle(SIGHUP, SIG_DFL);
}

}  // namespace halvane::cli
