// The watcher on a real X server: an output that another client switches off
// and back on somewhere else is put back where its automatic preset keeps it,
// a gamma ramp that another client resets gets its remembered dimming back,
// a wake that logind announces on the system bus brings everything back, and
// a server that goes away does not end the watcher.
#include <gio/gio.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "host/X11Session.h"
#include "support/Process.h"
#include "support/SystemBus.h"

namespace halvane::test {
namespace {

using namespace std::chrono_literals;
using X11Watch = X11Session;

// `halvanectl watch` on the server, its output into <home>/watch.out.
pid_t startWatcher(const CliHome& home, const XServer& server, std::map<std::string, std::string> env = {}) {
    env.insert({{"HOME", home.home().string()}, {"HALVANE_MACHINE", "x11"}, {"DISPLAY", server.display()},
                {"LANG", "C.UTF-8"}});
    for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = std::getenv(keep)) env[keep] = value;
    return spawnProgram({HALVANECTL, "watch", "--lang", "en"}, env, home.home() / "watch.out",
                        home.home() / "watch.err", false);
}

// A system bus of the test's own (dbus-daemon with a configuration of its
// own), on which the test owns logind's name and announces sleep and wake as
// logind does. Stopped by its process ID.
class PrivateSystemBus {
public:
    static std::unique_ptr<PrivateSystemBus> start(std::string& why) {
        std::unique_ptr<PrivateSystemBus> bus(new PrivateSystemBus);
        bus->folder_ = scratchFolder("halvane-system-bus");
        bus->daemon_ = startSystemBus(bus->folder_, bus->address_, why);
        if (bus->daemon_ < 0) return nullptr;
        GError* error = nullptr;
        bus->connection_ = g_dbus_connection_new_for_address_sync(
            bus->address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (bus->connection_ == nullptr) {
            why = std::string("the private system bus did not start: ") + error->message + " " +
                  readWhole(bus->folder_ / "bus.err");
            g_error_free(error);
            return nullptr;
        }
        // The name logind answers to: 1 is the primary owner.
        GVariant* reply = g_dbus_connection_call_sync(
            bus->connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.login1", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
            nullptr, &error);
        guint32 owned = 0;
        if (reply != nullptr) {
            g_variant_get(reply, "(u)", &owned);
            g_variant_unref(reply);
        } else {
            g_error_free(error);
        }
        if (owned != 1) {
            why = "could not own org.freedesktop.login1 on the private system bus";
            return nullptr;
        }
        return bus;
    }
    ~PrivateSystemBus() {
        if (connection_ != nullptr) g_object_unref(connection_);
        stopProcess(daemon_);
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
    const std::string& address() const { return address_; }
    // PrepareForSleep(true) before the system sleeps, (false) once it woke.
    bool prepareForSleep(bool starting) {
        bool sent = g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/login1",
                                                  "org.freedesktop.login1.Manager", "PrepareForSleep",
                                                  g_variant_new("(b)", starting), nullptr);
        return sent && g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    }

private:
    PrivateSystemBus() = default;
    std::filesystem::path folder_;
    std::string address_;
    pid_t daemon_ = -1;
    GDBusConnection* connection_ = nullptr;
};

// Polls the watcher's output for a text, for at most 15 s.
bool waitFor(const CliHome& home, const std::string& text) {
    for (auto waited = 0ms; waited < 15s; waited += 50ms) {
        if (readWhole(home.home() / "watch.out").find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

TEST_F(X11Watch, AnOutputThatComesBackElsewhereIsPutBackByItsPreset) {
    // The outputs are told apart by the real EDIDs the session gives them.
    HALVANE_SKIP_WITHOUT_TEST_DATA();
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

TEST_F(X11Watch, ARampResetByAnotherClientGetsItsDimmingBack) {
    // DUMMY2 has no DDC/CI: its brightness is the CRTC's gamma ramp. Its
    // warmth is set before remembering is on, so it is not remembered; it
    // comes back with the ramp all the same.
    ASSERT_EQ(cli({"warmth", ids_[2], "20"}).status, 0);
    ASSERT_EQ(cli({"remember", "on"}).status, 0);
    ASSERT_EQ(cli({"brightness", ids_[2], "40"}).status, 0);
    auto out = home_.home() / "watch.out";
    pid_t watcher = startWatcher(home_, *server_);
    ASSERT_GT(watcher, 0);
    EXPECT_TRUE(waitFor(home_, "start: restored DUMMY2: brightness")) << readWhole(out);

    // Another client puts the ramp back to neutral, as a mode change or a
    // switch of virtual terminal can.
    ASSERT_EQ(server_->xrandr({"--output", "DUMMY2", "--gamma", "1:1:1", "--brightness", "1"}).status, 0);
    EXPECT_TRUE(waitFor(home_, "dimming dropped: re-applied the software dimming of DUMMY2")) << readWhole(out);
    auto verbose = server_->xrandr({"--verbose"});
    auto at = verbose.out.find("\nDUMMY2 ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(verbose.out.find("Brightness: 0.40", at), std::string::npos) << verbose.out.substr(at, 600);
    auto warmth = cli({"warmth", ids_[2]});
    EXPECT_NE(warmth.out.find("warmth 20%"), std::string::npos) << warmth.out;

    ::kill(watcher, SIGTERM);
    EXPECT_EQ(waitForExit(watcher), 0) << readWhole(home_.home() / "watch.err");
    auto text = readWhole(out);
    EXPECT_EQ(text.find("dimming dropped"), text.rfind("dimming dropped")) << "once for one reset: " << text;
    // Back to neutral for the next test.
    ASSERT_EQ(cli({"brightness", ids_[2], "100"}).status, 0);
    ASSERT_EQ(cli({"warmth", ids_[2], "0"}).status, 0);
}

TEST_F(X11Watch, AWakeThatLogindAnnouncesBringsTheSettingsBack) {
    std::string why;
    auto bus = PrivateSystemBus::start(why);
    if (!bus) GTEST_SKIP() << why;
    ASSERT_EQ(cli({"remember", "on"}).status, 0);
    ASSERT_EQ(cli({"brightness", ids_[2], "40"}).status, 0);
    auto out = home_.home() / "watch.out";
    pid_t watcher = startWatcher(home_, *server_, {{"DBUS_SYSTEM_BUS_ADDRESS", bus->address()}});
    ASSERT_GT(watcher, 0);
    ASSERT_TRUE(waitFor(home_, "start: restored DUMMY2: brightness")) << readWhole(out);

    // Going to sleep is no wake, nor is the same signal from another sender
    // than logind's name; waking is, once.
    ASSERT_TRUE(bus->prepareForSleep(true));
    auto spoofed = runProgram({"gdbus", "emit", "--system", "--object-path", "/org/freedesktop/login1", "--signal",
                               "org.freedesktop.login1.Manager.PrepareForSleep", "false"},
                              {{"DBUS_SYSTEM_BUS_ADDRESS", bus->address()}});
    ASSERT_EQ(spoofed.status, 0) << spoofed.err;
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(readWhole(out).find("wake: "), std::string::npos) << readWhole(out);
    ASSERT_TRUE(bus->prepareForSleep(false));
    EXPECT_TRUE(waitFor(home_, "wake: restored DUMMY2: brightness")) << readWhole(out);
    std::this_thread::sleep_for(3s);
    auto text = readWhole(out);
    EXPECT_EQ(text.find("wake: restored DUMMY2"), text.rfind("wake: restored DUMMY2")) << text;

    ::kill(watcher, SIGTERM);
    EXPECT_EQ(waitForExit(watcher), 0) << readWhole(home_.home() / "watch.err");
    ASSERT_EQ(cli({"brightness", ids_[2], "100"}).status, 0);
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
