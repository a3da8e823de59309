// The watcher through the real binary on the default rig: a display that
// comes back gets its remembered settings, and so does a monitor that answers
// again after falling silent; a second watcher is refused, and SIGTERM ends it
// cleanly.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "support/Cli.h"
#include "support/Process.h"

namespace halvane::test::watch_e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class WatchE2E : public testing::Test {
protected:
    void TearDown() override { stopProcess(watcher_); }
    void startWatcher() {
        std::map<std::string, std::string> env = {{"HOME", home_.home().string()}, {"HALVANE_MACHINE", "rig"},
                                                  {"HALVANE_RIG", home_.rigPath().string()}, {"LANG", "C.UTF-8"},
                                                  {"TZ", "UTC"}};
        for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* value = std::getenv(keep)) env[keep] = value;
        watcher_ = spawnProgram({HALVANECTL, "watch", "--lang", "en"}, env, out(), home_.home() / "watch.err", false);
        ASSERT_GT(watcher_, 0);
        ASSERT_TRUE(waitFor("Watching the displays")) << readWhole(out());
    }
    std::filesystem::path out() const { return home_.home() / "watch.out"; }
    // Polls the watcher's output until a text stands in it `times` times, for at most 10 s.
    bool waitFor(const std::string& text, std::size_t times = 1) const {
        for (auto waited = 0ms; waited < 10s; waited += 50ms) {
            auto now = readWhole(out());
            std::size_t found = 0;
            for (auto at = now.find(text); at != std::string::npos; at = now.find(text, at + 1)) ++found;
            if (found >= times) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    void setOnline(int id, bool online) {
        auto rig = home_.rig();
        for (auto& d : rig["displays"])
            if (d["id"] == id) d["online"] = online;
        home_.writeRig(rig);
    }
    // Whether the diagnostic log holds a text, polled for at most 15 s.
    bool waitForLog(const std::string& text) {
        for (auto waited = 0ms; waited < 15s; waited += 100ms) {
            if (home_.run({"log", "500"}).out.find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    CliHome home_{defaultRig()};
    pid_t watcher_ = -1;
};

TEST_F(WatchE2E, AReturningDisplayGetsItsRememberedBrightnessBack) {
    ASSERT_EQ(home_.run({"remember", "on"}).status, 0);
    ASSERT_EQ(home_.run({"brightness", "3", "30"}).status, 0);
    startWatcher();
    // At start every remembered display is restored, once.
    ASSERT_TRUE(waitFor("start: restored ", 4)) << readWhole(out());

    // One watcher per user.
    auto second = home_.run({"watch", "--lang", "en"});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "A watcher is already running\n");

    // The monitor behind display 3 was turned up on its own buttons while unplugged.
    setOnline(3, false);
    auto rig = home_.rig();
    rig["monitors"][2]["vcp"]["10"][0] = 90;
    home_.writeRig(rig);
    // Long enough for the watcher to have looked while it was gone.
    std::this_thread::sleep_for(1s);
    setOnline(3, true);
    ASSERT_TRUE(waitFor("displays changed: restored Kestrel QHD 27: ")) << readWhole(out());
    EXPECT_EQ(home_.rig()["monitors"][2]["vcp"]["10"][0], 30);

    ::kill(watcher_, SIGTERM);
    EXPECT_EQ(waitForExit(watcher_), 0);
    watcher_ = -1;
    EXPECT_TRUE(readWhole(out()).ends_with("Stopped watching\n")) << readWhole(out());
    auto log = home_.run({"log", "200"}).out;
    EXPECT_NE(log.find("watch: started"), std::string::npos);
    EXPECT_NE(log.find("watch: stopped"), std::string::npos);
    // The lock went with it: a new watcher starts.
    startWatcher();
}

TEST_F(WatchE2E, AMonitorThatAnswersAgainGetsItsBrightnessBack) {
    ASSERT_EQ(home_.run({"remember", "on"}).status, 0);
    ASSERT_EQ(home_.run({"brightness", "3", "30"}).status, 0);
    startWatcher();
    ASSERT_TRUE(waitFor("start: restored Kestrel QHD 27: ")) << readWhole(out());
    // Long enough for a probe to have found the monitor answering.
    std::this_thread::sleep_for(6s);

    // Switched off at its button: silent, and its brightness forgotten.
    auto rig = home_.rig();
    rig["monitors"][2]["faults"]["silent"] = true;
    rig["monitors"][2]["vcp"]["10"][0] = 100;
    home_.writeRig(rig);
    ASSERT_TRUE(waitForLog("watch: Kestrel QHD 27 stopped answering over DDC/CI"));
    rig = home_.rig();
    rig["monitors"][2]["faults"]["silent"] = false;
    home_.writeRig(rig);
    ASSERT_TRUE(waitFor("monitor woke: restored Kestrel QHD 27: ")) << readWhole(out());
    EXPECT_EQ(home_.rig()["monitors"][2]["vcp"]["10"][0], 30);
}

TEST_F(WatchE2E, AutomaticPresets) {
    ASSERT_EQ(home_.run({"preset", "save", "Desk"}).status, 0);
    auto run = home_.run({"preset", "auto", "desk", "on", "--lang", "en"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "watch applies “Desk” when its displays are the ones connected\n");
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } refused[] = {
        {{"preset", "auto", "Nowhere", "on"}, "No preset by that name\n"},
        {{"preset", "auto", "Desk"}, "Usage: halvanectl preset auto <name> on|off\n"},
        {{"preset", "auto", "Desk", "yes"}, "Usage: halvanectl preset auto <name> on|off\n"},
    };
    for (const auto& c : refused) {
        auto args = c.args;
        args.insert(args.end(), {"--lang", "en"});
        run = home_.run(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, c.out);
    }
    // The preset records keep their form: the choice is a key of its own.
    auto suite = home_.readFile("Library/Preferences/com.tarnwick.halvane.settings.plist");
    EXPECT_NE(suite.find("<key>presetsAppliedAutomatically</key>"), std::string::npos);

    // At start the connected displays are the preset's: it is applied once.
    startWatcher();
    ASSERT_TRUE(waitFor("start: applied preset Desk to 4 display(s)")) << readWhole(out());
    std::this_thread::sleep_for(3s);
    auto text = readWhole(out());
    EXPECT_EQ(text.find("applied preset"), text.rfind("applied preset")) << text;
    EXPECT_EQ(home_.run({"preset", "auto", "Desk", "off", "--lang", "en"}).out,
              "watch no longer applies “Desk” by itself\n");
}

}  // namespace
}  // namespace halvane::test::watch_e2e
