// What the real binary does when its surroundings fail: standard output that
// is full, closed or a pipe whose reader left; locks another process holds;
// lock paths that are not lock files; a watcher whose supervisor is killed;
// and the writes that cannot be stored.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "os/Files.h"
#include "support/Cli.h"
#include "support/Process.h"
#include "support/SuiteFiles.h"

namespace halvane::test::nothing_lost_e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the real binary either directly through CliHome or through /bin/sh, so that standard output
// can be pointed at /dev/full, closed, or fed into a pipe.
class NothingLostE2E : public testing::Test {
protected:
    // A minimal environment pointing HOME and the rig at the test home, with a fixed locale and
    // time zone; HALVANECTL gives shell lines the binary's path.
    std::map<std::string, std::string> environment() const {
        std::map<std::string, std::string> env = {{"HOME", home_.home().string()}, {"HALVANE_MACHINE", "rig"},
                                                  {"HALVANE_RIG", home_.rigPath().string()}, {"LANG", "C.UTF-8"},
                                                  {"TZ", "UTC"}, {"HALVANECTL", HALVANECTL}};
        // PATH is kept so /bin/sh finds sleep and true, and the sanitizer settings so instrumented
        // builds behave as under the test runner.
        for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* value = std::getenv(keep)) env[keep] = value;
        return env;
    }
    // The program run by a shell line, "$HALVANECTL" standing for it.
    test::Run shell(const std::string& line) const {
        test::Run result;
        // Output and errors go to files in the home so they can be read after the shell has
        // exited.
        pid_t pid = spawnProgram({"/bin/sh", "-c", line}, environment(), home_.home() / ".sh.out",
                                 home_.home() / ".sh.err", false);
        // Waits only when a process was started; otherwise status keeps the Run default.
        if (pid > 0) result.status = waitForExit(pid);
        result.out = readWhole(home_.home() / ".sh.out");
        result.err = readWhole(home_.home() / ".sh.err");
        return result;
    }
    fs::path suite() const { return home_.home() / kSuitePath; }
    fs::path cacheFolder() const { return home_.home() / "Library/Caches/com.tarnwick.halvane"; }
    CliHome home_{defaultRig()};
};

// Each case makes the first write to standard output fail: /dev/full fails with ENOSPC and a
// closed descriptor with EBADF.
TEST_F(NothingLostE2E, OutputThatCannotBeWrittenEndsWithStatusOne) {
    struct Case {
        const char* what;
        const char* line;
        const char* said;
    } cases[] = {
        {"a full disk", "\"$HALVANECTL\" list >/dev/full", "No space left on device"},
        {"a full disk, as JSON", "\"$HALVANECTL\" list --json >/dev/full", "No space left on device"},
        {"the log", "\"$HALVANECTL\" log >/dev/full", "No space left on device"},
        {"a closed descriptor", "\"$HALVANECTL\" list >&-", "Bad file descriptor"},
    };
    // Makes sure the log has a line, so "log" has something to write and actually meets the full
    // device.
    ASSERT_EQ(home_.run({"brightness", "1", "40"}).status, 0);  // the log has a line
    for (const auto& c : cases) {
        auto run = shell(c.line);
        EXPECT_EQ(run.status, 1) << c.what;
        EXPECT_EQ(run.err, std::string("halvanectl: could not write to standard output: ") + c.said + "\n") << c.what;
    }
    // --lang comes before the command here; only the translated prefix is checked, since the
    // system's error text follows it.
    auto chinese = shell("\"$HALVANECTL\" --lang zh list >/dev/full");
    EXPECT_EQ(chinese.status, 1);
    EXPECT_TRUE(chinese.err.starts_with("halvanectl: 无法写入标准输出：")) << chinese.err;
}

TEST_F(NothingLostE2E, AReaderThatLeavesAPipelineEndsTheProgramQuietly) {
    // SIGPIPE ignored by whoever started it, as some services do; the reader
    // is gone before the program writes.
    auto run = shell("trap '' PIPE; { sleep 0.3; \"$HALVANECTL\" help; echo \"ended $?\" >&2; } | true");
    // 141 is the shell's 128 plus SIGPIPE (13): the program ends as if SIGPIPE had killed it, and
    // nothing of its own reaches standard error.
    EXPECT_EQ(run.err, "ended 141\n");
}

