// The audio engine against rigs of audio devices and DDC monitors: which device
// is whose, volume and mute over CoreAudio or DDC, and the default output.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/ddc/DDCRegistry.h"
#include "core/displays/DisplayRegistry.h"
#include "core/picture/AudioEngine.h"
#include "core/services/L10n.h"
#include "os/Machine.h"
#include "support/TestRig.h"

namespace halvane::audio_engine_test {
namespace {

using sim::Json;

Json outputDevice(int id, const std::string& name, const std::string& transport) {
    return {{"id", id}, {"name", name}, {"transport", transport}, {"outputStreams", {2}}, {"virtualMainVolume", 0.5}};
}

Json externalDisplay(int id, const std::string& name) {
    return {{"id", id},
            {"vendor", 100},
            {"model", id},
            {"serial", 1},
            {"screen", {{"name", name}}},
            {"coreDisplay", {{"kDisplayTransportType", 3}}}};
}

class AudioEngineTest : public testing::Test {
protected:
    void SetUp() override { test::resetUserState(); }
    void TearDown() override { DDCRegistry::shared().invalidate(); }

    void use(const Json& rig) {
        machine_.reset();
        machine_ = std::make_unique<test::TestMachine>(rig.dump());
        DDCRegistry::shared().invalidate();
        L10n::setTransientOverride(Language::english);
    }
    DisplayInfo display(DisplayID id) {
        for (auto& d : DisplayRegistry::shared().onlineDisplays())
            if (d.id == id) return d;
        throw std::runtime_error("no display");
    }
    std::vector<std::string> linesStartingWith(std::string_view prefix) const {
        std::vector<std::string> found;
        for (const auto& line : machine_->traceLines())
            if (line.starts_with(prefix)) found.push_back(line);
        return found;
    }
    const Json& audioDevice(int id) const {
        for (const auto& device : machine_->rig().rig().doc()["audioDevices"])
            if (device["id"] == id) return device;
        throw std::runtime_error("no device");
    }

    // A panel with built-in speakers, display 2 with an HDMI audio device named
    // after it, display 3 with speakers over DDC only (volume 40 of 100, not muted).
    static Json desk() {
        return {{"system", {{"preferredLanguages", {"en"}}}},
                {"displays",
                 {{{"id", 1}, {"builtin", true}, {"screen", {{"name", "Panel"}}}},
                  externalDisplay(2, "Kestrel QHD 27"),
                  externalDisplay(3, "Orrin Studio")}},
                {"monitors",
                 {{{"location", "Internal"}},
                  {{"location", "External"}, {"vcp", {{"10", {50, 100}}}}},
                  {{"location", "External"}, {"vcp", {{"62", {40, 100}}, {"8D", {2, 2}}}}}}},
                {"audio", {{"defaultOutput", 73}}},
                {"audioDevices",
                 {{{"id", 71}, {"name", "Microphone"}, {"transport", "bltn"}, {"outputStreams", Json::array()}},
                  outputDevice(73, "Speakers", "bltn"),
                  outputDevice(90, "Kestrel QHD 27", "hdmi")}}};
    }

