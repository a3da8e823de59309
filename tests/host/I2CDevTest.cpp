// The Linux machine's hardware on the real i2c-dev code path (open, ioctl,
// write, read) and the real sysfs readers, against the i2c-dev harness: a
// umockdev testbed whose /dev/i2c-N answers with the simulated DDC/CI monitor.
// Each I2CDev test runs one I2CInside test inside the harness (as its child,
// under umockdev's preload library) and checks the I2C traffic the harness saw.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <mutex>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "host/linux/LinuxIO.h"
#include "host/linux/SysfsConnectors.h"
#include "I2CScenario.h"

// Passed to posix_spawnp, so dbus-daemon inherits this process's environment.
extern char** environ;

namespace halvane::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Distinct EDIDs, one per connector. The EEPROM reads in the trace show which bus a service
// opened.
const auto kEdidA = smallEDID("HVA", 0x1234, 1, "Left");
const auto kEdidB = smallEDID("HVB", 0x5678, 2, "Right");
const auto kEdidPanel = smallEDID("HVP", 0x0001, 3, "Panel");

// The simulated monitor as the harness reads it: VCP codes, a capabilities string, the EDID it
// serves and strictTiming. Code 10 starts at 30, which byte 9 of the brightness reply shows.
// strictTiming makes the monitor drop a request that follows another too soon.
json monitor(bool strict = false) {
    return json{{"vcp", {{"10", {30, 100}}, {"12", {50, 100}}, {"60", {15, 0}}, {"d6", {1, 5}}}},
                {"capabilities", "(prot(monitor)vcp(10 12 60(0F 11) D6(01 04))mccs_ver(2.1))"},
                {"edid", hexOf(kEdidA)},
                {"strictTiming", strict}};
}

// Three connectors: DP-1 with a `ddc` link, HDMI-A-1 whose driver declares no
// link (its adapter is found by name), and the built-in panel with a backlight.
json threeConnectors(bool strict = false) {
    // Same settings as DP-1's monitor, but serving kEdidB, so each bus's EEPROM holds its own
    // connector's EDID.
    auto hdmiMonitor = monitor(strict);
    hdmiMonitor["edid"] = hexOf(kEdidB);
    // Each entry gives the sysfs connector, its EDID, the adapter number and the harness link
    // carrying its traffic. ddcLink false leaves out the driver's ddc link, so HDMI-A-1's adapter
    // must be found another way. The panel has no bus, only a backlight at 300 of 1000, which the
    // inside test reads as 0.3.
    return json{{"connectors",
                 json::array({json{{"name", "card0-DP-1"}, {"edid", hexOf(kEdidA)}, {"bus", 5}, {"link", 0},
                                   {"monitor", monitor(strict)}},
                              json{{"name", "card0-HDMI-A-1"}, {"edid", hexOf(kEdidB)}, {"bus", 6}, {"link", 1},
                                   {"ddcLink", false}, {"monitor", hdmiMonitor}},
                              json{{"name", "card0-eDP-1"}, {"edid", hexOf(kEdidPanel)},
                                   {"backlight", {{"name", "panel_backlight"}, {"brightness", 300}, {"max", 1000}}}}})}};
}

// Runs this same binary, found through /proc/self/exe, under the harness with a filter for one
// I2CInside test. HALVANE_I2C_INSIDE is set so that test runs instead of skipping.
HarnessRun inside(const json& scenario, const std::string& test, bool asNobody = false,
                  std::map<std::string, std::string> env = {}) {
    auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    env["HALVANE_I2C_INSIDE"] = "1";
    return runHarness(scenario, {self, "--gtest_filter=I2CInside." + test}, env, asNobody);
}

// Needs exit status 0 and gtest's "1 test" passed line. A filter matching no test also exits 0, so
// the second check catches a wrong test name. ASSERT returns from the calling test.
#define EXPECT_INSIDE_PASSED(result)                                                          \
    do {                                                                                      \
        ASSERT_EQ((result).run.status, 0) << (result).run.out << (result).run.err;            \
        ASSERT_NE((result).run.out.find("[  PASSED  ] 1 test"), std::string::npos) << (result).run.out; \
    } while (0)

