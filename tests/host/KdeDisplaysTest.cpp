// The KDE machine's window server on recorded protocol events, as
// WAYLAND_DEBUG=1 prints them: a laptop panel with its EDID beside a monitor
// with several modes, which the headless compositor (one mode per virtual
// output) cannot show. Each configuration the machine sends is compared as
// text, and a configuration that is applied comes back as the events KWin
// would send.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "host/kde/KWinScreenshot.h"
#include "host/kde/KdeDisplays.h"
#include "os/ModeRecord.h"
#include "support/RecordedCompositor.h"

namespace halvane::test {
namespace {

using host::OutputEvents;
using host::OutputSetting;

// eDP-1: 1920 × 1200 at 1.5 with its EDID (BOE, product 0x0a2d, "Laptop
// Panel"); DP-1 to its right: 2560 × 1440 now, 1920 × 1080 and 1280 × 720
// besides, and the main display.
const char* const kRecordedEvents = R"(
[1000.001] wl_registry@2.global(44, "kde_output_device_v2", 2)
[1000.010] kde_output_device_v2@24.geometry(0, 0, 300, 190, 0, "BOE", "0x0a2d", 0)
[1000.011] kde_output_device_v2@24.scale(1.50000000)
[1000.012] kde_output_device_v2@24.eisa_id("BOE")
[1000.013] kde_output_device_v2@24.name("eDP-1")
[1000.014] kde_output_device_v2@24.serial_number("")
[1000.015] kde_output_device_v2@24.mode(new id kde_output_device_mode_v2@4278190080)
[1000.016] kde_output_device_mode_v2@4278190080.size(1920, 1200)
[1000.017] kde_output_device_mode_v2@4278190080.refresh(60000)
[1000.018] kde_output_device_mode_v2@4278190080.preferred()
[1000.019] kde_output_device_v2@24.current_mode(kde_output_device_mode_v2@4278190080)
[1000.020] kde_output_device_v2@24.uuid("58a75119-5a56-5856-84e4-a47e55134164")
[1000.021] kde_output_device_v2@24.edid("AP///////wAJ5S0KNBIAAAofAQSlHhMAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA/ABMYXB0b3AgUGFuZWwKAAAAEAAAAAAAAAAAAAAAAAAAAAAAEAAAAAAAAAAAAAAAAAAAAAAAEAAAAAAAAAAAAAAAAAAAAOE=")
[1000.022] kde_output_device_v2@24.enabled(1)
[1000.023] kde_output_device_v2@24.capabilities(0)
[1000.024] kde_output_device_v2@24.done()
[1000.030] kde_output_device_v2@25.geometry(1280, 0, 600, 340, 0, "Dell Inc.", "DELL U2720Q", 0)
[1000.031] kde_output_device_v2@25.scale(1.00000000)
[1000.032] kde_output_device_v2@25.eisa_id("DEL")
[1000.033] kde_output_device_v2@25.name("DP-1")
[1000.034] kde_output_device_v2@25.serial_number("7QXYZ13")
[1000.035] kde_output_device_v2@25.mode(new id kde_output_device_mode_v2@4278190081)
[1000.036] kde_output_device_mode_v2@4278190081.size(2560, 1440)
[1000.037] kde_output_device_mode_v2@4278190081.refresh(59951)
[1000.038] kde_output_device_mode_v2@4278190081.preferred()
[1000.039] kde_output_device_v2@25.mode(new id kde_output_device_mode_v2@4278190082)
[1000.040] kde_output_device_mode_v2@4278190082.size(1920, 1080)
[1000.041] kde_output_device_mode_v2@4278190082.refresh(60000)
[1000.042] kde_output_device_v2@25.mode(new id kde_output_device_mode_v2@4278190083)
[1000.043] kde_output_device_mode_v2@4278190083.size(1280, 720)
[1000.044] kde_output_device_mode_v2@4278190083.refresh(60000)
[1000.045] kde_output_device_v2@25.current_mode(kde_output_device_mode_v2@4278190081)
[1000.046] kde_output_device_v2@25.uuid("285712a6-31d1-5e3a-95e8-b6f4629caf9f")
[1000.047] kde_output_device_v2@25.edid("")
[1000.048] kde_output_device_v2@25.enabled(1)
[1000.049] kde_output_device_v2@25.done()
[1000.050] kde_output_order_v1@26.output("DP-1")
[1000.051] kde_output_order_v1@26.output("eDP-1")
[1000.052] kde_output_order_v1@26.done()
)";

// Turns a protocol object ID into the opaque handle that OutputEvents keys devices and modes by;
// apply turns the handle back into the same number, so mode 4278190081 prints again as
// kde_output_device_mode_v2@4278190081.
const void* handle(std::uint64_t id) { return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(id)); }

