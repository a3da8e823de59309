// Whose speakers `volume` changes, through the real binary on the default rig:
// its HDMI audio device renamed so that no display's name matches it.
#include <gtest/gtest.h>

#include "os/PropertyListFile.h"
#include "support/Cli.h"
#include "support/SuiteFiles.h"

namespace halvane::test::sound_ownership_e2e {
namespace {

using nlohmann::json;

constexpr const char* kSuite = kSuitePath;

std::vector<std::string> audioWrites(const CliHome& home) {
    std::vector<std::string> found;
    for (const auto& line : home.trace())
        if (line.starts_with("AudioObjectSetPropertyData")) found.push_back(line);
    return found;
}

// The default rig with the HDMI audio device (ID 90) named after no display.
json unnamedDeviceRig() {
    auto rig = defaultRig();
    for (auto& device : rig["audioDevices"])
        if (device["id"] == 90) device["name"] = "HDMI Output";
    return rig;
}

TEST(SoundOwnershipE2E, TheSoleHDMIDeviceIsNeverGivenByGuessToADisplayThatCannotOwnIt) {
    CliHome home(unnamedDeviceRig());
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        // AirPlay: no HDMI audio, no DDC.
        {{"volume", "4", "20"}, "Lounge TV did not accept it\n"},
        // Two monitors on cables could own it: neither gets it. The 4K monitor has DDC volume.
        {{"volume", "2", "20"}, "Orrin Studio 27 4K  volume → 20%  via DDC\n"},
    };
    for (const auto& c : cases) {
        auto args = c.args;
        args.insert(args.end(), {"--lang", "en"});
        auto run = home.run(args);
        EXPECT_EQ(run.out, c.out) << testing::PrintToString(c.args);
    }
    EXPECT_TRUE(audioWrites(home).empty()) << testing::PrintToString(audioWrites(home));
    EXPECT_EQ(home.rig()["audioDevices"][2]["virtualMainVolume"], 0.65);
}

TEST(SoundOwnershipE2E, RememberingWithAMonitorSwitchedOffRecordsNoOtherDisplaysSpeakers) {
    CliHome home(unnamedDeviceRig());
    // The QHD monitor (whose speakers the device may be) is switched off; the 4K one is left.
    ASSERT_EQ(home.run({"off", "3"}).status, 0);
    ASSERT_EQ(home.run({"remember", "on"}).status, 0);
    auto records = storedJson(home.readFile(kSuite), "displayPreferences");
    // The 4K monitor's own DDC volume (40 %), not the device's 65 %.
    EXPECT_EQ(records["15950-10023-16843009"]["volume"], 0.4) << records;
    EXPECT_TRUE(standardReaderLoads(home.home() / kSuite));
}

TEST(SoundOwnershipE2E, ADDCVolumeWriteTheMonitorCannotTakeIsAnError) {
    // No audio device for the QHD monitor at all, and no volume feature over DDC.
    auto rig = defaultRig();
    json devices = json::array();
    for (const auto& device : rig["audioDevices"])
        if (device["id"] != 90) devices.push_back(device);
    rig["audioDevices"] = devices;
    CliHome home(rig);
    auto run = home.run({"volume", "3", "30", "--lang", "en"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Kestrel QHD 27 did not accept it\n");
    for (const auto& line : home.trace()) EXPECT_EQ(line.find("[84 03 62"), std::string::npos) << line;
    auto zh = home.run({"volume", "3", "30", "--lang", "zh"});
    EXPECT_EQ(zh.status, 1);
    EXPECT_EQ(zh.out, "Kestrel QHD 27 不接受音量调节\n");
}

}  // namespace
}  // namespace halvane::test::sound_ownership_e2e