// The outputs an X server would list, for LinuxIO on its own.
class FakeOutputs final : public host::OutputList {
public:
    explicit FakeOutputs(std::vector<host::Output> list) : list_(std::move(list)) {}
    // Returns a copy of the fixed list on every call.
    std::vector<host::Output> outputs() override { return list_; }

private:
    std::vector<host::Output> list_;
};

// DUMMY0 carries the HDMI monitor's EDID (paired by EDID whatever its name);
// "DP-1" has none (paired by name); "eDP-1" is the panel.
std::vector<host::Output> threeOutputs() {
    // DUMMY0 comes first, so the HDMI monitor's service is first and its link 1 traffic starts the
    // harness trace.
    return {host::Output{11, "DUMMY0", false, kEdidB}, host::Output{12, "DP-1", false, {}},
            host::Output{13, "eDP-1", true, {}}};
}

class Inside : public ::testing::Test {
protected:
    // Outside the harness these tests skip, so a plain run never touches the host's real
    // /dev/i2c-* or sysfs.
    void SetUp() override {
        if (std::getenv("HALVANE_I2C_INSIDE") == nullptr) GTEST_SKIP() << "runs inside the i2c-dev harness only";
    }
    // Handed to each LinuxIO the tests build.
    os::SystemClock clock;
};

using I2CInside = Inside;

// ---- inside the harness ----

TEST_F(I2CInside, ServesEachOutputsBusAsItsAVService) {
    // Services follow output order. DUMMY0 pairs with HDMI-A-1 by EDID and gets /dev/i2c-6. DP-1
    // pairs by name and gets /dev/i2c-5. The panel comes last, with no AV service.
    FakeOutputs outputs(threeOutputs());
    host::LinuxIO io(outputs, clock);
    auto services = io.matchingServices("DCPAVServiceProxy");
    ASSERT_TRUE(services);
    ASSERT_EQ(services->size(), 3u);
    // Gives "-" when a property is missing or not a string, so a failed lookup shows in the
    // message.
    auto text = [&](io_service_t s, const char* key) {
        auto value = io.property(s, key);
        return value && value->get<std::string>() ? *value->get<std::string>() : std::string("-");
    };
    EXPECT_EQ(text((*services)[0], "Location"), "External");
    EXPECT_EQ(text((*services)[0], "DRMConnector"), "card0-HDMI-A-1");
    EXPECT_EQ(text((*services)[0], "I2CDevice"), "/dev/i2c-6");
    EXPECT_EQ(text((*services)[1], "DRMConnector"), "card0-DP-1");
    EXPECT_EQ(text((*services)[1], "I2CDevice"), "/dev/i2c-5");
    EXPECT_EQ(text((*services)[2], "Location"), "Internal");
    EXPECT_EQ(io.createAVService((*services)[2]), nullptr);  // no DDC/CI on the panel

    // A Get VCP Feature of brightness on each monitor, as the transport sends it.
    const std::uint8_t request[] = {0x82, 0x01, 0x10, 0xAC};
    for (int i : {0, 1}) {
        auto av = io.createAVService((*services)[static_cast<std::size_t>(i)]);
        ASSERT_NE(av, nullptr);
        ASSERT_EQ(io.writeI2C(av, 0x37, 0x51, request, sizeof request), 0);
        // Gives the simulated monitor time to prepare its reply; a read right after a write fails
        // as "reply not ready".
        std::this_thread::sleep_for(40ms);
        std::uint8_t reply[12] = {};
        // The harness trace shows the twelve reply bytes; byte 9 is 0x1e, the 30 set for code 10.
        ASSERT_EQ(io.readI2C(av, 0x37, 0x51, reply, sizeof reply), 0);
        EXPECT_EQ(reply[2], 0x02);
        EXPECT_EQ(reply[9], 30);  // current brightness
        std::uint8_t edid[128] = {};
        // A 128-byte read at chip 0x50 returns the EEPROM. Service 0 is the HDMI bus, so kEdidB
        // comes first.
        ASSERT_EQ(io.readI2C(av, 0x50, 0x00, edid, sizeof edid), 0);
        EXPECT_EQ(std::vector<std::uint8_t>(edid, edid + 128), i == 0 ? kEdidB : kEdidA);
        io.releaseAVService(av);
    }

    // The framebuffer of a display carries its identity from the EDID.
    io_service_t framebuffer = 0;
    // Display 11 is DUMMY0. Its product ID 0x5678 and manufacturer ID, EDID bytes 8 and 9 high
    // byte first, come from kEdidB. Display 99 is no output, so nonzero.
    ASSERT_EQ(io.serviceForDisplay(11, &framebuffer), 0);
    auto attributes = io.property(framebuffer, "DisplayAttributes");
    ASSERT_TRUE(attributes && attributes->get<os::PropertyDictionary>());
    const auto& product = *attributes->get<os::PropertyDictionary>()->at("ProductAttributes").get<os::PropertyDictionary>();
    EXPECT_EQ(product.at("ProductID").integerValue(), 0x5678);
    EXPECT_EQ(product.at("LegacyManufacturerID").integerValue(), (kEdidB[8] << 8) | kEdidB[9]);
    EXPECT_NE(io.serviceForDisplay(99, &framebuffer), 0);

    // The connector's EDID for an output the X server gives none.
    EXPECT_EQ(io.connectorEDID(host::Output{12, "DP-1", false, {}}), kEdidA);
    EXPECT_EQ(io.connectorEDID(host::Output{12, "HDMI-1", false, {}}), kEdidB);
    EXPECT_EQ(io.connectorEDID(host::Output{12, "VGA-1", false, {}}), std::nullopt);
}

