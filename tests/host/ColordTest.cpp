// Colour profiles through colord: which colord device is a display's (twins
// never share one), and `color` and `details` against a real colord on a
// private system bus, next to an Xorg dummy server.
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/X11Session.h"
#include "host/linux/Colord.h"
#include "support/Process.h"
#include "support/SystemBus.h"

namespace halvane::test {
namespace {

using namespace std::chrono_literals;
using host::colordDeviceFor;
using host::ColordDevice;
using host::edidMd5;
using host::Output;

// A base block whose name and serial descriptors are `name` and `serial`.
os::Bytes edidOf(const std::string& name, const std::string& serial) {
    // Builds a 128-byte block: a fixed header, a few identifying bytes, then two text descriptors
    // whose tags mark them as name and serial.
    os::Bytes edid(128, 0);
    const std::uint8_t header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::copy(std::begin(header), std::end(header), edid.begin());
    edid[8] = 0x10, edid[9] = 0xAC, edid[10] = 0x01;
    // Each descriptor holds 13 text bytes from offset+5: the text, then a newline, then spaces;
    // for "DESK" at offset 54, bytes 59–62 are the letters, 63 is '\n' and 64–71 are spaces. Text
    // of 13 or more bytes is cut to 13 and gets no newline.
    auto descriptor = [&](std::size_t offset, std::uint8_t tag, const std::string& text) {
        edid[offset + 3] = tag;
        for (std::size_t i = 0; i < 13; ++i)
            edid[offset + 5 + i] = static_cast<std::uint8_t>(i < text.size() ? text[i] : (i == text.size() ? '\n' : ' '));
    };
    descriptor(54, 0xFC, name);
    descriptor(72, 0xFF, serial);
    return edid;
}

TEST(ColordDevice, IsTheOutputsByConnectorThenByEdidAndNeverATwins) {
    auto desk = edidOf("DESK", "A1"), wall = edidOf("WALL", "B2");
    // HDMI-1 has an empty EDID, so it can be found only by its connector; in twins both outputs
    // carry the same EDID, so its checksum and its model and serial fit either of them.
    std::vector<Output> three = {{1, "DP-1", false, desk}, {2, "DP-2", false, wall}, {3, "HDMI-1", false, {}}};
    std::vector<Output> twins = {{1, "DP-1", false, desk}, {2, "DP-2", false, desk}};
    // Builds a colord device whose object path is "/d/" followed by its ID, with kind "display"
    // unless a case says otherwise.
    auto display = [](std::string id, std::map<std::string, std::string> metadata, std::string model = "",
                      std::string serial = "", std::string kind = "display") {
        return ColordDevice{"/d/" + id, id, std::move(kind), std::move(model), std::move(serial), std::move(metadata), {}};
    };
    struct Case {
        const char* what;
        std::vector<Output> outputs;
        std::size_t output;  // index into outputs
        std::vector<ColordDevice> devices;
        // The index into devices that must be returned, or nullopt when no device may be given to
        // the output.
        std::optional<std::size_t> device;
    };
    const std::vector<Case> cases = {
        {"named by its connector", three, 1,
         {display("a", {{"XRANDR_name", "DP-1"}}), display("b", {{"XRANDR_name", "DP-2"}})}, 1},
        {"an ID made of its connector", three, 2, {display("xrandr-HDMI-1", {})}, 0},
        {"its connector, but another monitor's EDID", three, 0,
         {display("a", {{"XRANDR_name", "DP-1"}, {"OutputEdidMd5", edidMd5(wall)}})}, std::nullopt},
        {"its EDID's checksum, the connector unknown", three, 0,
         {display("a", {{"OutputEdidMd5", edidMd5(desk)}})}, 0},
        {"its EDID's checksum, moved from a connector no longer there", three, 0,
         {display("a", {{"XRANDR_name", "DP-9"}, {"OutputEdidMd5", edidMd5(desk)}})}, 0},
        {"its EDID's checksum on another connected output's connector", three, 0,
         {display("a", {{"XRANDR_name", "DP-2"}, {"OutputEdidMd5", edidMd5(desk)}})}, std::nullopt},
        {"its EDID's model and serial", three, 1, {display("a", {}, "WALL", "B2")}, 0},
        {"another model of the same serial", three, 1, {display("a", {}, "DESK", "B2")}, std::nullopt},
        {"two devices on its connector", three, 0,
         {display("a", {{"XRANDR_name", "DP-1"}}), display("b", {{"XRANDR_name", "DP-1"}})}, std::nullopt},
        {"not a display", three, 0, {display("a", {{"XRANDR_name", "DP-1"}}, "", "", "printer")}, std::nullopt},
        {"a twin's checksum is no one's", twins, 0, {display("a", {{"OutputEdidMd5", edidMd5(desk)}})}, std::nullopt},
        {"a twin's model and serial are no one's", twins, 1, {display("a", {}, "DESK", "A1")}, std::nullopt},
        {"a twin named by its connector", twins, 1,
         {display("a", {{"XRANDR_name", "DP-1"}, {"OutputEdidMd5", edidMd5(desk)}}),
          display("b", {{"XRANDR_name", "DP-2"}, {"OutputEdidMd5", edidMd5(desk)}})},
         1},
    };
    // When nothing is found, colordDeviceFor must still explain why, and that explanation has to
    // name the output's connector.
    for (const auto& c : cases) {
        std::string why;
        auto found = colordDeviceFor(c.outputs[c.output], c.outputs, c.devices, why);
        EXPECT_EQ(found, c.device) << c.what;
        if (!found) {
            EXPECT_NE(why.find(c.outputs[c.output].name), std::string::npos) << c.what << ": " << why;
        }
    }
}

// A system bus of the test's own (dbus-daemon with a configuration of its
// own) and, unless `withColord` is false, colord on it. colord keeps its
// databases in /var/lib/colord and takes no option to move them, so it runs
// in a mount namespace of its own (unshare) with a scratch folder mounted
// over that path: the machine's own folder is never read or written. Both are
// stopped by their process IDs.
class PrivateColord {
public:
    // Checks for the tools before starting anything, so a machine without them gets a reason and a
    // null result rather than a half-started bus.
    static std::unique_ptr<PrivateColord> start(bool withColord, std::string& why) {
        if (runProgram({"sh", "-c", "command -v gdbus && command -v unshare"}).status != 0) {
            why = "gdbus or unshare is not installed (scripts/deps --suite installs them)";
            return nullptr;
        }
        if (withColord && !std::filesystem::is_regular_file("/usr/libexec/colord")) {
            why = "colord is not installed (scripts/deps --suite installs it)";
            return nullptr;
        }
        // The constructor is private, so make_unique cannot reach it.
        std::unique_ptr<PrivateColord> colord(new PrivateColord);
        colord->folder_ = scratchFolder("halvane-colord");
        // startSystemBus fills address_, which every later call and the spawned colord use to
        // reach this bus.
        colord->bus_ = startSystemBus(colord->folder_, colord->address_, why);
        if (colord->bus_ < 0) return nullptr;
        // Without colord the bus alone is returned, so a test can look for the ColorManager name
        // on it and find none.
        if (!withColord) return colord;
        // The scratch folder gets an icc subfolder and is bind-mounted over /var/lib/colord inside
        // the new namespace.
        auto data = colord->folder_ / "var-lib-colord";
        std::filesystem::create_directories(data / "icc");
        // unshare and sh exec into colord: the process ID is colord's.
        colord->colord_ = spawnProgram(
            {"unshare", "--mount", "--propagation", "private", "sh", "-c",
             "mount --bind \"$0\" /var/lib/colord && exec /usr/libexec/colord", data.string()},
            {{"DBUS_SYSTEM_BUS_ADDRESS", colord->address_}}, colord->folder_ / "colord.out",
            colord->folder_ / "colord.err");
        // Waits up to 150 × 100 ms = 15 s, until GetDevices answers, which shows colord has taken
        // its name on the bus.
        for (int i = 0; i < 150; ++i) {
            if (colord->call({"/org/freedesktop/ColorManager", "org.freedesktop.ColorManager.GetDevices"}).status == 0)
                return colord;
            std::this_thread::sleep_for(100ms);
        }
        // Only the first 600 characters of colord's stderr go into the reason; returning nullptr
        // here destroys the object, whose destructor stops colord and the bus and removes the
        // scratch folder.
        why = "colord did not start in a mount namespace of its own (it needs unshare and mount, as root): " +
              readWhole(colord->folder_ / "colord.err").substr(0, 600);
        return nullptr;
    }
    // colord is stopped before the bus it talks to; remove_all takes an error_code so that a
    // failed removal does not throw from a destructor.
    ~PrivateColord() {
        stopProcess(colord_);
        stopProcess(bus_);
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
    const std::string& address() const { return address_; }
    const std::filesystem::path& folder() const { return folder_; }

    // gdbus call on the private bus: an object path, a method, its arguments.
    Run call(const std::vector<std::string>& what) const {
        // what needs at least an object path and a method; gdbus gives up after 5 seconds, so a
        // hung colord turns into a failed Run and not a hung test.
        std::vector<std::string> argv = {"gdbus", "call", "--system", "--timeout", "5", "--dest",
                                         "org.freedesktop.ColorManager", "--object-path", what[0], "--method", what[1]};
        argv.insert(argv.end(), what.begin() + 2, what.end());
        return runProgram(argv, {{"DBUS_SYSTEM_BUS_ADDRESS", address_}});
    }
    // The object path in a gdbus reply ("(objectpath '/org/…',)").
    static std::string objectPath(const Run& reply) {
        // Takes the text between the first two single quotes, so "(objectpath '/org/x',)" gives
        // "/org/x"; for an array reply that is its first path, and for a reply with fewer than two
        // quotes it is an empty string.
        auto from = reply.out.find('\'');
        auto to = reply.out.find('\'', from + 1);
        return from == std::string::npos || to == std::string::npos ? std::string() : reply.out.substr(from + 1, to - from - 1);
    }

private:
    PrivateColord() = default;
    std::filesystem::path folder_;
    std::string address_;
    pid_t bus_ = -1, colord_ = -1;
};

// colord is started once for the whole suite and shared by its tests, so whatever one test creates
// in it is still there in the next.
class ColordCli : public X11Session {
protected:
    static void SetUpTestSuite() {
        X11Session::SetUpTestSuite();
        // When colord cannot start, colord_ stays null and colordWhy_ holds the reason that SetUp
        // reports when it skips each test.
        colord_ = PrivateColord::start(true, colordWhy_);
    }
    static void TearDownTestSuite() {
        // colord is stopped before the X session, the reverse of the order they were started in.
        colord_.reset();
        X11Session::TearDownTestSuite();
    }
    void SetUp() override {
        // The skip comes before X11Session::SetUp so that a skipped test sets nothing up.
        if (!colord_) GTEST_SKIP() << colordWhy_;
        X11Session::SetUp();
    }