// The arguments of one event: numbers, strings without their quotes, and
// objects as their IDs.
std::vector<std::string> argumentsOf(const std::string& text) {
    std::vector<std::string> args;
    std::string current;
    // Commas split arguments only outside quotes, and the quote marks themselves are dropped, so
    // "eDP-1" becomes eDP-1.
    bool quoted = false;
    // A space is dropped only at the start of an argument outside quotes, so ", 0" yields 0 while
    // "new id kde_output_device_mode_v2@4278190080" keeps its inner spaces.
    for (char c : text) {
        if (c == '"') quoted = !quoted;
        else if (c == ',' && !quoted) {
            args.push_back(current);
            current.clear();
        } else if (!(c == ' ' && !quoted && current.empty())) current += c;
    }
    // Empty text gives no arguments at all, but a lone empty string such as serial_number("")
    // gives one empty argument, because the text still holds the two quote marks.
    if (!text.empty()) args.push_back(current);
    // An argument naming a kde_output object is cut to the digits after its last @, so "new id
    // kde_output_device_mode_v2@4278190080" becomes 4278190080, which feed turns back into the
    // mode's handle; other arguments containing @ are left whole.
    for (auto& a : args)
        if (auto at = a.rfind('@'); at != std::string::npos && a.find("kde_output") != std::string::npos) a = a.substr(at + 1);
    return args;
}

// Feeds the events KWin sent (WAYLAND_DEBUG's lines) into the machine's parser.
void feed(OutputEvents& events, const std::string& recorded) {
    static const std::regex line(R"(^(?:\[[\d.]+\]\s*)?(\w+)@(\d+)\.(\w+)\((.*)\)\s*$)");
    std::istringstream lines(recorded);
    std::string text;
    while (std::getline(lines, text)) {
        std::smatch m;
        // Lines that do not match, such as the blank first and last lines of the recording, are
        // skipped. Matching lines of other interfaces, like wl_registry's global, fall through
        // every branch below.
        if (!std::regex_match(text, m, line)) continue;
        auto interface = m[1].str(), event = m[3].str();
        auto object = handle(std::stoull(m[2].str()));
        auto a = argumentsOf(m[4].str());
        // i(n) reads argument n as an int; at throws std::out_of_range when an event carries fewer
        // arguments than it is read with.
        auto i = [&](std::size_t n) { return std::stoi(a.at(n)); };
        if (interface == "kde_output_device_v2") {
            // deviceAdded precedes every device event, not only the first, so a device first named
            // by any event, including one a test feeds later, is registered before that event is
            // handled.
            events.deviceAdded(object);
            // Argument 4 of geometry is skipped: 0 to 3 are the position and physical size, 5 and
            // 6 the make and model, and 7 the transform.
            if (event == "geometry") events.geometry(object, i(0), i(1), i(2), i(3), a.at(5), a.at(6), i(7));
            else if (event == "scale") events.scale(object, std::stod(a.at(0)));
            else if (event == "eisa_id") events.eisaId(object, a.at(0));
            else if (event == "name") events.name(object, a.at(0));
            else if (event == "serial_number") events.serialNumber(object, a.at(0));
            else if (event == "mode") events.mode(object, handle(std::stoull(a.at(0))));
            else if (event == "current_mode") events.currentMode(object, handle(std::stoull(a.at(0))));
            else if (event == "uuid") events.uuid(object, a.at(0));
            else if (event == "edid") events.edid(object, a.at(0));
            else if (event == "enabled") events.enabled(object, i(0) != 0);
            else if (event == "done") events.done(object);
        } else if (interface == "kde_output_device_mode_v2") {
            // Mode events are addressed to the mode object, whose handle the device's earlier mode
            // event already announced, so size and refresh land on a mode that is already known.
            if (event == "size") events.modeSize(object, i(0), i(1));
            else if (event == "refresh") events.modeRefresh(object, i(0));
            else if (event == "preferred") events.modePreferred(object);
            else if (event == "removed") events.modeRemoved(object);
        } else if (interface == "kde_output_order_v1") {
            // The order carries connector names, not handles, and orderDone closes the list; the
            // recording puts DP-1 first.
            if (event == "output") events.orderOutput(a.at(0));
            else if (event == "done") events.orderDone();
        }
    }
}