TEST_F(I2CInside, DrivesThePanelsBacklight) {
    FakeOutputs outputs(threeOutputs());
    host::LinuxIO io(outputs, clock);
    // Only the panel, output 13, has a backlight; monitors' brightness goes over DDC/CI.
    EXPECT_TRUE(io.canChangeBrightness(13));
    EXPECT_FALSE(io.canChangeBrightness(11));  // a monitor: DDC/CI, not the backlight
    float level = -1;
    ASSERT_EQ(io.getBrightness(13, &level), 0);
    EXPECT_FLOAT_EQ(level, 0.3f);
    // 0.4 of max 1000 writes 400, which the sysfs file then holds as text.
    ASSERT_EQ(io.setBrightness(13, 0.4f), 0);
    ASSERT_EQ(io.getBrightness(13, &level), 0);
    EXPECT_FLOAT_EQ(level, 0.4f);
    EXPECT_EQ(host::readAttribute("/sys/class/backlight/panel_backlight/brightness"), "400");
}

// In the matching I2CDev test, DP-1's bus is denied, the backlight is read-only and logind is
// unreachable. Each refusal happens twice here, and that test expects each reason once on stderr.
// HDMI's bus still opens.
TEST_F(I2CInside, TellsOnceWhyABusOrTheBacklightIsRefused) {
    FakeOutputs outputs(threeOutputs());
    host::LinuxIO io(outputs, clock);
    auto services = io.matchingServices("DCPAVServiceProxy");
    ASSERT_TRUE(services);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(io.createAVService((*services)[1]), nullptr);  // DP-1 on the refused /dev/i2c-5
        EXPECT_NE(io.setBrightness(13, 0.5f), 0);
    }
    EXPECT_NE(io.createAVService((*services)[0]), nullptr);  // HDMI on /dev/i2c-6 opens
}

// Run with i2cDev off, so every service fails. The second LinuxIO's VGA-1 names no adapter at all.
// The I2CDev test expects one module message on stderr for all these failures, across both LinuxIO
// objects.
TEST_F(I2CInside, TellsOnceThatTheI2CDevModuleIsMissing) {
    FakeOutputs outputs(threeOutputs());
    host::LinuxIO io(outputs, clock);
    auto services = io.matchingServices("DCPAVServiceProxy");
    ASSERT_TRUE(services);
    EXPECT_EQ(io.createAVService((*services)[0]), nullptr);
    EXPECT_EQ(io.createAVService((*services)[1]), nullptr);
    // A monitor whose connector names no adapter: the module is why, too.
    FakeOutputs vga({host::Output{14, "VGA-1", false, {}}});
    host::LinuxIO other(vga, clock);
    auto vgaServices = other.matchingServices("DCPAVServiceProxy");
    ASSERT_TRUE(vgaServices && vgaServices->size() == 1);
    EXPECT_EQ(other.createAVService(vgaServices->front()), nullptr);
}