    // Runs the CLI against the dummy X server and, unless a bus address is given, the suite's
    // private colord.
    test::Run colour(const std::vector<std::string>& args, const std::string& bus = {}) const {
        return home_.run(args, {{"HALVANE_MACHINE", "x11"},
                                {"DISPLAY", server_->display()},
                                {"DBUS_SYSTEM_BUS_ADDRESS", bus.empty() ? colord_->address() : bus}});
    }
    // A display profile colord keeps for the test: a copy of a profile file
    // under a title of the test's.
    static std::string addProfile(const std::string& id, const std::string& title) {
        // The profile file is copied into the scratch folder under its ID, replacing any copy left
        // there, and registered under the test's title.
        auto file = colord_->folder() / (id + ".icc");
        std::filesystem::copy_file("/usr/share/color/icc/colord/sRGB.icc", file,
                                   std::filesystem::copy_options::overwrite_existing);
        // The arguments are the profile ID, the scope "normal" and its properties as GVariant
        // text; the reply's object path is returned, empty if the call failed.
        auto made = colord_->call({"/org/freedesktop/ColorManager", "org.freedesktop.ColorManager.CreateProfile", id,
                                   "normal",
                                   "{'Filename': '" + file.string() + "', 'Title': '" + title +
                                       "', 'Kind': 'display-device'}"});
        EXPECT_EQ(made.status, 0) << made.err;
        return PrivateColord::objectPath(made);
    }
    // colord's device for an output, as the desktop names it.
    static std::string addDevice(const std::string& id, const std::string& connector) {
        // XRANDR_name carries the connector, which is how the CLI finds a display's colord device
        // by connector.
        auto made = colord_->call({"/org/freedesktop/ColorManager", "org.freedesktop.ColorManager.CreateDevice", id,
                                   "normal", "{'Kind': 'display', 'XRANDR_name': '" + connector + "'}"});
        EXPECT_EQ(made.status, 0) << made.err;
        return PrivateColord::objectPath(made);
    }
    // The first of a device's profiles (its default), as colord says.
    static std::string defaultOf(const std::string& device) {
        // Reads the device's Profiles property; objectPath takes its first entry, the default.
        auto got = colord_->call({device, "org.freedesktop.DBus.Properties.Get", "org.freedesktop.ColorManager.Device",
                                  "Profiles"});
        return PrivateColord::objectPath(got);
    }