// An OutputManagement built on the recording: each instance parses it anew, and apply writes one
// text line per configuration into a vector the test owns. Unless refuse is set, apply also feeds
// back the events KWin would answer with, and waitForChange releases pendingChange once.
class RecordedOutputs final : public host::OutputManagement {
public:
    // sent_ refers to the caller's vector, which must outlive this object; the second instance in
    // the first test is given its own local vector.
    explicit RecordedOutputs(std::vector<std::string>& sent) : sent_(sent) { feed(events_, kRecordedEvents); }
    // Reaching the compositor always succeeds here, and the error text is left untouched.
    bool reach(std::string&) override { return true; }
    const OutputEvents& state() override { return events_; }
    // Each configuration as a line; one KWin applies comes back as its events.
    bool apply(const std::vector<OutputSetting>& settings, std::string& error) override {
        // line is what sent_ records, answer holds the protocol lines fed back afterwards, and
        // ranked holds the priority and name of each enabled output for the output order.
        std::string line, answer, order;
        std::vector<std::pair<std::uint32_t, std::string>> ranked;
        for (const auto& s : settings) {
            const auto outputs = events_.outputs();
            // Each setting is matched to its output by device handle.
            auto o = std::find_if(outputs.begin(), outputs.end(), [&](const auto& x) { return x.handle == s.device; });
            // The handle converts back to the protocol ID, so the answer addresses the same
            // kde_output_device_v2 object the recording did, for example 25 for DP-1.
            auto id = std::to_string(reinterpret_cast<std::uintptr_t>(s.device));
            line += (line.empty() ? "" : "; ") + o->name;
            answer += "kde_output_device_v2@" + id + ".enabled(" + (s.enabled ? "1" : "0") + ")\n";
            if (s.enabled) {
                auto mode = std::find_if(o->modes.begin(), o->modes.end(), [&](const auto& m) { return m.handle == s.mode; });
                // %g prints scale 1.5 as 1.5 and 1 as 1, and refresh is the recorded millihertz
                // value, giving for example DP-1 2560x1440@59951 at 1280,0 scale 1 transform 0
                // priority 1.
                char text[200];
                std::snprintf(text, sizeof text, " %dx%d@%d at %d,%d scale %g transform %d priority %u", mode->width,
                              mode->height, mode->refresh, s.x, s.y, s.scale, s.transform, s.priority);
                line += text;
                // The answered geometry gives 0 for physical size and subpixel, and keeps only the
                // position, make, model and the requested transform.
                answer += "kde_output_device_v2@" + id + ".geometry(" + std::to_string(s.x) + ", " + std::to_string(s.y) +
                          ", 0, 0, 0, \"" + o->make + "\", \"" + o->model + "\", " + std::to_string(s.transform) + ")\n";
                answer += "kde_output_device_v2@" + id + ".current_mode(kde_output_device_mode_v2@" +
                          std::to_string(reinterpret_cast<std::uintptr_t>(s.mode)) + ")\n";
                // std::to_string prints a double with six decimals, such as 1.500000, which feed
                // reads back with stod.
                answer += "kde_output_device_v2@" + id + ".scale(" + std::to_string(s.scale) + ")\n";
                // Only enabled outputs are ranked, so a disabled output is absent from the order
                // fed back.
                ranked.emplace_back(s.priority, o->name);
            } else {
                // KWin keeps the place it is given for a disabled output.
                line += " off at " + std::to_string(s.x) + "," + std::to_string(s.y);
                // A disabled output keeps the transform it already has, not the one in its
                // setting.
                answer += "kde_output_device_v2@" + id + ".geometry(" + std::to_string(s.x) + ", " + std::to_string(s.y) +
                          ", 0, 0, 0, \"" + o->make + "\", \"" + o->model + "\", " + std::to_string(o->transform) + ")\n";
            }
            answer += "kde_output_device_v2@" + id + ".done()\n";
        }
        // The line is recorded before refuse is checked, so a refused configuration still appears
        // in sent_ while events_ stays as it was.
        sent_.push_back(line);
        if (refuse) {
            error = "the compositor answered failed";
            return false;
        }
        // Sorting by priority, then by name, puts priority 1 first: eDP-1 at 2 and DP-1 at 1 yield
        // the order DP-1, eDP-1.
        std::sort(ranked.begin(), ranked.end());
        // Object 26 is the output order object of the recording.
        for (const auto& [priority, name] : ranked) answer += "kde_output_order_v1@26.output(\"" + name + "\")\n";
        answer += "kde_output_order_v1@26.done()\n";
        // Feeding the answer updates events_ before apply returns, so the machine can read the new
        // state right after a successful apply.
        feed(events_, answer);
        return true;
    }
    // With nothing pending, this sleeps for the whole timeout and reports no change. Otherwise it
    // feeds pendingChange at once and clears it, so only the first wait after it is set sees the
    // change.
    bool waitForChange(int milliseconds) override {
        if (pendingChange.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
            return false;
        }
        feed(events_, pendingChange);
        pendingChange.clear();
        return true;
    }
    std::string describe() override { return "recorded"; }
    host::PowerSaving powerSave() override { return {}; }