// The harness has removed DP-1's monitor: the adapter opens, but writes and reads fail. The I2CDev
// test expects an empty trace.
TEST_F(I2CInside, ABusWithoutAMonitorNeverAnswers) {
    FakeOutputs outputs(threeOutputs());
    host::LinuxIO io(outputs, clock);
    auto services = io.matchingServices("DCPAVServiceProxy");
    ASSERT_TRUE(services);
    auto av = io.createAVService((*services)[1]);  // DP-1: an adapter, nothing behind it
    ASSERT_NE(av, nullptr);
    const std::uint8_t request[] = {0x82, 0x01, 0x10, 0xAC};
    EXPECT_NE(io.writeI2C(av, 0x37, 0x51, request, sizeof request), 0);
    std::uint8_t reply[12] = {};
    EXPECT_NE(io.readI2C(av, 0x37, 0x51, reply, sizeof reply), 0);
    EXPECT_NE(io.readI2C(av, 0x50, 0x00, reply, sizeof reply), 0);
    io.releaseAVService(av);
}

TEST_F(I2CInside, SendsRequestsAsTheyComeWithoutWaitsOfItsOwn) {
    FakeOutputs outputs(threeOutputs());
    host::LinuxIO io(outputs, clock);
    auto services = io.matchingServices("DCPAVServiceProxy");
    ASSERT_TRUE(services);
    auto av = io.createAVService((*services)[1]);  // DP-1, strict timing
    ASSERT_NE(av, nullptr);
    const std::uint8_t brightness[] = {0x82, 0x01, 0x10, 0xAC};
    const std::uint8_t contrast[] = {0x82, 0x01, 0x12, 0xAE};
    // The second write follows at once. The I2CDev test's trace shows LinuxIO adds no delay, so a
    // strict monitor drops it.
    ASSERT_EQ(io.writeI2C(av, 0x37, 0x51, brightness, sizeof brightness), 0);
    // Too soon: the monitor takes the bytes and drops the request.
    ASSERT_EQ(io.writeI2C(av, 0x37, 0x51, contrast, sizeof contrast), 0);
    std::this_thread::sleep_for(45ms);
    std::uint8_t reply[12] = {};
    // The dropped request left nothing to read, even after waiting.
    EXPECT_NE(io.readI2C(av, 0x37, 0x51, reply, sizeof reply), 0);
    // Spaced as the transport spaces them, the same request is answered.
    ASSERT_EQ(io.writeI2C(av, 0x37, 0x51, contrast, sizeof contrast), 0);
    // A reply read before the monitor has it ready fails.
    EXPECT_NE(io.readI2C(av, 0x37, 0x51, reply, sizeof reply), 0);
    io.releaseAVService(av);
}

