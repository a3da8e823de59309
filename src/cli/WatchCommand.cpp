// The watch command: runs the watcher in the foreground until it is told to
// stop. SIGINT and SIGTERM end it cleanly; SIGHUP has it re-read the settings
// and bring every display's settings back. One watcher runs per user: a
// second one says so and stops.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "cli/Commands.h"
#include "cli/Entry.h"
#include "cli/JsonOutput.h"
#include "core/memory/WatchEngine.h"
#include "core/services/L10n.h"
#include "core/services/Log.h"
#include "os/Machine.h"

namespace halvane::cli {
namespace {

volatile std::sig_atomic_t stopRequested = 0;
volatile std::sig_atomic_t reloadRequested = 0;

void onStop(int) { stopRequested = 1; }
void onReload(int) { reloadRequested = 1; }

void handle(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
}

// The user's one watcher: an exclusive lock held for the process's life in the
// machine's cache folder; -1 when another process holds it.
int holdWatcherLock() {
    auto folder = os::machine().system().cacheFolder();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    int fd = ::open((folder / "watch.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

void watchCommand() {
    int lock = holdWatcherLock();
    if (lock < 0) fail("already-running", L10n::t("已有一个 watch 在运行", "A watcher is already running"));
    stopRequested = 0;
    reloadRequested = 0;
    handle(SIGINT, onStop);
    handle(SIGTERM, onStop);
    handle(SIGHUP, onReload);
    // With --json, one document a line as things happen (JSON Lines).
    auto report = [](const char* key, const json::Value& value) {
        auto doc = json::document();
        doc[key] = value;
        json::emit(doc);
    };
    if (jsonOutput()) report("watching", true);
    else print(L10n::t("正在监视显示器（Ctrl-C 结束）", "Watching the displays (Ctrl-C ends)"));
    // Each line as it happens, also into a pipe or a journal.
    std::fflush(stdout);
    Log::info("watch: started");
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
    Log::info("watch: stopped");
    if (jsonOutput()) report("watching", false);
    else print(L10n::t("已停止监视", "Stopped watching"));
    handle(SIGINT, SIG_DFL);
    handle(SIGTERM, SIG_DFL);
    handle(SIGHUP, SIG_DFL);
    ::close(lock);
}

}  // namespace halvane::cli
