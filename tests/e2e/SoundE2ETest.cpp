// volume and mute through the real binary, against the default rig and small rigs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "os/PropertyListFile.h"
#include "support/Cli.h"

namespace halvane::test::sound_e2e {
namespace {

using nlohmann::json;

std::vector<std::string> linesStartingWith(const std::vector<std::string>& lines, std::string_view prefix) {
    std::vector<std::string> found;
    for (const auto& line : lines)
        if (line.starts_with(prefix)) found.push_back(line);
    return found;
}

// One run of the binary and what it must print, with its exit status.
struct Expected {
    std::vector<std::string> args;
    int status;
    std::string out;
};

void expectRuns(const CliHome& home, const std::vector<Expected>& cases) {
    for (const auto& c : cases) {
        auto run = home.run(c.args);
        EXPECT_EQ(run.status, c.status) << testing::PrintToString(c.args);
        EXPECT_EQ(run.out, c.out) << testing::PrintToString(c.args);
    }
}

class SoundE2E : public testing::Test {
protected:
    CliHome home_{defaultRig()};
    json audioDevice(int id) const {
        auto rig = home_.rig();
        for (const auto& device : rig["audioDevices"])
            if (device["id"] == id) return device;
        return nullptr;
    }
};

TEST_F(SoundE2E, VolumeReadsEachDisplayOverItsChannel) {
    expectRuns(home_, {
                          {{"volume", "1"}, 0, "Built-in Panel  volume 50%  via Audio device\n"},
                          {{"volume", "2"}, 0, "Orrin Studio 27 4K  volume 40%  via DDC\n"},
                          {{"volume", "Kestrel"}, 0, "Kestrel QHD 27  volume 65%  via Audio device\n"},
                          {{"volume", "3", "--lang", "zh"}, 0, "Kestrel QHD 27  音量 65%  via 音频设备\n"},
                      });
    EXPECT_TRUE(linesStartingWith(home_.trace(), "AudioObjectSetPropertyData").empty());
}

TEST_F(SoundE2E, VolumeSetsAndPersistsThroughTheDevice) {
    auto run = home_.run({"volume", "3", "33.3"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Kestrel QHD 27  volume → 33%  via Audio device\n");
    EXPECT_EQ(audioDevice(90)["virtualMainVolume"], 0.333);
    EXPECT_EQ(home_.run({"volume", "3"}).out, "Kestrel QHD 27  volume 33%  via Audio device\n");
    EXPECT_EQ(home_.run({"volume", "1", "29", "--lang", "zh"}).out, "Built-in Panel  音量 → 29%  via 音频设备\n");
    EXPECT_EQ(audioDevice(73)["virtualMainVolume"], 0.29);
    EXPECT_EQ(linesStartingWith(home_.trace(), "AudioObjectSetPropertyData"),
              (std::vector<std::string>{"AudioObjectSetPropertyData object=90 'vmvc' outp 0 = 0.333 -> 0",
                                        "AudioObjectSetPropertyData object=73 'vmvc' outp 0 = 0.29 -> 0"}));
    EXPECT_TRUE(linesStartingWith(home_.trace(), "i2c").empty());
}

TEST_F(SoundE2E, AVolumeChangeIsRememberedOnlyWhenRememberingIsOn) {
    auto suite = home_.home() / "Library/Preferences/com.tarnwick.halvane.settings.plist";
    auto remembered = [&]() -> std::optional<json> {
        auto root = os::decodePropertyList(home_.readFile("Library/Preferences/com.tarnwick.halvane.settings.plist"));
        const auto* dict = root ? root->get<os::PropertyDictionary>() : nullptr;
        if (dict == nullptr || !dict->contains("displayPreferences")) return std::nullopt;
        const auto* data = dict->at("displayPreferences").get<os::Bytes>();
        if (data == nullptr) return std::nullopt;
        return json::parse(std::string(data->begin(), data->end()));
    };
    EXPECT_EQ(home_.run({"volume", "2", "30"}).status, 0);
    EXPECT_EQ(remembered(), std::nullopt);

    std::filesystem::create_directories(suite.parent_path());
    std::ofstream(suite) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                            "<key>rememberPerDisplay</key><true/></dict></plist>\n";
    EXPECT_EQ(home_.run({"volume", "2", "45"}).status, 0);
    EXPECT_EQ(home_.run({"volume", "3", "70"}).status, 0);
    EXPECT_EQ(home_.run({"volume", "3", "170"}).status, 1);  // rejected: nothing stored
    EXPECT_EQ(home_.run({"mute", "3", "on"}).status, 0);      // mute is never stored
    auto records = remembered();
    ASSERT_TRUE(records);
    EXPECT_EQ((*records)["15950-10023-16843009"]["volume"], 0.45);
    EXPECT_EQ((*records)["11892-9270-0"]["volume"], 0.7);
    EXPECT_EQ(records->size(), 2u);
}

TEST_F(SoundE2E, VolumeOverDDCWritesTheMonitorsVolume) {
    auto run = home_.run({"volume", "2", "29"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Orrin Studio 27 4K  volume → 29%  via DDC\n");
    // 0.29 of the maximum 100: 29 = 0x1d.
    auto writes = linesStartingWith(home_.trace(), "i2c write");
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back(), "i2c write link=1 chip=0x37 data=0x51 [84 03 62 00 1d c7]");
    EXPECT_EQ(home_.rig()["monitors"][1]["vcp"]["62"][0], 29);
    EXPECT_TRUE(linesStartingWith(home_.trace(), "AudioObjectSetPropertyData").empty());
}

TEST_F(SoundE2E, RejectedVolumes) {
    expectRuns(home_, {
                          {{"volume", "2", "150"}, 1, "Volume must be between 0 and 100, got 150\n"},
                          {{"volume", "2", "loud"}, 1, "Volume needs a number from 0 to 100, got “loud”\n"},
                          {{"volume", "2", "-1", "--lang", "zh"}, 1, "音量必须在 0 到 100 之间，收到 -1\n"},
                          {{"volume", "9"}, 1,
                           "No such display: 9\nAvailable: 1=Built-in Panel, 2=Orrin Studio 27 4K, 3=Kestrel QHD 27, 4=Lounge TV\n"},
                      });
    EXPECT_TRUE(linesStartingWith(home_.trace(), "monitor link=1 set").empty());
}

TEST_F(SoundE2E, MuteOverDDCAndThroughTheDevice) {
    auto run = home_.run({"mute", "2", "on"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Orrin Studio 27 4K  mute → on\n");
    EXPECT_EQ(home_.rig()["monitors"][1]["vcp"]["8D"][0], 1);
    EXPECT_EQ(linesStartingWith(home_.trace(), "i2c write").back(),
              "i2c write link=1 chip=0x37 data=0x51 [84 03 8d 00 01 34]");
    EXPECT_EQ(home_.run({"mute", "2", "off", "--lang", "zh"}).out, "Orrin Studio 27 4K  静音 → 关\n");
    EXPECT_EQ(home_.rig()["monitors"][1]["vcp"]["8D"][0], 2);

    EXPECT_EQ(home_.run({"mute", "3", "on"}).out, "Kestrel QHD 27  mute → on\n");
    EXPECT_EQ(audioDevice(90)["mute"], 1);
    EXPECT_EQ(home_.run({"mute", "1", "on", "--lang", "zh"}).out, "Built-in Panel  静音 → 开\n");
    EXPECT_EQ(audioDevice(73)["mute"], 1);
}

TEST_F(SoundE2E, MuteWordsAreExact) {
    const std::string usage = "Usage: halvanectl mute <disp> on|off\n";
    expectRuns(home_, {
                          {{"mute", "2", "ON"}, 1, usage},
                          {{"mute", "2"}, 1, usage},
                          {{"mute", "2", "true"}, 1, usage},
                          {{"mute", "2", " on"}, 1, usage},
                          {{"mute", "2", "Off", "--lang", "zh"}, 1, "用法: halvanectl mute <屏> on|off\n"},
                      });
    EXPECT_TRUE(linesStartingWith(home_.trace(), "i2c write").empty());
    EXPECT_EQ(home_.rig()["monitors"][1]["vcp"]["8D"][0], 2);
}

// A display with speakers reachable neither way, and a device that refuses.
TEST(SoundE2EFailures, RefusalsAreReportedWithStatusOne) {
    json rig = {{"system", {{"preferredLanguages", {"en"}}}},
                {"displays",
                 {{{"id", 1}, {"builtin", true}, {"screen", {{"name", "Panel"}}}},
                  {{"id", 5}, {"vendor", 1}, {"model", 2}, {"serial", 3}, {"screen", {{"name", "Projector"}}}}}},
                {"audioDevices",
                 {{{"id", 73},
                   {"name", "Speakers"},
                   {"transport", "bltn"},
                   {"outputStreams", {2}},
                   {"virtualMainVolume", 0.5},
                   {"readOnly", true}}}}};
    CliHome home(rig);
    expectRuns(home, {
                         {{"volume", "Projector"}, 0, "Projector  volume —  via Unavailable\n"},
                         {{"volume", "Projector", "50"}, 1, "Projector did not accept it\n"},
                         {{"volume", "Projector", "50", "--lang", "zh"}, 1, "Projector 不接受音量调节\n"},
                         {{"mute", "Projector", "on"}, 1, "Projector does not support mute control\n"},
                         {{"mute", "Projector", "off", "--lang", "zh"}, 1, "Projector 不支持静音控制\n"},
                         {{"volume", "Panel", "50"}, 1, "Panel did not accept it\n"},
                         {{"mute", "Panel", "on"}, 1, "Panel does not support mute control\n"},
                     });
    EXPECT_EQ(home.rig()["audioDevices"][0]["virtualMainVolume"], 0.5);
}

}  // namespace
}  // namespace halvane::test::sound_e2e
