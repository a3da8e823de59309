// volume, mute and audio on PulseAudio. In process: the commands and the audio
// engine over a daemon of the test's own, with the displays from a small rig.
// Through the program: HALVANE_MACHINE=x11 on an Xorg dummy server. Results
// are read back with pactl.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <regex>

#include "PulseServer.h"
#include "cli/Entry.h"
#include "core/picture/AudioEngine.h"
#include "host/linux/PulseAudioDevices.h"
#include "os/Machine.h"
#include "sim/RigMachine.h"
#include "support/XServer.h"

namespace halvane::test {
namespace {

// The rig's displays and everything else, with sound from PulseAudio.
class SoundOnPulse final : public os::ForwardingMachine {
public:
    // Opens the rig file into a RigMachine first, so that the private constructor below can hand
    // the base class a reference to it before rig_ takes ownership.
    explicit SoundOnPulse(const std::filesystem::path& rigFile)
        : SoundOnPulse(std::make_unique<sim::RigMachine>(sim::RigFile::open(rigFile))) {}
    // Audio comes from the PulseAudio device model instead of the rig; the other requests go to
    // the ForwardingMachine base, which was built on the rig.
    os::Audio& audio() override { return audio_; }

private:
    // The base class is constructed before rig_, so it gets a reference to the heap rig while the
    // pointer is still in the argument. Moving the unique_ptr into rig_ keeps the object at the
    // same address, so that reference stays valid.
    explicit SoundOnPulse(std::unique_ptr<sim::RigMachine> rig) : ForwardingMachine(*rig), rig_(std::move(rig)) {}
    std::unique_ptr<sim::RigMachine> rig_;
    host::PulseAudioDevices audio_;
};

// A built-in panel and two external displays without DDC.
constexpr const char* kDesk = R"({
  "system": {"preferredLanguages": ["en"]},
  "displays": [
    {"id": 1, "builtin": true, "main": true, "screen": {"name": "Panel"},
     "bounds": {"x": 0, "y": 0, "width": 1512, "height": 982}},
    {"id": 2, "vendor": 10, "model": 20, "serial": 1, "screen": {"name": "Office Left"},
     "bounds": {"x": 1512, "y": 0, "width": 1920, "height": 1080}},
    {"id": 3, "vendor": 10, "model": 21, "serial": 2, "screen": {"name": "Office Right"},
     "bounds": {"x": 3432, "y": 0, "width": 1920, "height": 1080}}
  ]
})";

// The exit status and the captured standard output of one in-process cli::run call. Standard error
// is not captured.
struct Outcome {
    int status;
    std::string out;
};

class PulseAudioCommandsTest : public ::testing::Test {
protected:
    // Each test gets a fresh HOME in a mkdtemp folder, with the rig description written there as
    // rig.json for startMachine to open.
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, which is why the template is a mutable
        // string and not a literal.
        std::string tmpl = (std::filesystem::temp_directory_path() / "halvane-pulse-home-XXXXXX").string();
        home_ = ::mkdtemp(tmpl.data());
        // When HOME is unset, savedHome_ stays empty and TearDown does not set HOME again.
        if (const char* home = std::getenv("HOME")) savedHome_ = home;
        ::setenv("HOME", home_.c_str(), 1);
        // The temporary ofstream is closed at the end of this statement, so rig.json is complete
        // before any test opens it.
        std::ofstream(home_ / "rig.json") << kDesk;
    }
    // Undoes SetUp and startMachine: the machine and its installation, PULSE_SERVER, HOME, and the
    // temporary folder.
    void TearDown() override {
        machine_.reset();
        os::install(nullptr);
        ::unsetenv("PULSE_SERVER");
        if (savedHome_) ::setenv("HOME", savedHome_->c_str(), 1);
        // The error_code overload keeps a failed removal from throwing during TearDown.
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }

    // The machine, talking to `server` (or to no server at that address).
    void startMachine(const std::string& server) {
        ::setenv("PULSE_SERVER", server.c_str(), 1);
        // PULSE_SERVER has already been set on the line above, so the device model built inside
        // the machine reaches the address the test chose.
        machine_ = std::make_unique<SoundOnPulse>(home_ / "rig.json");
        os::install(machine_.get());
    }

    // CaptureStdout and GetCapturedStdout must come in pairs. Only what cli::run prints to
    // standard output ends up in Outcome::out.
    static Outcome run(std::vector<std::string> words) {
        testing::internal::CaptureStdout();
        int status = cli::run(std::move(words));
        return {status, testing::internal::GetCapturedStdout()};
    }

    std::filesystem::path home_;
    std::optional<std::string> savedHome_;
    // Stays null until startMachine, so a test that skips before starting a machine leaves nothing
    // installed.
    std::unique_ptr<SoundOnPulse> machine_;
};

