// GNOME's screen cast as the capture meets it, played by a stand-in service
// on a private session bus beside a real PipeWire daemon: a compositor that
// refuses the monitor, announces no stream, or closes the session ends the
// capture with its own reason once the bound has passed on the clock.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "host/gnome/MutterScreenCast.h"
#include "support/PipeWireServer.h"
#include "support/Process.h"

namespace halvane::test {
namespace {

// Each look at the clock finds it 100 ms on.
class TickingClock final : public os::Clock {
public:
    // now() is built from uptime(), so each look at wall time also moves the clock 100 ms.
    std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::time_point(uptime()); }
    // The 100 ms step is added before returning: the first call reads 100 ms, the second 200 ms. A
    // 300 ms bound is therefore passed after a few looks, with no real waiting.
    std::chrono::nanoseconds uptime() override { return ticks_ += std::chrono::milliseconds(100); }
    // Nothing actually sleeps. The duration only moves the ticks on, so waits inside the capture
    // cost no wall time.
    void sleep(std::chrono::nanoseconds duration) override { ticks_ += duration; }

private:
    // One clock serves every case in a test, so the ticks keep rising from case to case and never
    // go back.
    std::chrono::nanoseconds ticks_{0};
};

enum class Compositor { refusesMonitor, announcesNothing, closesTheSession };

constexpr const char* kInterfaces = R"(<node>
  <interface name="org.gnome.Mutter.ScreenCast">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  </interface>
  <interface name="org.gnome.Mutter.ScreenCast.Session">
    <method name="Start"/>
    <method name="Stop"/>
    <method name="RecordMonitor"><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <signal name="Closed"/>
  </interface>
</node>)";