    // These fields are public so that tests can feed extra events, make apply refuse, or stage a
    // change for the next wait.
    OutputEvents events_;
    bool refuse = false;
    std::string pendingChange;

private:
    std::vector<std::string>& sent_;
};

// Gives each test a KdeDisplays over a fresh RecordedOutputs whose lines land in sent_.
class KdeWindowServer : public RecordedCompositor {
protected:
    void SetUp() override {
        auto outputs = std::make_unique<RecordedOutputs>(sent_);
        // The raw pointer is taken before the move, since the unique_ptr is empty afterwards;
        // tests use it to reach events_, refuse and pendingChange.
        outputs_ = outputs.get();
        start(host::KdeDisplays::on(std::move(outputs), clock_));
    }

    RecordedOutputs* outputs_ = nullptr;
};

TEST_F(KdeWindowServer, DisplaysAreTheEnabledDevicesInTheMainDisplaysCoordinates) {
    // The first of the output order is the main display.
    EXPECT_EQ(displays_->mainDisplayID(), monitor_);
    EXPECT_EQ(displays_->isBuiltin(panel_), 1);
    EXPECT_EQ(displays_->isBuiltin(monitor_), 0);
    // The logical layout divides by the scale: 1920 × 1200 at 1.5 is 1280 × 800.
    EXPECT_EQ(displays_->bounds(panel_), (os::Rect{-1280, 0, 1280, 800}));
    EXPECT_EQ(displays_->bounds(monitor_), (os::Rect{0, 0, 2560, 1440}));
    // The panel's identity from the EDID KWin hands out; the monitor's from its EISA ID.
    EXPECT_EQ(displays_->vendorNumber(panel_), 0x09E5u);  // BOE
    EXPECT_EQ(displays_->modelNumber(panel_), 0x0A2Du);
    // This serial is expected even though the panel's serial_number event is empty.
    EXPECT_EQ(displays_->serialNumber(panel_), 0x1234u);
    EXPECT_EQ(displays_->vendorNumber(monitor_), 0x10ACu);  // DEL
    // Screens come panel first, the same order onlineDisplayList gives, even though the monitor is
    // main.
    auto screens = displays_->screens();
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_EQ(screens[0].localizedName, "Laptop Panel");
    EXPECT_EQ(screens[0].backingScaleFactor, 1.5);
    // The monitor's edid event is empty, and its name is expected as the make and model joined by
    // a space.
    EXPECT_EQ(screens[1].localizedName, "Dell Inc. DELL U2720Q");

    // The same connectors give the same IDs to another process.
    std::vector<std::string> elsewhere;
    // A second KdeDisplays over its own RecordedOutputs reads the same recording, so matching IDs,
    // UUIDs and mode numbers show that they follow from the connectors and not from state kept in
    // one instance.
    auto again = host::KdeDisplays::on(std::make_unique<RecordedOutputs>(elsewhere), clock_);
    EXPECT_EQ(again->onlineDisplayList(8), (std::vector<os::DisplayID>{panel_, monitor_}));
    EXPECT_EQ(again->displayUUID(monitor_), displays_->displayUUID(monitor_));
    EXPECT_EQ(again->allModes(monitor_).at(3)->ioDisplayModeID, numbers(monitor_).at(3));
    EXPECT_NE(displays_->displayUUID(panel_), displays_->displayUUID(monitor_));
}

