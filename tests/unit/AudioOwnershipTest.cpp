// Whose sound a display controls: when the one HDMI/DisplayPort audio device
// may be given to a display by elimination, and when a DDC volume write may be
// made at all.
#include <gtest/gtest.h>

#include <chrono>

#include "core/ddc/DDCRegistry.h"
#include "core/displays/DisplayRegistry.h"
#include "core/picture/AudioEngine.h"
#include "core/power/OffDisplayStore.h"
#include "core/services/L10n.h"
#include "support/InProcess.h"
#include "support/TestRig.h"

namespace halvane::audio_ownership_test {
namespace {

using sim::Json;

Json external(int id, const std::string& name, Json coreDisplay = {{"kDisplayTransportType", 3}}) {
    return {{"id", id}, {"vendor", 100}, {"model", id}, {"serial", 1}, {"screen", {{"name", name}}},
            {"coreDisplay", std::move(coreDisplay)}};
}

Json outputDevice(int id, const std::string& name, const std::string& transport) {
    return {{"id", id}, {"name", name}, {"transport", transport}, {"outputStreams", {2}}, {"virtualMainVolume", 0.5}};
}

class AudioOwnershipTest : public testing::Test {
protected:
    void SetUp() override { test::resetUserState(); }
    void TearDown() override { DDCRegistry::shared().invalidate(); }

    void use(const Json& rig) {
        machine_.reset();
        machine_ = std::make_unique<test::TestMachine>(rig.dump());
        DDCRegistry::shared().invalidate();
        L10n::setTransientOverride(Language::english);
    }
    static DisplayInfo display(DisplayID id) { return test::onlineDisplay(id); }
    std::vector<std::string> traceStartingWith(std::string_view prefix) const {
        std::vector<std::string> found;
        for (const auto& line : machine_->traceLines())
            if (line.starts_with(prefix)) found.push_back(line);
        return found;
    }

    std::unique_ptr<test::TestMachine> machine_;
    AudioEngine engine_;
};

// A panel, display 2 on a cable, and a device named after no display.
struct OwnerCase {
    const char* what;
    Json display2Info;             // display 2's CoreDisplay dictionary
    std::vector<Json> others = {};  // further displays
    bool switchedOffOther = false;  // display 9 is off, with a record of this program
    bool expected = false;          // display 2 gets the device
};

TEST_F(AudioOwnershipTest, TheSoleAttachedDeviceGoesOnlyToTheOnlyDisplayThatCouldOwnIt) {
    const Json wired = {{"kDisplayTransportType", 3}};
    const Json airPlay = {{"kCGDisplayIsAirPlay", true}};
    const Json virtualDisplay = {{"kCGDisplayIsVirtualDevice", true}};
    const OwnerCase cases[] = {
        {"the only external display on a cable", wired, {}, false, true},
        {"an AirPlay display has no HDMI audio", airPlay},
        {"a virtual display has none either", virtualDisplay},
        {"a second display on a cable could own it", wired, {external(3, "Right")}},
        {"an AirPlay display beside it does not compete", wired, {external(4, "Lounge TV", airPlay)}, false, true},
        {"the AirPlay display does not get it beside a wired one", airPlay, {external(3, "Right")}},
        {"a display switched off by this program still has its cable", wired, {}, true},
    };
    for (const auto& c : cases) {
        test::resetUserState();
        Json displays = {{{"id", 1}, {"builtin", true}, {"screen", {{"name", "Panel"}}}}, external(2, "Left", c.display2Info)};
        for (const auto& other : c.others) displays.push_back(other);
        if (c.switchedOffOther) {
            auto off = external(9, "Far Right");
            off["online"] = false;
            displays.push_back(off);
        }
        use({{"displays", displays},
             {"audioDevices", {outputDevice(73, "Speakers", "bltn"), outputDevice(90, "HDMI Output", "hdmi")}}});
        if (c.switchedOffOther)
            OffDisplayStore::shared().add({"100-9-1", 9, "Far Right", OffRecord::Reason::commandLine, 2, false,
                                           std::chrono::system_clock::now()});
        auto found = engine_.device(display(2));
        EXPECT_EQ(found.has_value(), c.expected) << c.what;
        if (!c.expected) {
            EXPECT_FALSE(engine_.setVolume(0.2, display(2))) << c.what;
            EXPECT_TRUE(traceStartingWith("AudioObjectSetPropertyData").empty()) << c.what;
        }
    }
}

TEST_F(AudioOwnershipTest, ARecordOfADisplayThatIsBackStandsForNoOneElse) {
    use({{"displays", {external(2, "Left")}}, {"audioDevices", {outputDevice(90, "HDMI Output", "hdmi")}}});
    // Display 2 itself was switched off once, and came back under another ID.
    OffDisplayStore::shared().add({"100-2-1", 7, "Left", OffRecord::Reason::commandLine, 1, false,
                                   std::chrono::system_clock::now()});
    ASSERT_TRUE(engine_.device(display(2)));
    EXPECT_EQ(engine_.device(display(2))->id, 90u);
}

// A monitor reached over DDC only, whose volume feature is missing or silent.
struct DDCVolumeCase {
    const char* what;
    Json vcp;                  // the monitor's features
    std::string capabilities;  // empty: none
    bool written;
    std::string packet = {};
};

TEST_F(AudioOwnershipTest, ADDCVolumeIsWrittenOnlyToAMonitorThatHasTheFeature) {
    const DDCVolumeCase cases[] = {
        {"a monitor without VCP 0x62, and no capabilities", {{"10", {50, 100}}}, "", false},
        {"capabilities that do not list it", {{"10", {50, 100}}}, "(prot(monitor)vcp(02 10 12))", false},
        {"capabilities that list it, a volume that does not read", {{"10", {50, 100}}},
         "(prot(monitor)vcp(02 10 12 62))", true, "[84 03 62 00 1e c4]"},  // 30 of the usual 100
        {"a volume that reads", {{"62", {10, 50}}}, "", true, "[84 03 62 00 0f d5]"},  // 30 % of 50
    };
    for (const auto& c : cases) {
        Json monitor = {{"location", "External"}, {"vcp", c.vcp}};
        if (!c.capabilities.empty()) monitor["capabilities"] = c.capabilities;
        use({{"displays", {{{"id", 1}, {"builtin", true}}, external(3, "Kestrel")}},
             {"monitors", {{{"location", "Internal"}}, monitor}}});
        EXPECT_EQ(engine_.setVolume(0.3, display(3)), c.written) << c.what;
        auto writes = traceStartingWith("i2c write");
        std::vector<std::string> volumeWrites;
        for (const auto& line : writes)
            if (line.find("[84 03 62") != std::string::npos) volumeWrites.push_back(line);
        if (c.written) {
            ASSERT_EQ(volumeWrites.size(), 1u) << c.what;
            EXPECT_EQ(volumeWrites[0], "i2c write link=1 chip=0x37 data=0x51 " + c.packet) << c.what;
        } else {
            EXPECT_TRUE(volumeWrites.empty()) << c.what;
            EXPECT_EQ(engine_.channel(display(3)), VolumeChannel::none) << c.what;
        }
    }
}

}  // namespace
}  // namespace halvane::audio_ownership_test