// Built once and shared by the tests. PulseServer::start makes the first sink the default, so
// office_left_hdmi starts as the current output.
const std::vector<PulseServer::Sink>& officeSinks() {
    static const std::vector<PulseServer::Sink> sinks = {
        {"office_left_hdmi", {{"device.description", "office left"}, {"device.bus", "hdmi"}}},
        {"speakers", {{"device.description", "Speakers"}, {"device.bus", "pci"}, {"device.form_factor", "internal"}}},
    };
    return sinks;
}

// Checks the commands end to end against a daemon of the test's own. A missing pulseaudio binary
// skips the test instead of failing it.
TEST_F(PulseAudioCommandsTest, VolumeAndMuteReachTheDisplaysSinkAndAudioListsTheSinks) {
    std::string why;
    auto server = PulseServer::start(officeSinks(), why);
    if (!server) GTEST_SKIP() << "no PulseAudio daemon: " << why;
    startMachine(server->address());
    // Object IDs printed by `audio` are the server's sink index plus kSinkObjectBase. For example,
    // sink index 0 is shown as kSinkObjectBase itself.
    auto hdmi = std::to_string(server->sinkIndex("office_left_hdmi") + host::PulseAudioDevices::kSinkObjectBase);
    auto speakers = std::to_string(server->sinkIndex("speakers") + host::PulseAudioDevices::kSinkObjectBase);

    auto volume = run({"volume", "Office Left", "30"});
    EXPECT_EQ(volume.status, 0);
    EXPECT_EQ(volume.out, "Office Left  volume → 30%  via Audio device\n");
    // The speakers stay at 100%, so only the sink belonging to Office Left was written.
    EXPECT_EQ(server->volumePercent("office_left_hdmi"), "30%");
    EXPECT_EQ(server->volumePercent("speakers"), "100%");
    // Without a level the command reads the value back. The output uses no arrow, unlike the set
    // form above.
    EXPECT_EQ(run({"volume", "Office Left"}).out, "Office Left  volume 30%  via Audio device\n");

    EXPECT_EQ(run({"mute", "Office Left", "on"}).out, "Office Left  mute → on\n");
    EXPECT_EQ(server->mute("office_left_hdmi"), "yes");
    EXPECT_EQ(server->mute("speakers"), "no");
    EXPECT_EQ(run({"mute", "Office Left", "off"}).status, 0);
    EXPECT_EQ(server->mute("office_left_hdmi"), "no");

    // Sinks are listed in server order. The default sink is marked as the current output, and each
    // line carries its transport code and level.
    auto audio = run({"audio"});
    EXPECT_EQ(audio.status, 0);
    EXPECT_EQ(audio.out, "[" + hdmi + "] office left  transport=hdmi  Display  30%  <- current output\n[" + speakers +
                             "] Speakers  transport=bltn  Built-in speakers  100%\n\n"
                             "Volume keys: taken over (the current output is Office Left's speakers)\n");

    // The other display has no sink of its own and no DDC.
    auto refused = run({"volume", "Office Right", "30"});
    EXPECT_EQ(refused.status, 1);
    // The volume refusal is a single line on standard output, with exit status 1.
    EXPECT_EQ(refused.out, "Office Right did not accept it\n");

    // The default sink is changed behind the program's back. It is an ASSERT so that a failed
    // pactl call does not show up as a wrong message on the next line.
    ASSERT_EQ(server->pactl({"set-default-sink", "speakers"}).status, 0);
    EXPECT_NE(run({"audio"}).out.find("Volume keys: handed back to macOS (current output is Speakers, Built-in "
                                      "speakers)"),
              std::string::npos);
}

// Nothing listens at this socket path under home_, so no daemon is needed and the test never
// skips.
TEST_F(PulseAudioCommandsTest, NoSoundServerMeansNoDevicesAndAClearRefusal) {
    startMachine("unix:" + (home_ / "no-server" / "native").string());
    auto audio = run({"audio"});
    EXPECT_EQ(audio.status, 0);
    // With no devices the list part is empty. Only the blank separator line comes before the
    // volume-keys line.
    EXPECT_EQ(audio.out, "\nVolume keys: handed back to macOS (no output device could be identified)\n");
    auto volume = run({"volume", "Office Left", "30"});
    EXPECT_EQ(volume.status, 1);
    EXPECT_EQ(volume.out, "Office Left did not accept it\n");
    auto mute = run({"mute", "Office Left", "on"});
    EXPECT_EQ(mute.status, 1);
    // Mute is refused with a different message than volume, although both exit with status 1.
    EXPECT_EQ(mute.out, "Office Left does not support mute control\n");
}