// A private message bus with a stand-in for systemd-logind's session object,
// served from a thread of its own; it records each SetBrightness call.
class FakeLogind {
public:
    // Spawns dbus-daemon on a socket named by pid and waits up to 200 × 10 ms for the socket file.
    // It then starts serve and blocks until serve reports whether it took the logind name. If the
    // spawn fails, daemon_ is -1 and the wait is skipped.
    FakeLogind() {
        auto socket = fmt::format("/tmp/halvane-bus-{}", ::getpid());
        address_ = "unix:path=" + socket;
        std::vector<std::string> argv = {"dbus-daemon", "--session", "--nofork", "--address=" + address_};
        std::vector<char*> args;
        for (auto& word : argv) args.push_back(word.data());
        args.push_back(nullptr);
        if (::posix_spawnp(&daemon_, "dbus-daemon", nullptr, nullptr, args.data(), environ) != 0) daemon_ = -1;
        for (int i = 0; i < 200 && daemon_ > 0 && !std::filesystem::exists(socket); ++i)
            std::this_thread::sleep_for(10ms);
        std::promise<bool> ready;
        auto started = ready.get_future();
        // ready lives on this stack frame. serve sets it before get() returns here and does not
        // touch it after that.
        thread_ = std::thread([this, &ready] { serve(ready); });
        ok_ = started.get();
    }
    // The loop must be quit before join, or g_main_loop_run would never return. The daemon is then
    // terminated and reaped.
    ~FakeLogind() {
        if (loop_ != nullptr) g_main_loop_quit(loop_);
        if (thread_.joinable()) thread_.join();
        if (daemon_ > 0) {
            ::kill(daemon_, SIGTERM);
            ::waitpid(daemon_, nullptr, 0);
        }
    }
    bool ok() const { return ok_; }
    const std::string& address() const { return address_; }
    // Returns a copy under the lock, because the handler appends on the serve thread.
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    // Pushes its own main context as this thread's default, so the connection's calls are
    // dispatched by loop_ on this thread.
    void serve(std::promise<bool>& ready) {
        auto* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        GError* error = nullptr;
        auto* bus = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        // Declares one method, SetBrightness(s, s, u), matching the handler's "(&s&su)".
        auto* info = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.login1.Session'><method name='SetBrightness'>"
            "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='u' direction='in'/>"
            "</method></interface></node>",
            nullptr);
        // Static so it outlives the registration. The handler records "method subsystem name
        // level" and returns an empty reply.
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer self) {
                const gchar* subsystem = nullptr;
                const gchar* name = nullptr;
                guint32 level = 0;
                // &s borrows the strings from parameters, so they are formatted before the handler
                // returns.
                g_variant_get(parameters, "(&s&su)", &subsystem, &name, &level);
                auto* fake = static_cast<FakeLogind*>(self);
                {
                    std::lock_guard lock(fake->mutex_);
                    fake->calls_.push_back(fmt::format("{} {} {} {}", method, subsystem, name, level));
                }
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr, nullptr, {}};
        bool registered =
            bus != nullptr && info != nullptr &&
            g_dbus_connection_register_object(bus, "/org/freedesktop/login1/session/auto", info->interfaces[0],
                                              &vtable, this, nullptr, &error) != 0;
        GVariant* owned = registered ? g_dbus_connection_call_sync(
                                           bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                           "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 4u),
                                           nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error)
                                     : nullptr;
        // Set only once the logind name is owned, so ok() means the test's call can reach the
        // object. Otherwise the loop never runs and serve cleans up at once.
        ready.set_value(owned != nullptr);
        if (owned != nullptr) {
            g_variant_unref(owned);
            g_main_loop_run(loop_);
        }
        g_clear_error(&error);
        if (info != nullptr) g_dbus_node_info_unref(info);
        if (bus != nullptr) g_object_unref(bus);
        g_main_context_pop_thread_default(context);
        g_main_loop_unref(loop_);
        g_main_context_unref(context);
    }

    std::string address_;
    pid_t daemon_ = -1;
    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    bool ok_ = false;
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

TEST_F(I2CInside, AsksLogindWhenTheBacklightIsRefused) {
    FakeLogind logind;
    ASSERT_TRUE(logind.ok()) << "no private message bus";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", logind.address().c_str(), 1);
    FakeOutputs outputs(threeOutputs());
    host::LinuxIO io(outputs, clock);
    // The I2CDev test makes the backlight read-only and runs as nobody. The direct write fails, so
    // logind is asked: 0.5 of max 1000 gives 500.
    ASSERT_EQ(io.setBrightness(13, 0.5f), 0);
    EXPECT_EQ(logind.calls(), std::vector<std::string>{"SetBrightness backlight panel_backlight 500"});
}