TEST_F(KdeWindowServer, EachModeAtEachScaleIsOneRecordOfTheTable) {
    std::int32_t count = 0;
    ASSERT_EQ(displays_->modeCount(monitor_, &count), 0);
    EXPECT_EQ(count, 15);  // three modes at 1, 1.25, 1.5, 1.75 and 2
    std::int32_t current = 0;
    // The table runs mode by mode with five scales each, so entry = mode index × 5 + scale index.
    // Entry 0 is 2560 × 1440 at 1, entry 4 that mode at 2, entry 9 is 1920 × 1080 at 2, and entry
    // 10 is 1280 × 720 at 1.
    ASSERT_EQ(displays_->currentModeNumber(monitor_, &current), 0);
    EXPECT_EQ(current, numbers(monitor_).at(0));

    // The fifth entry: 2560 × 1440 at scale 2 looks like 1280 × 720.
    std::uint8_t record[os::ModeRecord::Layout::size];
    ASSERT_EQ(displays_->modeDescription(monitor_, 4, record, sizeof record), 0);
    // bytes copies the four bytes at a layout offset, so each field is compared in its stored byte
    // order rather than as a number.
    auto bytes = [&](std::size_t at) { return std::vector<std::uint8_t>(record + at, record + at + 4); };
    EXPECT_EQ(bytes(os::ModeRecord::Layout::width), (std::vector<std::uint8_t>{0x00, 0x05, 0x00, 0x00}));
    EXPECT_EQ(bytes(os::ModeRecord::Layout::height), (std::vector<std::uint8_t>{0xD0, 0x02, 0x00, 0x00}));
    EXPECT_EQ(bytes(os::ModeRecord::Layout::pixelWidth), (std::vector<std::uint8_t>{0x00, 0x0A, 0x00, 0x00}));
    EXPECT_EQ(bytes(os::ModeRecord::Layout::pixelHeight), (std::vector<std::uint8_t>{0xA0, 0x05, 0x00, 0x00}));
    EXPECT_EQ(bytes(os::ModeRecord::Layout::refreshRate), (std::vector<std::uint8_t>{0x3C, 0x00, 0x00, 0x00}));
    EXPECT_EQ(bytes(os::ModeRecord::Layout::scale), (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x40}));
    EXPECT_EQ(bytes(os::ModeRecord::Layout::flags), (std::vector<std::uint8_t>{0x03, 0x00, 0x00, 0x00}));
    // The preferred mode at 1 is the default and native one.
    ASSERT_EQ(displays_->modeDescription(monitor_, 0, record, sizeof record), 0);
    EXPECT_EQ(bytes(os::ModeRecord::Layout::flags), (std::vector<std::uint8_t>{0x07, 0x00, 0x00, 0x02}));
    // 59.951 Hz reads as 60.
    EXPECT_EQ(bytes(os::ModeRecord::Layout::refreshRate), (std::vector<std::uint8_t>{0x3C, 0x00, 0x00, 0x00}));
    // A buffer length of 100 is refused, and so is index 15, one past the last of the 15 entries.
    EXPECT_NE(displays_->modeDescription(monitor_, 0, record, 100), 0);
    EXPECT_NE(displays_->modeDescription(monitor_, 15, record, sizeof record), 0);

    // The panel is at 1.5 now: its current entry is that one, 1280 wide.
    ASSERT_EQ(displays_->currentModeNumber(panel_, &current), 0);
    // The panel has one mode, so its scales 1, 1.25 and 1.5 are entries 0, 1 and 2; at 1.5 its
    // 1920 pixels give the 1280.
    EXPECT_EQ(current, numbers(panel_).at(2));
    EXPECT_EQ(displays_->currentMode(panel_)->width, 1280);
}