    std::unique_ptr<test::TestMachine> machine_;
    AudioEngine engine_;
};

// ---- Matching a display to its device --------------------------------------

struct MatchCase {
    const char* what;
    std::string display;                                       // display 2's name
    std::vector<std::pair<std::string, std::string>> devices;  // name, transport
    std::optional<std::string> expected;
    std::vector<std::string> others = {};  // further external displays online
    std::string locale = "en";
};

TEST_F(AudioEngineTest, MatchesADisplayToItsDevice) {
    const MatchCase cases[] = {
        {"the same name, ignoring case", "Office Monitor",
         {{"HDMI", "hdmi"}, {"office monitor", "dprt"}}, "office monitor"},
        {"a name the display's name contains", "Office Monitor", {{"USB Audio", "usb "}, {"Monitor", "usb "}}, "Monitor"},
        {"a name that contains the display's name", "Office", {{"Office Monitor Speakers", "hdmi"}},
         "Office Monitor Speakers"},
        {"equality is tried on every device before containment", "Office Monitor",
         {{"Monitor", "hdmi"}, {"OFFICE MONITOR", "usb "}}, "OFFICE MONITOR"},
        {"containment folds case fully", "Straße 27", {{"Speakers", "hdmi"}, {"STRASSE 27 Audio", "usb "}},
         "STRASSE 27 Audio"},
        {"the one HDMI device", "Office Monitor", {{"HDMI", "hdmi"}, {"USB Audio", "usb "}}, "HDMI"},
        {"the one DisplayPort device", "Office Monitor", {{"DP Audio", "dprt"}, {"Headset", "blue"}}, "DP Audio"},
        {"two HDMI/DisplayPort devices give none", "Office Monitor", {{"HDMI", "hdmi"}, {"DP Audio", "dprt"}},
         std::nullopt},
        {"built-in speakers never belong to an external display", "Office Monitor",
         {{"Office Monitor", "bltn"}, {"USB Audio", "usb "}}, std::nullopt},
        {"no device at all", "Office Monitor", {}, std::nullopt},
        {"the one HDMI device named after another display is that display's", "Office Monitor",
         {{"Kestrel QHD 27", "hdmi"}}, std::nullopt, {"Kestrel QHD 27"}},
        {"a Turkish dotted capital I folds to i", "dijital ekran", {{"DİJİTAL EKRAN SES", "usb "}}, "DİJİTAL EKRAN SES",
         {}, "tr"},
    };
    for (const auto& c : cases) {
        Json devices = Json::array();
        int id = 100;
        for (const auto& [name, transport] : c.devices) devices.push_back(outputDevice(id++, name, transport));
        Json displays = {{{"id", 1}, {"builtin", true}, {"screen", {{"name", "Panel"}}}}, externalDisplay(2, c.display)};
        int otherID = 10;
        for (const auto& other : c.others) displays.push_back(externalDisplay(otherID++, other));
        use({{"system", {{"preferredLanguages", {c.locale}}}},
             {"displays", displays},
             {"audioDevices", devices}});
        auto found = engine_.device(display(2));
        EXPECT_EQ(found ? std::optional(found->name) : std::nullopt, c.expected) << c.what;
        EXPECT_EQ(engine_.device(display(2), engine_.outputDevices()), found) << c.what;
    }
}

TEST_F(AudioEngineTest, TwoMonitorsWhoseDevicesBothFailTheNameTestsFallBackToDDC) {
    auto rig = desk();
    rig["displays"][1] = externalDisplay(2, "Left");
    rig["audioDevices"] = {outputDevice(73, "Speakers", "bltn"), outputDevice(90, "HDMI", "hdmi"),
                               outputDevice(91, "DisplayPort", "dprt")};
    rig["monitors"][1]["vcp"]["62"] = {10, 100};
    use(rig);
    for (DisplayID id : {2u, 3u}) {
        EXPECT_EQ(engine_.device(display(id)), std::nullopt);
        EXPECT_EQ(engine_.channel(display(id)), VolumeChannel::ddc);
    }
}

TEST_F(AudioEngineTest, TheBuiltInPanelTakesTheFirstBuiltInOutput) {
    use(desk());
    auto speakers = engine_.device(display(1));
    ASSERT_TRUE(speakers);
    EXPECT_EQ(speakers->id, 73u);  // the microphone has no output channel
    auto rig = desk();
    rig["audioDevices"] = {outputDevice(90, "Kestrel QHD 27", "hdmi")};
    rig["audio"]["defaultOutput"] = 90;
    use(rig);
    EXPECT_EQ(engine_.device(display(1)), std::nullopt);
    EXPECT_EQ(engine_.routing(display(1)).kind, AudioEngine::OutputRouting::Case::elsewhere);
}

// ---- Listing, the default output and its owner -----------------------------

TEST_F(AudioEngineTest, ListsOutputDevicesWithWhatCanBeRead) {
    auto rig = desk();
    rig["audioDevices"] = {
        {{"id", 71}, {"name", "Microphone"}, {"transport", "bltn"}, {"outputStreams", Json::array()}},
        {{"id", 72}, {"name", "Silent"}, {"transport", "usb "}, {"outputStreams", {0, 0}}},
        {{"id", 73}, {"name", "Line Out"}, {"transport", "bltn"}},  // no stream configuration at all
        {{"id", 80}, {"outputStreams", {0, 2}}},                    // nothing but a second buffer with channels
        {{"id", 81}, {"name", "TV"}, {"uid", "TV-1"}, {"transport", "airp"}, {"outputStreams", {6}}}};
    use(rig);
    auto devices = engine_.outputDevices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0], (AudioEngine::Device{80, "Unknown device", "", 0}));
    EXPECT_EQ(devices[0].kindLabel(), "External device");
    EXPECT_EQ(devices[1], (AudioEngine::Device{81, "TV", "TV-1", os::fourCC("airp")}));
    EXPECT_EQ(devices[1].kindLabel(), "AirPlay");
    L10n::setTransientOverride(Language::chinese);
    EXPECT_EQ(engine_.outputDevices()[0].name, "未知设备");
}

