// The watcher on a real X server: an output that another client switches off
// and back on somewhere else is put back where its automatic preset keeps it,
// and a server that goes away does not end the watcher.
#include <signal.h>

#include <chrono>
#include <thread>

#include "host/X11Session.h"
#include "support/Process.h"

namespace halvane::test {
namespace {

using namespace std::chrono_literals;
using X11Watch = X11Session;

// `halvanectl watch` on the server, its output into <home>/watch.out.
pid_t startWatcher(const CliHome& home, const XServer& server) {
    std::map<std::string, std::string> env = {{"HOME", home.home().string()}, {"HALVANE_MACHINE", "x11"},
                                              {"DISPLAY", server.display()}, {"LANG", "C.UTF-8"}};
    for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = std::getenv(keep)) env[keep] = value;
    return spawnProgram({HALVANECTL, "watch", "--lang", "en"}, env, home.home() / "watch.out",
                        home.home() / "watch.err", false);
}

// Polls the watcher's output for a text, for at most 15 s.
bool waitFor(const CliHome& home, const std::string& text) {
    for (auto waited = 0ms; waited < 15s; waited += 50ms) {
        if (readWhole(home.home() / "watch.out").find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

TEST_F(X11Watch, AnOutputThatComesBackElsewhereIsPutBackByItsPreset) {
    auto before = geometry("DUMMY2");
    ASSERT_FALSE(before.empty());
    ASSERT_EQ(cli({"preset", "save", "Desk"}).status, 0);
    ASSERT_EQ(cli({"preset", "auto", "Desk", "on"}).status, 0);

    auto out = home_.home() / "watch.out";
    pid_t watcher = startWatcher(home_, *server_);
    ASSERT_GT(watcher, 0);
    EXPECT_TRUE(waitFor(home_, "start: applied preset Desk to 3 display(s)")) << readWhole(out) << readWhole(home_.home() / "watch.err");

    // Another client takes DUMMY2 away and brings it back below the others.
    auto size = before.substr(0, before.find('+'));
    ASSERT_EQ(server_->xrandr({"--output", "DUMMY2", "--off"}).status, 0);
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(server_->xrandr({"--output", "DUMMY2", "--mode", size, "--pos", "0x1080"}).status, 0);
    EXPECT_TRUE(waitFor(home_, "displays changed: applied preset Desk to 3 display(s)")) << readWhole(out);
    EXPECT_EQ(geometry("DUMMY2"), before);

    ::kill(watcher, SIGTERM);
    EXPECT_EQ(waitForExit(watcher), 0) << readWhole(home_.home() / "watch.err");
}

TEST(X11WatchAlone, AServerThatGoesAwayDoesNotEndTheWatcher) {
    std::string why;
    auto server = XServer::startDummy(why);
    if (!server) GTEST_SKIP() << "no X server: " << why;
    CliHome home;
    auto out = home.home() / "watch.out";
    pid_t watcher = startWatcher(home, *server);
    ASSERT_GT(watcher, 0);
    ASSERT_TRUE(waitFor(home, "Watching the displays"));
    std::this_thread::sleep_for(1s);  // it has looked at the server
    server->stop();
    EXPECT_TRUE(waitFor(home, "Watching stopped (the display server may have gone away); again in 1 s")) << readWhole(out);
    EXPECT_EQ(::kill(watcher, 0), 0) << "the watcher is still there";
    ::kill(watcher, SIGTERM);
    EXPECT_EQ(waitForExit(watcher), 0);
    EXPECT_TRUE(readWhole(out).ends_with("Stopped watching\n")) << readWhole(out);
}

}  // namespace
}  // namespace halvane::test