TEST_F(KdeWindowServer, SetModeSendsOneConfigurationWithEveryOutputAsItStood) {
    // 1280 × 720: the monitor shrinks, the panel stays against its left edge.
    ASSERT_EQ(setMode(monitor_, numbers(monitor_).at(10)), 0);
    // One setMode sends one configuration naming both outputs: the panel unchanged at its device
    // place 0,0 with priority 2, and the monitor keeping priority 1.
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0],
              "eDP-1 1920x1200@60000 at 0,0 scale 1.5 transform 0 priority 2; "
              "DP-1 1280x720@60000 at 1280,0 scale 1 transform 0 priority 1");
    // The monitor stays main at the origin, now 1280 × 720 in the layout at scale 1.
    EXPECT_EQ(displays_->bounds(monitor_), (os::Rect{0, 0, 1280, 720}));
    std::int32_t current = 0;
    ASSERT_EQ(displays_->currentModeNumber(monitor_, &current), 0);
    EXPECT_EQ(current, numbers(monitor_).at(10));

    // 1920 × 1080 at 2: the scale travels with the mode.
    sent_.clear();
    ASSERT_EQ(setMode(monitor_, numbers(monitor_).at(9)), 0);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_NE(sent_[0].find("DP-1 1920x1080@60000 at 1280,0 scale 2 transform 0 priority 1"), std::string::npos) << sent_[0];
    // 1920 × 1080 at scale 2 is 960 × 540 in the layout.
    EXPECT_EQ(displays_->bounds(monitor_), (os::Rect{0, 0, 960, 540}));

    // A number the table does not hold stages nothing.
    CGDisplayConfigRef config = nullptr;
    displays_->beginConfiguration(&config);
    // An unknown mode number makes configurePrivateMode fail, and the configuration is then
    // cancelled rather than completed.
    EXPECT_NE(displays_->configurePrivateMode(config, monitor_, 12345), 0);
    displays_->cancelConfiguration(config);
}

TEST_F(KdeWindowServer, AFailedConfigurationChangesNothingAndIsTraced) {
    // With refuse set, apply records its line and returns false before feeding anything back.
    outputs_->refuse = true;
    EXPECT_NE(setMode(monitor_, numbers(monitor_).at(10)), 0);
    ASSERT_EQ(sent_.size(), 1u);
    ASSERT_FALSE(trace_.empty());
    // The failure reaches trace_ as "failed: " followed by apply's error text.
    EXPECT_EQ(trace_.back(), "failed: the compositor answered failed");
    // Bounds are still the recorded 2560 × 1440 at the origin, since no answer was fed.
    EXPECT_EQ(displays_->bounds(monitor_), (os::Rect{0, 0, 2560, 1440}));
}

TEST_F(KdeWindowServer, MainAndOffArePrioritiesAndDisabledDevicesInOneConfiguration) {
    CGDisplayConfigRef config = nullptr;
    ASSERT_EQ(displays_->beginConfiguration(&config), 0);
    ASSERT_EQ(displays_->configureOrigin(config, panel_, 0, 0), 0);
    ASSERT_EQ(displays_->configureOrigin(config, monitor_, 1280, 0), 0);
    // With the panel moved to the origin, it is sent with priority 1 and becomes main.
    ASSERT_EQ(displays_->completeConfiguration(config, os::kConfigurePermanently), 0);
    EXPECT_EQ(sent_.back(),
              "eDP-1 1920x1200@60000 at 0,0 scale 1.5 transform 0 priority 1; "
              "DP-1 2560x1440@59951 at 1280,0 scale 1 transform 0 priority 2");
    EXPECT_EQ(displays_->mainDisplayID(), panel_);

    // The main display off: the other takes the role.
    ASSERT_EQ(displays_->beginConfiguration(&config), 0);
    ASSERT_EQ(displays_->configureEnabled(config, panel_, false), 0);
    ASSERT_EQ(displays_->completeConfiguration(config, os::kConfigurePermanently), 0);
    // Its place moves with the layout, so that it comes back beside the other
    // where it stood, which keeps the main role.
    EXPECT_EQ(sent_.back(), "eDP-1 off at -1280,0; DP-1 2560x1440@59951 at 0,0 scale 1 transform 0 priority 1");
    EXPECT_EQ(displays_->onlineDisplayList(8), (std::vector<os::DisplayID>{monitor_}));
    ASSERT_EQ(displays_->beginConfiguration(&config), 0);
    ASSERT_EQ(displays_->configureEnabled(config, panel_, true), 0);
    ASSERT_EQ(displays_->completeConfiguration(config, os::kConfigurePermanently), 0);
    EXPECT_EQ(sent_.back(),
              "eDP-1 1920x1200@60000 at 0,0 scale 1.5 transform 0 priority 2; "
              "DP-1 2560x1440@59951 at 1280,0 scale 1 transform 0 priority 1");
}