    static inline std::unique_ptr<PrivateColord> colord_;
    static inline std::string colordWhy_;
};

TEST_F(ColordCli, ColorListsColordsProfilesAndMakesOneTheDisplaysDefault) {
    // Each run of this test makes profiles and a device with new IDs and titles, because colord
    // still holds those from earlier runs.
    static int round = 0;  // colord keeps what a test made until it stops
    auto suffix = std::to_string(++round);
    auto cool = addProfile("halvane-cool-" + suffix, "Halvane Cool " + suffix);
    auto warm = addProfile("halvane-warm-" + suffix, "Halvane Warm " + suffix);
    // The device is tied to DUMMY1, the connector behind ids_[1].
    auto device = addDevice("xrandr-halvane-" + suffix, "DUMMY1");
    ASSERT_FALSE(cool.empty());
    ASSERT_FALSE(device.empty());

    auto listing = colour({"color", ids_[1], "--lang", "en"});
    ASSERT_EQ(listing.status, 0) << listing.err;
    auto lines = listing.lines();
    // At least the current line, the heading and the test's two profiles.
    ASSERT_GE(lines.size(), 4u) << listing.out;
    EXPECT_EQ(lines[0], "Current: —");
    // The count in the heading must equal every listed line after the first two, profiles from
    // earlier runs included.
    EXPECT_EQ(lines[1], "Installed display profiles (" + std::to_string(lines.size() - 2) + "):");
    EXPECT_NE(listing.out.find("\n  Halvane Cool " + suffix + "\n"), std::string::npos) << listing.out;
    EXPECT_NE(listing.out.find("\n  Halvane Warm " + suffix + "\n"), std::string::npos) << listing.out;

    // "warm N" differs from the title "Halvane Warm N" in case and leaves out a word, yet it
    // selects that profile.
    auto applied = colour({"color", ids_[1], "warm " + suffix, "--lang", "en"});
    EXPECT_EQ(applied.status, 0) << applied.err;
    EXPECT_EQ(applied.out, "Applied: Halvane Warm " + suffix + "\n");
    // colord itself must report the new default, not just the CLI's own output.
    EXPECT_EQ(defaultOf(device), warm);
    EXPECT_EQ(colour({"color", ids_[1], "--lang", "en"}).lines()[0], "Current: Halvane Warm " + suffix);

    ASSERT_EQ(colour({"color", ids_[1], "cool " + suffix}).status, 0);
    EXPECT_EQ(defaultOf(device), cool);
    auto json = nlohmann::json::parse(colour({"color", ids_[1], "--json"}).out);
    EXPECT_EQ(json["current"], "Halvane Cool " + suffix);
    // currentURL is a file URL of the profile file copied into the scratch folder.
    EXPECT_EQ(json["currentURL"], "file://" + (colord_->folder() / ("halvane-cool-" + suffix + ".icc")).string());

    // details names colord's profile and no colour space the machine does not know.
    auto details = colour({"details", ids_[1], "--lang", "en"});
    ASSERT_EQ(details.status, 0) << details.err;
    EXPECT_NE(details.out.find("\nColour profile      Halvane Cool " + suffix + "\n"), std::string::npos) << details.out;
    EXPECT_EQ(details.out.find("Colour space"), std::string::npos) << details.out;
    EXPECT_EQ(details.out.find("kCGColorSpace"), std::string::npos) << details.out;
}

TEST_F(ColordCli, AssignmentColordCannotMakeSaysWhyAndChangesNothing) {
    // DUMMY2 has no colord device (the test made none for it).
    auto refused = colour({"color", ids_[2], "srgb", "--lang", "en"});
    // A refusal still ends with status 0; the JSON marks it with changed false and gives the same
    // reason.
    EXPECT_EQ(refused.status, 0) << refused.err;
    EXPECT_EQ(refused.out, "Failed to apply\ncolord keeps no device for this display (DUMMY2)\n");
    auto json = nlohmann::json::parse(colour({"color", ids_[2], "srgb", "--json"}).out);
    EXPECT_EQ(json["changed"], false);
    EXPECT_EQ(json["message"], "colord keeps no device for this display (DUMMY2)");
    // After the refusal the display still has no current profile.
    EXPECT_EQ(colour({"color", ids_[2], "--lang", "en"}).lines()[0], "Current: —");
}

TEST_F(ColordCli, WithoutColordColorSaysSoAndEndsWithStatusOne) {
    std::string why;
    // One case is a bus on which colord is absent, and the other is an address whose socket does
    // not exist, so the bus cannot be reached at all.
    auto bare = PrivateColord::start(false, why);
    ASSERT_TRUE(bare) << why;
    auto nowhere = "unix:path=" + (colord_->folder() / "no-such-socket").string();
    struct Case {
        std::string bus;
        std::string says;
    };
    for (const auto& c : {Case{bare->address(), "colord is not running (no org.freedesktop.ColorManager on the system bus)"},
                          Case{nowhere, "cannot reach the system bus (" + nowhere + ")"}}) {
        for (const auto& args : std::vector<std::vector<std::string>>{{"color", ids_[1]}, {"color", ids_[1], "srgb"}}) {
            auto run = colour(args, c.bus);
            EXPECT_EQ(run.status, 1) << run.out;
            EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
        }
        auto json = colour({"color", ids_[1], "--json"}, c.bus);
        EXPECT_EQ(json.status, 1);
        // Listing profiles in JSON fails with the error code "unavailable" in both cases.
        EXPECT_EQ(nlohmann::json::parse(json.out)["error"]["code"], "unavailable") << json.out;
        // details still reports, without a profile.
        auto details = colour({"details", ids_[1], "--lang", "en"}, c.bus);
        EXPECT_EQ(details.status, 0) << details.err;
        EXPECT_EQ(details.out.find("Colour profile"), std::string::npos) << details.out;
    }
    // The Chinese message has to name colord as not running, just as the English one does.
    auto zh = colour({"color", ids_[1], "--lang", "zh"}, bare->address());
    EXPECT_NE(zh.out.find("colord 没有运行"), std::string::npos) << zh.out;
}

// LD_DEBUG=files makes the dynamic loader report each library it loads on stderr, which shows
// whether the colord module was loaded for a given command.
TEST_F(ColordCli, ListLoadsNoColourModuleAndColorDoes) {
    auto loaded = [&](const std::vector<std::string>& args) {
        auto run = home_.run(args, {{"HALVANE_MACHINE", "x11"},
                                    {"DISPLAY", server_->display()},
                                    {"DBUS_SYSTEM_BUS_ADDRESS", colord_->address()},
                                    {"LD_DEBUG", "files"}});
        return run.err.find("libhalvanehost-colord.so") != std::string::npos;
    };
    EXPECT_FALSE(loaded({"list"}));
    EXPECT_TRUE(loaded({"color", ids_[1]}));
}

}  // namespace
}  // namespace halvane::test