TEST_F(AudioEngineTest, KindLabelsFollowTheTransport) {
    use(desk());
    const std::pair<const char*, const char*> labels[] = {
        {"bltn", "Built-in speakers"}, {"hdmi", "Display"}, {"dprt", "Display"},        {"virt", "Virtual device"},
        {"grup", "Virtual device"},    {"airp", "AirPlay"}, {"blue", "Bluetooth"},      {"blea", "Bluetooth"},
        {"usb ", "External device"}};
    for (const auto& [code, label] : labels) {
        AudioEngine::Device device{1, "", "", 0};
        for (char c : std::string(code)) device.transport = device.transport << 8 | static_cast<unsigned char>(c);
        EXPECT_EQ(device.kindLabel(), label) << code;
    }
}

TEST_F(AudioEngineTest, RoutingAndTheOwnerOfTheDefaultOutput) {
    using Case = AudioEngine::OutputRouting::Case;
    auto rig = desk();
    rig["audio"]["defaultOutput"] = 90;
    use(rig);
    auto displays = DisplayRegistry::shared().onlineDisplays();
    EXPECT_EQ(engine_.routing(display(2)).kind, Case::thisDisplay);
    EXPECT_EQ(engine_.routing(display(2)).device->id, 90u);
    EXPECT_EQ(engine_.routing(display(3)).kind, Case::elsewhere);
    EXPECT_EQ(engine_.routing(display(1)).kind, Case::elsewhere);
    auto owner = engine_.displayOwningOutput(displays);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->first.id, 2u);
    EXPECT_EQ(owner->second.id, 90u);

    // The built-in speakers: no display owns them, not even the panel.
    rig["audio"]["defaultOutput"] = 73;
    use(rig);
    EXPECT_EQ(engine_.displayOwningOutput(DisplayRegistry::shared().onlineDisplays()), std::nullopt);
    EXPECT_EQ(engine_.routing(display(1)), AudioEngine::OutputRouting::elsewhere(*engine_.defaultOutputDevice()));

    // No default, or one that is not an output device.
    for (int id : {0, 71, 555}) {
        rig["audio"]["defaultOutput"] = id;
        use(rig);
        EXPECT_EQ(engine_.defaultOutputDevice(), std::nullopt) << id;
        EXPECT_EQ(engine_.routing(display(2)), AudioEngine::OutputRouting::unknown()) << id;
        EXPECT_EQ(engine_.displayOwningOutput(DisplayRegistry::shared().onlineDisplays()), std::nullopt) << id;
    }
}

// ---- Volume and mute over CoreAudio -----------------------------------------

TEST_F(AudioEngineTest, VolumeGoesThroughTheVirtualMainVolume) {
    use(desk());
    EXPECT_EQ(engine_.channel(display(2)), VolumeChannel::coreAudio);
    EXPECT_EQ(engine_.volume(display(2)), 0.5);
    ASSERT_TRUE(engine_.setVolume(0.4, display(2)));
    EXPECT_EQ(machine_->traceLines(),
              std::vector<std::string>{"AudioObjectSetPropertyData object=90 'vmvc' outp 0 = 0.4 -> 0"});
    EXPECT_EQ(audioDevice(90)["virtualMainVolume"], 0.4);
    EXPECT_FLOAT_EQ(static_cast<float>(*engine_.volume(display(2))), 0.4f);
    // Levels are clamped before they are written.
    ASSERT_TRUE(engine_.setVolume(1.7, display(2)));
    ASSERT_TRUE(engine_.setVolume(-3, display(2)));
    EXPECT_EQ(linesStartingWith("AudioObjectSetPropertyData").back(),
              "AudioObjectSetPropertyData object=90 'vmvc' outp 0 = 0 -> 0");
    EXPECT_EQ(linesStartingWith("AudioObjectSetPropertyData")[1],
              "AudioObjectSetPropertyData object=90 'vmvc' outp 0 = 1 -> 0");
    EXPECT_TRUE(linesStartingWith("i2c").empty());
}