TEST_F(NothingLostE2E, ClosedDescriptorsAreNeverTakenByAFileTheProgramOpens) {
    ASSERT_EQ(home_.run({"remember", "on"}).status, 0);
    // With descriptors 1 and 2 closed, the next open() gets the lowest free number, 1, so any file
    // the program opened could receive what it prints.
    auto run = shell("\"$HALVANECTL\" brightness 1 30 >&- 2>&-");
    // Status 1 comes from the line it could not print, not from the change itself.
    EXPECT_EQ(run.status, 1);  // the line it could not print
    // Neither the suite nor its lock received the line.
    EXPECT_EQ(readWhole(fs::path(suite().string() + ".lock")), "");
    EXPECT_EQ(readWhole(suite()).find("brightness →"), std::string::npos);

    // A watcher with standard output closed writes nothing into its lock.
    pid_t watcher = spawnProgram({"/bin/sh", "-c", "exec \"$HALVANECTL\" watch >&-"}, environment(),
                                 home_.home() / ".w.out", home_.home() / ".w.err", false);
    ASSERT_GT(watcher, 0);
    // Polls every 50 ms for up to 10 s until the watcher has created its lock.
    for (auto waited = 0ms; waited < 10s && !fs::exists(cacheFolder() / "watch.lock"); waited += 50ms)
        std::this_thread::sleep_for(50ms);
    // Gives the watcher half a second to print its start-up text, which would land in the lock if
    // it held descriptor 1.
    std::this_thread::sleep_for(500ms);
    stopProcess(watcher);
    EXPECT_EQ(readWhole(cacheFolder() / "watch.lock"), "");
}

// A lock held in this test process must make the command give up after a bounded wait and print
// one line naming the lock file.
TEST_F(NothingLostE2E, AHeldLockEndsTheCommandWithOneLineNamingIt) {
    struct Case {
        const char* store;
        fs::path file;
        std::vector<std::string> words;
        const char* before;
    } cases[] = {
        {"the settings suite", suite(), {"name", "1", "Desk"}, "Could not store the change: the lock "},
        {"the rig", home_.rigPath(), {"brightness", "1", "20"}, "halvanectl: cannot lock the rig file "},
    };
    // The suite's folder must exist before its lock can be taken.
    fs::create_directories(suite().parent_path());
    for (const auto& c : cases) {
        // FileLock on a path locks that path plus ".lock", the name the expected message carries.
        os::FileLock held(c.file);
        ASSERT_TRUE(held.held()) << c.store;
        auto started = std::chrono::steady_clock::now();
        auto run = home_.run(c.words);
        // The message says 5 s; the 30 s bound only proves the wait ends.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << c.store;  // bounded, not forever
        EXPECT_EQ(run.status, 1) << c.store;
        // One store reports on standard output and the other on standard error, so both are
        // searched.
        auto said = run.out + run.err;
        EXPECT_NE(said.find(c.before), std::string::npos) << said;
        EXPECT_NE(said.find(c.file.string() + ".lock is held by another process; gave up after 5 s"), std::string::npos)
            << said;
    }
}

// A watch.lock that is a symbolic link or a folder makes watch stop with status 1 and a message
// naming what the path is.
TEST_F(NothingLostE2E, AWatcherLockThatIsNoLockFileIsNamedAsWhatItIs) {
    fs::create_directories(cacheFolder());
    auto lock = cacheFolder() / "watch.lock";
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string said;
    } cases[] = {
        {"a link", [&] { fs::create_symlink(home_.home() / "elsewhere", lock); }, "is a symbolic link"},
        {"a folder", [&] { fs::create_directory(lock); }, "is a folder"},
    };
    for (const auto& c : cases) {
        c.make();
        auto run = home_.run({"watch", "--lang", "en"});
        EXPECT_EQ(run.status, 1) << c.what;
        // The folder message ends with "; remove it and try again"; the link message adds that
        // links are never followed.
        EXPECT_EQ(run.out, "Cannot watch: the lock " + lock.string() + " " + c.said + (c.said == "is a folder" ?
                  "; remove it and try again\n" : ", which is never followed; remove it and try again\n")) << c.what;
        auto document = json::parse(home_.run({"watch", "--json"}).out);
        EXPECT_EQ(document["error"]["code"], "lock-unusable") << c.what;
        // fs::remove deletes the link itself or the empty folder, so the next case starts with no
        // lock path.
        fs::remove(lock);
    }
}