// The stand-in, serving on its own connection and thread.
class StandInScreenCast {
public:
    // Starts the service thread and returns only once that thread has connected, registered both
    // objects and asked for the bus name.
    StandInScreenCast(const std::string& address, Compositor behaviour) : behaviour_(behaviour) {
        // `ready` lives on the constructor's stack and is captured by reference. The thread sets
        // it once and never touches it after, and the constructor waits until then, so it outlives
        // every use.
        std::atomic<bool> ready = false;
        thread_ = std::thread([this, address, &ready] {
            GMainContext* context = g_main_context_new();
            g_main_context_push_thread_default(context);
            loop_ = g_main_loop_new(context, FALSE);
            // Connects as an ordinary bus client (authenticating and registering with the bus). A
            // failure leaves connection_ null, which serving() reports.
            connection_ = g_dbus_connection_new_for_address_sync(
                address.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterfaces, nullptr);
            // Static so it outlives the registrations. Method calls on either object go to
            // answer(). There are no property getters or setters.
            static const GDBusInterfaceVTable vtable{
                [](GDBusConnection* c, const gchar*, const gchar* path, const gchar*, const gchar* method, GVariant*,
                   GDBusMethodInvocation* invocation, gpointer self) { static_cast<StandInScreenCast*>(self)->answer(c, path, method, invocation); },
                nullptr, nullptr, {}};
            if (connection_ != nullptr) {
                // The service object and the one fixed session path that CreateSession always
                // hands out.
                g_dbus_connection_register_object(connection_, "/org/gnome/Mutter/ScreenCast", node->interfaces[0], &vtable, this,
                                                  nullptr, nullptr);
                g_dbus_connection_register_object(connection_, "/org/gnome/Mutter/ScreenCast/Session/u1", node->interfaces[1],
                                                  &vtable, this, nullptr, nullptr);
                // The name is requested synchronously, with a 5 s timeout, before `ready` is set.
                // The capture therefore finds the service on the bus as soon as the constructor
                // returns. The reply itself is dropped.
                GVariant* owned = g_dbus_connection_call_sync(
                    connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                    g_variant_new("(su)", "org.gnome.Mutter.ScreenCast", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                    5000, nullptr, nullptr);
                if (owned != nullptr) g_variant_unref(owned);
            }
            g_dbus_node_info_unref(node);
            // Set before the loop runs. Calls that arrive in between wait in the context until
            // g_main_loop_run dispatches them.
            ready = true;
            // Serves until the destructor quits the loop. The connection, loop and context are
            // then torn down on this same thread.
            g_main_loop_run(loop_);
            if (connection_ != nullptr) {
                g_dbus_connection_close_sync(connection_, nullptr, nullptr);
                g_object_unref(connection_);
            }
            g_main_loop_unref(loop_);
            g_main_context_pop_thread_default(context);
            g_main_context_unref(context);
        });
        while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~StandInScreenCast() {
        // loop_ was created before `ready` was set, so it is set by the time a constructed object
        // can be destroyed.
        g_main_loop_quit(loop_);
        thread_.join();
    }
    bool serving() const { return connection_ != nullptr; }
    // Read on the test thread; written by answer() on the service thread.
    bool stopped() const { return stopped_; }

private:
    // Dispatch goes by method name alone. `path` is needed only to send Closed from the session
    // object that Start was called on.
    void answer(GDBusConnection* c, const gchar* path, const gchar* method, GDBusMethodInvocation* invocation) {
        std::string name = method;
        if (name == "CreateSession") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", "/org/gnome/Mutter/ScreenCast/Session/u1"));
        } else if (name == "RecordMonitor") {
            // A D-Bus error whose message the expected reason quotes: "cannot record Meta-0:
            // Unknown monitor".
            if (behaviour_ == Compositor::refusesMonitor)
                g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "Unknown monitor");
            else
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", "/org/gnome/Mutter/ScreenCast/Stream/u1"));
        } else if (name == "Start") {
            // Start is answered first and, for closesTheSession, Closed follows. The client thus
            // sees Start succeed and then the session end. For announcesNothing, Start returns and
            // nothing further is ever sent.
            g_dbus_method_invocation_return_value(invocation, nullptr);
            if (behaviour_ == Compositor::closesTheSession)
                g_dbus_connection_emit_signal(c, nullptr, path, "org.gnome.Mutter.ScreenCast.Session", "Closed", nullptr, nullptr);
        } else {
            // Stop is the only declared method left, so reaching here marks the session stopped.
            stopped_ = true;
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    Compositor behaviour_;
    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    // Atomic because the service thread writes it and the test thread reads it.
    std::atomic<bool> stopped_ = false;
};

// A session bus and a PipeWire daemon of the test's own, named by the
// process's environment while the test runs.
class ScreenCastSession : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = scratchFolder("halvane-screencast");
        std::filesystem::create_directories(folder_ / "run");
        // The runtime folder gets owner-only permissions, as the XDG base directory specification
        // asks of a runtime directory.
        std::filesystem::permissions(folder_ / "run", std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
        address_ = "unix:path=" + (folder_ / "bus").string();
        // A private session bus listening on a socket in the scratch folder, with its output kept
        // in two files there.
        bus_ = spawnProgram({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_}, {},
                            folder_ / "bus.out", folder_ / "bus.err");
        // Waits up to 100 × 20 ms = 2 s for the bus socket to appear.
        for (int i = 0; i < 100 && !std::filesystem::exists(folder_ / "bus"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(std::filesystem::exists(folder_ / "bus")) << "no session bus";
        std::map<std::string, std::string> env = {{"DBUS_SESSION_BUS_ADDRESS", address_},
                                                  {"XDG_RUNTIME_DIR", (folder_ / "run").string()}};
        std::string why;
        // PipeWire gets the same bus and runtime folder, with no session manager. Where it cannot
        // start, the test is skipped with the reason.
        pipewire_ = PipeWireServer::start(env, /*sessionManager=*/false, why);
        if (!pipewire_) GTEST_SKIP() << "no PipeWire: " << why;
        // The capture runs in this process and finds the bus and runtime folder through the
        // environment. Each variable's old value is saved first, with absence kept as nullopt so
        // TearDown can unset it again.
        for (const auto& [name, value] : env) {
            const char* was = std::getenv(name.c_str());
            saved_[name] = was != nullptr ? std::optional<std::string>(was) : std::nullopt;
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    // Restores the environment, then stops PipeWire, then the bus. If SetUp skipped before saving
    // anything, saved_ is empty and nothing is restored.
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        pipewire_.reset();
        stopProcess(bus_);
        std::error_code ec;
        // The error_code form, so a folder that cannot be removed does not throw out of TearDown.
        std::filesystem::remove_all(folder_, ec);
    }

    std::filesystem::path folder_;
    std::string address_;
    // -1 until the bus is spawned.
    pid_t bus_ = -1;
    std::unique_ptr<PipeWireServer> pipewire_;
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(ScreenCastSession, EachWayTheCompositorFailsEndsTheCaptureWithItsReason) {
    // The expected message for a missing stream quotes 0.3 s, one of the two 300 ms bounds.
    const host::ScreenCastBounds bounds{std::chrono::milliseconds(2000), std::chrono::milliseconds(300),
                                        std::chrono::milliseconds(300)};
    TickingClock clock;
    {
        SCOPED_TRACE("no screen cast on the bus");
        auto result = host::screenCastCapture("Meta-0", false, clock, bounds);
        ASSERT_TRUE(std::holds_alternative<std::string>(result));
        EXPECT_EQ(std::get<std::string>(result),
                  "GNOME's screen cast service (org.gnome.Mutter.ScreenCast) is not on the session bus");
    }
    struct Case {
        Compositor compositor;
        const char* reason;
    };
    const Case cases[] = {
        {Compositor::refusesMonitor, "GNOME's screen cast cannot record Meta-0: Unknown monitor"},
        {Compositor::announcesNothing, "GNOME's screen cast announced no PipeWire stream within 0.3 s"},
        {Compositor::closesTheSession, "GNOME's screen cast closed the session before any stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        StandInScreenCast standIn(address_, c.compositor);
        ASSERT_TRUE(standIn.serving());
        auto result = host::screenCastCapture("Meta-0", false, clock, bounds);
        ASSERT_TRUE(std::holds_alternative<std::string>(result));
        EXPECT_EQ(std::get<std::string>(result), c.reason);
        // The session it made is stopped however the capture ended.
        EXPECT_TRUE(standIn.stopped());
    }
}

}  // namespace
}  // namespace halvane::test