// ---- Through the program --------------------------------------------------------

// The first display `list` shows: its ID and name ("[63] DUMMY0  (External)").
std::optional<std::pair<std::string, std::string>> firstDisplay(const Run& list) {
    // Matches a bracketed number, then the shortest name followed by two spaces and "(". For "[63]
    // DUMMY0  (External)" this gives "63" and "DUMMY0".
    static const std::regex line(R"(^\[(\d+)\] (.+?)  \()");
    for (const auto& text : list.lines()) {
        std::smatch match;
        // Returns the first line that matches. If no line matches, the result is nullopt.
        if (std::regex_search(text, match, line)) return std::pair(match[1].str(), match[2].str());
    }
    return std::nullopt;
}

// Runs the real program as a child process through CliHome, against an Xorg dummy server and,
// later, a PulseAudio daemon.
TEST(PulseAudioOnX11, VolumeMuteAndAudioAgainstARealSoundServer) {
    std::string why;
    auto x = XServer::startDummy(why);
    if (!x) GTEST_SKIP() << "no X server: " << why;
    // Two dummy outputs are arranged so that `list` has displays to show.
    ASSERT_TRUE(x->arrangeDummyOutputs(2, standardModelines()));
    CliHome home;
    std::map<std::string, std::string> env = {{"HALVANE_MACHINE", "x11"}, {"DISPLAY", x->display()}};
    // The first runs point at a socket where nothing listens.
    env["PULSE_SERVER"] = "unix:" + (home.home() / "no-server" / "native").string();
    auto list = home.run({"list"}, env);
    // A build without the x11 machine says so on standard error; only that case skips.
    if (list.status != 0 && list.err.find("not available in this build") != std::string::npos)
        GTEST_SKIP() << list.err;
    ASSERT_EQ(list.status, 0) << list.out << list.err;
    auto display = firstDisplay(list);
    ASSERT_TRUE(display) << list.out;
    const auto& [id, name] = *display;

    // Without a server: the engine's own refusal, one line on standard error, no hang.
    auto refused = home.run({"volume", id, "30"}, env);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.out.find(name + " did not accept it\n"), std::string::npos) << refused.out;
    // The reason the daemon was not reached goes to standard error, while the refusal goes to
    // standard output.
    EXPECT_NE(refused.err.find("halvanectl: no sound server: "), std::string::npos) << refused.err;
    auto empty = home.run({"audio"}, env);
    EXPECT_EQ(empty.status, 0);
    // Without a device the message names the desktop, unlike the in-process rig test.
    EXPECT_EQ(empty.out, "\nVolume keys: handed back to the desktop (no output device could be identified)\n");

    // The display's HDMI sink is named after it, as a sound card names its HDMI output.
    auto server = PulseServer::start({{"display_hdmi",
                                       {{"device.description", name + " HDMI"}, {"device.bus", "hdmi"}}},
                                      {"speakers",
                                       {{"device.description", "Speakers"},
                                        {"device.bus", "pci"},
                                        {"device.form_factor", "internal"}}}},
                                     why);
    if (!server) GTEST_SKIP() << "no PulseAudio daemon: " << why;
    // Each home.run starts a new process, so the same environment now reaches the live daemon.
    env["PULSE_SERVER"] = server->address();
    auto volume = home.run({"volume", id, "30"}, env);
    EXPECT_EQ(volume.status, 0) << volume.err;
    EXPECT_EQ(volume.out, name + "  volume → 30%  via Audio device\n");
    EXPECT_EQ(server->volumePercent("display_hdmi"), "30%");
    EXPECT_EQ(server->volumePercent("speakers"), "100%");

    EXPECT_EQ(home.run({"mute", id, "on"}, env).status, 0);
    EXPECT_EQ(server->mute("display_hdmi"), "yes");
    EXPECT_EQ(home.run({"mute", id, "off"}, env).status, 0);
    EXPECT_EQ(server->mute("display_hdmi"), "no");

    auto audio = home.run({"audio"}, env);
    EXPECT_EQ(audio.status, 0);
    auto lines = audio.lines();
    // Four lines: the two sinks, a blank line, then the volume-keys line.
    ASSERT_EQ(lines.size(), 4u) << audio.out;
    EXPECT_NE(lines[0].find("] " + name + " HDMI  transport=hdmi  Display  30%  <- current output"), std::string::npos)
        << audio.out;
    EXPECT_NE(lines[1].find("] Speakers  transport=bltn  Built-in speakers  100%"), std::string::npos) << audio.out;
    EXPECT_EQ(lines[3], "Volume keys: taken over (the current output is " + name + "'s speakers)");
}

}  // namespace
}  // namespace halvane::test