TEST_F(AudioEngineTest, WithoutAVirtualMainVolumeBothChannelsAreUsed) {
    auto rig = desk();
    auto& hdmi = rig["audioDevices"][2];
    hdmi.erase("virtualMainVolume");
    hdmi["channelVolumes"] = {{"1", 0.25}, {"2", 0.75}};
    use(rig);
    EXPECT_EQ(engine_.volume(display(2)), 0.25);
    ASSERT_TRUE(engine_.setVolume(0.6, display(2)));
    EXPECT_EQ(machine_->traceLines(), (std::vector<std::string>{
                                          "AudioObjectSetPropertyData object=90 'volm' outp 1 = 0.6 -> 0",
                                          "AudioObjectSetPropertyData object=90 'volm' outp 2 = 0.6 -> 0"}));
    EXPECT_EQ(audioDevice(90)["channelVolumes"], (Json{{"1", 0.6}, {"2", 0.6}}));

    // A main volume that cannot be read, and only the second channel: read there.
    hdmi["virtualMainVolume"] = 0.9;
    hdmi["failingReads"] = {"vmvc"};
    hdmi["channelVolumes"] = {{"2", 0.3}};
    use(rig);
    EXPECT_EQ(engine_.volume(display(2)), 0.30000001192092896);  // the single-precision 0.3, widened
}

TEST_F(AudioEngineTest, ARefusedOrUnreadableDeviceFallsThroughToDDC) {
    auto rig = desk();
    rig["monitors"][1]["vcp"]["62"] = {20, 100};
    rig["audioDevices"][2]["readOnly"] = true;
    use(rig);
    EXPECT_EQ(engine_.channel(display(2)), VolumeChannel::coreAudio);
    ASSERT_TRUE(engine_.setVolume(0.5, display(2)));
    EXPECT_EQ(linesStartingWith("AudioObjectSetPropertyData"),
              std::vector<std::string>{"AudioObjectSetPropertyData object=90 'vmvc' outp 0 = 0.5 -> 'nope'"});
    EXPECT_EQ(linesStartingWith("i2c write").back(), "i2c write link=1 chip=0x37 data=0x51 [84 03 62 00 32 e8]");

    // A device whose volume cannot be read is not the channel, and is not written.
    rig["audioDevices"][2].erase("readOnly");
    rig["audioDevices"][2]["failingReads"] = {"vmvc"};
    use(rig);
    EXPECT_EQ(engine_.channel(display(2)), VolumeChannel::ddc);
    EXPECT_EQ(engine_.volume(display(2)), 0.2);
    ASSERT_TRUE(engine_.setVolume(0.5, display(2)));
    EXPECT_TRUE(linesStartingWith("AudioObjectSetPropertyData").empty());
}

TEST_F(AudioEngineTest, MuteThroughTheDevice) {
    auto rig = desk();
    rig["audioDevices"][2]["mute"] = 0;
    use(rig);
    EXPECT_EQ(engine_.isMuted(display(2)), false);
    ASSERT_TRUE(engine_.setMuted(true, display(2)));
    EXPECT_EQ(machine_->traceLines(),
              std::vector<std::string>{"AudioObjectSetPropertyData object=90 'mute' outp 0 = 1 -> 0"});
    EXPECT_EQ(engine_.isMuted(display(2)), true);
    EXPECT_EQ(audioDevice(90)["mute"], 1);

    // A device without a mute control: false, and DDC is not tried.
    rig["audioDevices"][2].erase("mute");
    rig["monitors"][1]["vcp"]["8D"] = {2, 2};
    use(rig);
    EXPECT_EQ(engine_.isMuted(display(2)), std::nullopt);
    EXPECT_FALSE(engine_.setMuted(true, display(2)));
    EXPECT_TRUE(machine_->traceLines().empty());
}

// ---- Volume and mute over DDC ------------------------------------------------

TEST_F(AudioEngineTest, VolumeAndMuteOverDDCAreMCCSBytes) {
    use(desk());
    EXPECT_EQ(engine_.channel(display(3)), VolumeChannel::ddc);
    EXPECT_EQ(engine_.volume(display(3)), 0.4);
    EXPECT_EQ(engine_.isMuted(display(3)), false);
    const struct {
        const char* what;
        std::function<bool()> change;
        std::string packet;
    } cases[] = {
        {"0.5 of 100 writes 50", [&] { return engine_.setVolume(0.5, display(3)); }, "[84 03 62 00 32 e8]"},
        {"mute writes 1", [&] { return engine_.setMuted(true, display(3)); }, "[84 03 8d 00 01 34]"},
        {"unmute writes 2", [&] { return engine_.setMuted(false, display(3)); }, "[84 03 8d 00 02 37]"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.change()) << c.what;
        EXPECT_EQ(linesStartingWith("i2c write").back(), "i2c write link=2 chip=0x37 data=0x51 " + c.packet) << c.what;
    }
    EXPECT_EQ(engine_.isMuted(display(3)), false);
    EXPECT_TRUE(linesStartingWith("AudioObjectSetPropertyData").empty());
}