TEST_F(I2CInside, FindsABusByTheEDIDOnIt) {
    FakeOutputs outputs({host::Output{11, "DP-1", false, kEdidA}});
    host::LinuxIO io(outputs, clock);
    auto services = io.matchingServices("DCPAVServiceProxy");
    ASSERT_TRUE(services && services->size() == 1);
    auto device = io.property(services->front(), "I2CDevice");
    ASSERT_TRUE(device && device->get<std::string>());
    // Neither adapter is named or linked for DP-1, so /dev/i2c-7 can only come from the EEPROM
    // holding kEdidA.
    EXPECT_EQ(*device->get<std::string>(), "/dev/i2c-7");
    // Probed once: listing again reads nothing more.
    io.matchingServices("DCPAVServiceProxy");
    EXPECT_NE(io.createAVService(services->front()), nullptr);
}

// ---- the harness around them ----

TEST(I2CDev, ServesEachOutputsBusAsItsAVService) {
    auto result = inside(threeConnectors(), "ServesEachOutputsBusAsItsAVService");
    EXPECT_INSIDE_PASSED(result);
    // Empty stderr: nothing was refused or missing.
    EXPECT_EQ(result.run.err, "");
    // HDMI (link 1) first: the window server lists DUMMY0 first. Bytes as the rig writes them.
    std::vector<std::string> expected = {
        "i2c write link=1 chip=0x37 data=0x51 [82 01 10 ac]",
        "i2c read link=1 chip=0x37 offset=0x51 len=12 -> [6e 88 02 00 10 00 00 64 00 1e de 00]",
        "i2c read link=1 chip=0x50 offset=0x00 len=128 -> [" + [&] {
            std::string text;
            // The expected EDID read, written as the harness prints bytes: two lower-case hex
            // digits, space-separated.
            for (std::size_t i = 0; i < kEdidB.size(); ++i) text += fmt::format("{}{:02x}", i ? " " : "", kEdidB[i]);
            return text;
        }() + "]",
        "i2c write link=0 chip=0x37 data=0x51 [82 01 10 ac]",
        "i2c read link=0 chip=0x37 offset=0x51 len=12 -> [6e 88 02 00 10 00 00 64 00 1e de 00]",
    };
    // Only the brightness exchanges at 0, 1, 3 and 4 are compared exactly.
    ASSERT_GE(result.trace.size(), 6u);
    EXPECT_EQ(result.trace[0], expected[0]);
    EXPECT_EQ(result.trace[1], expected[1]);
    EXPECT_EQ(result.trace[3], expected[3]);
    EXPECT_EQ(result.trace[4], expected[4]);
}

TEST(I2CDev, FindsABusByTheEDIDOnIt) {
    // DP-1's driver names no adapter and its adapters' names say nothing; of
    // the card's two adapters, the one whose EEPROM holds DP-1's EDID is its.
    auto other = monitor();
    other["edid"] = hexOf(kEdidB);
    // Both adapters sit under the card with plain names and no ddc link. DP-2 is disconnected, and
    // its bus's monitor serves kEdidB.
    json scenario = {{"connectors",
                      json::array({json{{"name", "card0-DP-1"}, {"edid", hexOf(kEdidA)}, {"bus", 7}, {"link", 1},
                                        {"ddcLink", false}, {"underCard", true}, {"adapterName", "gpu bus 7"},
                                        {"monitor", monitor()}},
                                   json{{"name", "card0-DP-2"}, {"status", "disconnected"}, {"bus", 6}, {"link", 0},
                                        {"ddcLink", false}, {"underCard", true}, {"adapterName", "gpu bus 6"},
                                        {"monitor", other}}})}};
    auto result = inside(scenario, "FindsABusByTheEDIDOnIt");
    EXPECT_INSIDE_PASSED(result);
    ASSERT_EQ(result.trace.size(), 2u);
    // Both EEPROMs are read, link 0 first, and nothing else; "00 ff" is the start of an EDID
    // header.
    EXPECT_TRUE(result.trace[0].starts_with("i2c read link=0 chip=0x50 offset=0x00 len=128 -> [00 ff")) << result.trace[0];
    EXPECT_TRUE(result.trace[1].starts_with("i2c read link=1 chip=0x50 offset=0x00 len=128 -> [00 ff")) << result.trace[1];
}

TEST(I2CDev, DrivesThePanelsBacklight) {
    auto result = inside(threeConnectors(), "DrivesThePanelsBacklight");
    EXPECT_INSIDE_PASSED(result);
}