TEST_F(KdeWindowServer, TransformsTurnCounterClockwiseAndRotationNamesClockwiseAngles) {
    struct Case {
        int transform;
        double degrees;
    } cases[] = {{0, 0}, {1, 270}, {2, 180}, {3, 90}, {5, 270}};
    // Transforms 1 and 3 are quarter turns counter-clockwise, read as 270 and 90 clockwise, and 5,
    // wl_output's flipped quarter turn, reads like 1. Odd transforms also swap the monitor's width
    // to 1440.
    for (const auto& c : cases) {
        // Each case feeds a new geometry for device 25, DP-1, followed by done, as KWin would send
        // after a rotation.
        feed(outputs_->events_, "kde_output_device_v2@25.geometry(1280, 0, 600, 340, 0, \"Dell Inc.\", \"DELL U2720Q\", " +
                                    std::to_string(c.transform) + ")\nkde_output_device_v2@25.done()\n");
        displays_->onlineDisplayList(8);
        EXPECT_EQ(displays_->rotation(monitor_), c.degrees) << c.transform;
        EXPECT_EQ(displays_->bounds(monitor_).width, c.transform % 2 == 1 ? 1440 : 2560) << c.transform;
    }
    // rotate 90 sends wl_output's 270.
    feed(outputs_->events_, "kde_output_device_v2@25.geometry(1280, 0, 600, 340, 0, \"Dell Inc.\", \"DELL U2720Q\", 0)\n"
                            "kde_output_device_v2@25.done()\n");
    // The transform was reset to 0 just before, so setRotation starts from an unrotated monitor
    // and its configuration shows transform 3.
    ASSERT_EQ(displays_->setRotation(monitor_, 90), 0);
    EXPECT_NE(sent_.back().find("DP-1 2560x1440@59951 at 1280,0 scale 1 transform 3 priority 1"), std::string::npos)
        << sent_.back();
}

TEST_F(KdeWindowServer, ADeviceThatChangesDuringAWaitReachesTheCallback) {
    std::vector<std::pair<os::DisplayID, std::uint32_t>> calls;
    displays_->registerReconfigurationCallback([&](os::DisplayID id, std::uint32_t flags) { calls.emplace_back(id, flags); });
    // Another client puts the panel below the monitor.
    outputs_->pendingChange =
        "kde_output_device_v2@24.geometry(1280, 1440, 300, 190, 0, \"BOE\", \"0x0a2d\", 0)\nkde_output_device_v2@24.done()\n";
    // This wait finds pendingChange, feeds it and clears it. The panel's device place 1280,1440
    // minus the main display's 1280,0 gives 0,1440 in the layout.
    displays_->waitWatchingServer(std::chrono::milliseconds(150));
    // The panel's change is reported twice: first with the begin flag, then with flags 0.
    EXPECT_EQ(calls, (std::vector<std::pair<os::DisplayID, std::uint32_t>>{{panel_, os::kReconfigurationBeginFlag}, {panel_, 0}}));
    EXPECT_EQ(displays_->bounds(panel_), (os::Rect{0, 1440, 1280, 800}));
    calls.clear();
    // pendingChange is empty now, so this wait only sleeps and no callback runs.
    displays_->waitWatchingServer(std::chrono::milliseconds(120));
    EXPECT_TRUE(calls.empty());
}