TEST_F(AudioEngineTest, DDCVolumeScalesByTheMonitorsMaximumHalvesAwayFromZero) {
    auto rig = desk();
    rig["monitors"][2]["vcp"]["62"] = {10, 255};
    use(rig);
    ASSERT_TRUE(engine_.setVolume(0.5, display(3)));  // 127.5
    EXPECT_EQ(linesStartingWith("i2c write").back(), "i2c write link=2 chip=0x37 data=0x51 [84 03 62 00 80 5a]");
    EXPECT_EQ(machine_->rig().rig().doc()["monitors"][2]["vcp"]["62"][0], 128);
}

TEST_F(AudioEngineTest, NoDeviceAndNoDDCMeansNoVolume) {
    auto rig = desk();
    rig["monitors"][2]["faults"] = {{"silent", true}};
    use(rig);
    EXPECT_EQ(engine_.channel(display(3)), VolumeChannel::none);
    EXPECT_EQ(engine_.volume(display(3)), std::nullopt);
    EXPECT_EQ(engine_.isMuted(display(3)), std::nullopt);
    EXPECT_FALSE(engine_.setVolume(0.5, display(3)));
    // The panel's speakers work; the panel has no DDC.
    EXPECT_EQ(engine_.channel(display(1)), VolumeChannel::coreAudio);
    rig["audioDevices"] = Json::array();
    use(rig);
    EXPECT_EQ(engine_.channel(display(1)), VolumeChannel::none);
    EXPECT_FALSE(engine_.setVolume(0.5, display(1)));
    EXPECT_FALSE(engine_.setMuted(true, display(1)));
}

// ---- Watching the default output ----------------------------------------------

TEST_F(AudioEngineTest, TheDefaultOutputWatcherPostsOnEveryChange) {
    use(desk());
    engine_.startWatchingDefaultOutput();
    engine_.startWatchingDefaultOutput();  // installs nothing more
    EXPECT_TRUE(engine_.isWatchingDefaultOutput());
    EXPECT_EQ(machine_->traceLines(),
              std::vector<std::string>{"AudioObjectAddPropertyListenerBlock object=1 'dOut' glob 0 -> 0"});

    auto setDefault = [&](os::AudioObjectID id) {
        return os::machine().audio().setPropertyData(os::kAudioObjectSystemObject, {os::fourCC("dOut"), os::fourCC("glob"), 0},
                                                     sizeof id, &id);
    };
    ASSERT_EQ(setDefault(90), os::kAudioHardwareNoError);
    EXPECT_EQ(machine_->traceLines().back(), "notify HalvaneDefaultOutputDidChange");
    EXPECT_EQ(engine_.defaultOutputDevice()->id, 90u);
    EXPECT_EQ(machine_->rig().rig().doc()["audio"]["defaultOutput"], 90);
    // Another property changing, or a refused change, posts nothing.
    ASSERT_TRUE(engine_.setVolume(0.3, display(2)));
    EXPECT_NE(setDefault(71), os::kAudioHardwareNoError);  // input only
    auto notes = linesStartingWith("notify");
    EXPECT_EQ(notes.size(), 1u);
}

TEST_F(AudioEngineTest, AFailedWatchIsLoggedAndTriedAgain) {
    auto rig = desk();
    rig["audio"]["listenersFail"] = true;
    use(rig);
    engine_.startWatchingDefaultOutput();
    EXPECT_FALSE(engine_.isWatchingDefaultOutput());
    auto& log = machine_->logEntries();
    EXPECT_NE(std::find(log.begin(), log.end(), "DEBUG audio: could not observe the default output device"), log.end());
    machine_->rig().rig().update([](Json& doc) { doc["audio"].erase("listenersFail"); });
    engine_.startWatchingDefaultOutput();
    EXPECT_TRUE(engine_.isWatchingDefaultOutput());
    EXPECT_EQ(linesStartingWith("AudioObjectAddPropertyListenerBlock"),
              (std::vector<std::string>{"AudioObjectAddPropertyListenerBlock object=1 'dOut' glob 0 -> 'what'",
                                        "AudioObjectAddPropertyListenerBlock object=1 'dOut' glob 0 -> 0"}));
}

}  // namespace
}  // namespace halvane::audio_engine_test