TEST(I2CDev, TellsOnceWhyABusOrTheBacklightIsRefused) {
    auto scenario = threeConnectors();
    // Connector 0 is DP-1 (/dev/i2c-5); connector 2 is the panel.
    scenario["connectors"][0]["denied"] = true;
    scenario["connectors"][2]["backlight"]["readOnly"] = true;
    // No logind on this system bus either.
    auto result = inside(scenario, "TellsOnceWhyABusOrTheBacklightIsRefused", /*asNobody=*/true,
                         {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/halvane-bus"}});
    // The harness reports a reason when it cannot run the child as nobody.
    if (!result.skipped.empty()) GTEST_SKIP() << result.skipped;
    EXPECT_INSIDE_PASSED(result);
    // Each line appears once, though the inside test met each refusal twice.
    EXPECT_EQ(result.run.err,
              "halvanectl: no DDC/CI on DP-1: cannot open /dev/i2c-5: permission denied; the user needs read and "
              "write access to it (join group \"i2c\" and log in again, or give it a udev rule)\n"
              "halvanectl: cannot set the built-in panel's brightness: no permission to write "
              "/sys/class/backlight/panel_backlight/brightness and logind's SetBrightness failed (Could not "
              "connect: No such file or directory); give group \"video\" write access with a udev rule, or run "
              "as root\n");
}

TEST(I2CDev, AsksLogindWhenTheBacklightIsRefused) {
    // Without dbus-daemon the inside test could not stand in for logind.
    if (runProgram({"dbus-daemon", "--version"}).status != 0) GTEST_SKIP() << "no dbus-daemon to stand in for logind";
    auto scenario = threeConnectors();
    scenario["connectors"][2]["backlight"]["readOnly"] = true;
    auto result = inside(scenario, "AsksLogindWhenTheBacklightIsRefused", /*asNobody=*/true);
    if (!result.skipped.empty()) GTEST_SKIP() << result.skipped;
    EXPECT_INSIDE_PASSED(result);
    EXPECT_EQ(result.run.err, "");
}

TEST(I2CDev, TellsOnceThatTheI2CDevModuleIsMissing) {
    auto scenario = threeConnectors();
    // The harness provides no i2c-dev module.
    scenario["i2cDev"] = false;
    auto result = inside(scenario, "TellsOnceThatTheI2CDevModuleIsMissing");
    EXPECT_INSIDE_PASSED(result);
    EXPECT_EQ(result.run.err,
              "halvanectl: no DDC/CI: the i2c-dev kernel module is not loaded, so /dev/i2c-* does not exist (load "
              "it with \"modprobe i2c-dev\", or list it in /etc/modules-load.d)\n");
}

TEST(I2CDev, ABusWithoutAMonitorNeverAnswers) {
    auto scenario = threeConnectors();
    // DP-1's adapter stays, with nothing behind it.
    scenario["connectors"][0].erase("monitor");
    auto result = inside(scenario, "ABusWithoutAMonitorNeverAnswers");
    EXPECT_INSIDE_PASSED(result);
    EXPECT_TRUE(result.trace.empty());
}

TEST(I2CDev, AStrictMonitorDropsRequestsSentTooSoon) {
    auto result = inside(threeConnectors(/*strict=*/true), "SendsRequestsAsTheyComeWithoutWaitsOfItsOwn");
    EXPECT_INSIDE_PASSED(result);
    std::vector<std::string> expected = {
        "i2c write link=0 chip=0x37 data=0x51 [82 01 10 ac]",
        "i2c write link=0 chip=0x37 data=0x51 [82 01 12 ae]",
        "monitor link=0 dropped a request sent too soon",
        "i2c read link=0 chip=0x37 offset=0x51 len=12 -> nothing to read",
        "i2c write link=0 chip=0x37 data=0x51 [82 01 12 ae]",
        "i2c read link=0 chip=0x37 offset=0x51 len=12 -> reply not ready",
    };
    // The exact trace, including the harness's drop line between the two writes, fixes the order
    // and spacing LinuxIO used.
    EXPECT_EQ(result.trace, expected);
}

}  // namespace
}  // namespace halvane::test