// What KWin's DPMS objects report, once the compositor was asked for Off.
TEST(KdePowerSaving, AsleepOnlyWhenEveryOutputReportsOff) {
    using Outcome = host::PowerSaving::Outcome;
    // output builds one DPMS state from a name, whether the output answered, whether it supports
    // DPMS, and the mode it reported.
    auto output = [](std::string name, bool answered, bool supported, std::uint32_t mode) {
        return host::DpmsState{std::move(name), answered, supported, mode};
    };
    struct Case {
        std::vector<host::DpmsState> outputs;
        Outcome outcome;
        std::string reason;
    } cases[] = {
        {{output("DP-1", true, true, 3), output("eDP-1", true, true, 3)}, Outcome::off, ""},
        {{}, Outcome::unavailable, "KWin shows no output that could be put to sleep"},
        {{output("Virtual-0", true, false, 0), output("Virtual-1", true, false, 0)}, Outcome::unavailable,
         "KWin supports no power saving (DPMS) on Virtual-0, Virtual-1: the displays cannot be put to sleep"},
        {{output("DP-1", true, true, 3), output("HDMI-A-1", true, false, 0)}, Outcome::notOff,
         "KWin did not put every display to sleep: HDMI-A-1 supports no power saving (DPMS)"},
        {{output("DP-1", true, true, 0), output("eDP-1", true, true, 1)}, Outcome::notOff,
         "KWin did not put every display to sleep: DP-1 (On), eDP-1 (Standby) did not report Off within 3 s"},
        {{output("DP-1", true, true, 3), output("wl_output 47", false, false, 0)}, Outcome::notOff,
         "KWin did not put every display to sleep: wl_output 47 gave no answer within 3 s"},
    };
    for (const auto& c : cases) {
        // The 3 passed here appears in the reasons as the wait "within 3 s"; going by those
        // reasons, mode 0 reads On, 1 Standby and 3 Off.
        auto saving = host::powerSavingOf(c.outputs, 3);
        // Only the first case, with both outputs answering mode 3, is asleep. An empty list, or
        // DPMS unsupported on every output, is unavailable, while one unsupported, unanswered or
        // not-Off output among others is notOff.
        EXPECT_EQ(saving.outcome, c.outcome) << c.reason;
        EXPECT_EQ(saving.reason, c.reason);
    }
}

// A failed call to the screenshot service is told as what it was: "not
// authorized" only when KWin or the bus says so.
TEST(KdeCaptureFailure, EachErrorIsToldAsItCame) {
    struct Case {
        GError* error;
        std::string said;
    } cases[] = {
        {g_dbus_error_new_for_dbus_error("org.kde.KWin.ScreenShot2.Error.NoAuthorized",
                                         "The process is not authorized to take a screenshot"),
         "KWin's screenshot service refused: this program is not authorized (org.kde.KWin.ScreenShot2.Error.NoAuthorized: "
         "The process is not authorized to take a screenshot); it serves only programs whose desktop file declares "
         "X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2"},
        {g_dbus_error_new_for_dbus_error("org.freedesktop.DBus.Error.AccessDenied", "Rejected send message"),
         "KWin's screenshot service refused: this program is not authorized (org.freedesktop.DBus.Error.AccessDenied: "
         "Rejected send message); it serves only programs whose desktop file declares "
         "X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2"},
        {g_error_new_literal(G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "Timeout was reached"),
         "timed out after 10 s waiting for KWin's screenshot service (org.kde.KWin.ScreenShot2): Timeout was reached"},
        {g_dbus_error_new_for_dbus_error("org.freedesktop.DBus.Error.NoReply", "Message recipient disconnected"),
         "timed out after 10 s waiting for KWin's screenshot service (org.kde.KWin.ScreenShot2): Message recipient disconnected"},
        {g_dbus_error_new_for_dbus_error("org.freedesktop.DBus.Error.ServiceUnknown", "The name is not activatable"),
         "KWin's screenshot service (org.kde.KWin.ScreenShot2) is not on the session bus: The name is not activatable"},
        {g_dbus_error_new_for_dbus_error("org.kde.KWin.ScreenShot2.Error.InvalidScreen", "Invalid screen requested"),
         "KWin's screenshot service failed: org.kde.KWin.ScreenShot2.Error.InvalidScreen: Invalid screen requested"},
    };
    // NoAuthorized and AccessDenied both read as not authorized, TIMED_OUT and NoReply as a
    // timeout, ServiceUnknown as the service missing from the bus, and InvalidScreen is passed
    // through with its D-Bus name.
    for (auto& c : cases) {
        EXPECT_EQ(host::kwinCaptureFailure(c.error), c.said);
        // Each GError is freed here after its check.
        g_error_free(c.error);
    }
}

}  // namespace
}  // namespace halvane::test
