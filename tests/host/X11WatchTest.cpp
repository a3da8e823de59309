// The watcher on a real X server: an output that another client switches off
// and back on somewhere else is put back where its automatic preset keeps it.
#include <signal.h>

#include <chrono>
#include <thread>

#include "host/X11Session.h"
#include "support/Process.h"

namespace halvane::test {
namespace {

using namespace std::chrono_literals;
using X11Watch = X11Session;

TEST_F(X11Watch, AnOutputThatComesBackElsewhereIsPutBackByItsPreset) {
    auto before = geometry("DUMMY2");
    ASSERT_FALSE(before.empty());
    ASSERT_EQ(cli({"preset", "save", "Desk"}).status, 0);
    ASSERT_EQ(cli({"preset", "auto", "Desk", "on"}).status, 0);

    std::map<std::string, std::string> env = {{"HOME", home_.home().string()}, {"HALVANE_MACHINE", "x11"},
                                              {"DISPLAY", server_->display()}, {"LANG", "C.UTF-8"}};
    for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = std::getenv(keep)) env[keep] = value;
    auto out = home_.home() / "watch.out";
    pid_t watcher = spawnProgram({HALVANECTL, "watch", "--lang", "en"}, env, out, home_.home() / "watch.err", false);
    ASSERT_GT(watcher, 0);
    auto waitFor = [&](const std::string& text) {
        for (auto waited = 0ms; waited < 15s; waited += 50ms) {
            if (readWhole(out).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };
    EXPECT_TRUE(waitFor("start: applied preset Desk to 3 display(s)")) << readWhole(out) << readWhole(home_.home() / "watch.err");

    // Another client takes DUMMY2 away and brings it back below the others.
    auto size = before.substr(0, before.find('+'));
    ASSERT_EQ(server_->xrandr({"--output", "DUMMY2", "--off"}).status, 0);
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(server_->xrandr({"--output", "DUMMY2", "--mode", size, "--pos", "0x1080"}).status, 0);
    EXPECT_TRUE(waitFor("displays changed: applied preset Desk to 3 display(s)")) << readWhole(out);
    EXPECT_EQ(geometry("DUMMY2"), before);

    ::kill(watcher, SIGTERM);
    EXPECT_EQ(waitForExit(watcher), 0) << readWhole(home_.home() / "watch.err");
}

}  // namespace
}  // namespace halvane::test