TEST_F(NothingLostE2E, AWatcherKilledOutrightTakesItsChildWithIt) {
    // Started without a shell, so the watcher pid is the program itself and its children are
    // readable under /proc.
    pid_t watcher = spawnProgram({HALVANECTL, "watch"}, environment(), home_.home() / ".w.out",
                                 home_.home() / ".w.err", false);
    ASSERT_GT(watcher, 0);
    bool watching = false;
    // Polls its output for up to 10 s until it reports that it is watching, so its child exists.
    for (auto waited = 0ms; waited < 10s && !watching; waited += 50ms) {
        watching = readWhole(home_.home() / ".w.out").find("Watching the displays") != std::string::npos;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(watching);
    // Linux lists the child pids of that thread in task/<pid>/children; std::stoi takes the first.
    auto children = readWhole("/proc/" + std::to_string(watcher) + "/task/" + std::to_string(watcher) + "/children");
    ASSERT_FALSE(children.empty());
    auto child = std::stoi(children);
    // SIGKILL cannot be caught, so the watcher gets no chance to stop its child itself.
    ASSERT_EQ(::kill(watcher, SIGKILL), 0);
    waitForExit(watcher);
    // The child ends too (what is left of it at most a zombie its new parent has not reaped yet).
    auto ended = [&] {
        auto status = readWhole("/proc/" + std::to_string(child) + "/stat");
        // /proc/<pid>/stat reads "pid (comm) state …" and comm may itself contain ')', so the last
        // ')' is found and the state letter sits two characters after it.
        auto close = status.rfind(')');
        // An empty read means the process is gone; state Z means it has exited and only awaits
        // reaping.
        return status.empty() || (close != std::string::npos && status.substr(close + 2, 1) == "Z");
    };
    for (auto waited = 0ms; waited < 10s && !ended(); waited += 100ms) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(ended());
    // The child is told to end with it, and the lock is free for the next watcher.
    bool free = false;
    for (auto waited = 0ms; waited < 10s && !free; waited += 100ms) {
        // A zero timeout tries the watcher's lock once; success means no live process still holds
        // it.
        free = os::FileLock(cacheFolder() / "watch", 0ms).held();
        if (!free) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(free);
}

// With the suite's folder read-only, off and follow must fail with status 1 and leave the display
// list as it was.
TEST_F(NothingLostE2E, OffWithAnUnwritableSuiteLeavesTheDisplayOn) {
    fs::create_directories(suite().parent_path());
    ASSERT_EQ(home_.run({"remember", "on"}).status, 0);
    auto before = listedDisplayIDs(home_.run({"list"}));
    // 0500 leaves the folder readable and searchable but allows no new files in it.
    ASSERT_EQ(::chmod(suite().parent_path().c_str(), 0500), 0);
    // When the folder is still writable, the run has rights that ignore file modes; the mode is
    // restored and the test is skipped.
    if (::access(suite().parent_path().c_str(), W_OK) == 0) {
        ::chmod(suite().parent_path().c_str(), 0700);
        GTEST_SKIP() << "running with rights that ignore file modes";
    }
    // Both commands run before the mode is restored; it is restored before any check so the home
    // can be removed afterwards.
    auto off = home_.run({"off", "2", "--lang", "en"});
    auto follow = home_.run({"follow", "2", "on", "--lang", "en"});
    ::chmod(suite().parent_path().c_str(), 0700);
    EXPECT_EQ(off.status, 1);
    EXPECT_TRUE(off.out.starts_with("Could not store the change: ")) << off.out;
    EXPECT_EQ(follow.status, 1);
    EXPECT_TRUE(follow.out.starts_with("Could not store the change: ")) << follow.out;
    // The display list after the failed off matches the one before it: the display stayed on.
    EXPECT_EQ(listedDisplayIDs(home_.run({"list"})), before);
}

}  // namespace
}  // namespace halvane::test::nothing_lost_e2e
