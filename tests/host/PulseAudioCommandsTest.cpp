// volume, mute and audio on the Linux machine against a PulseAudio daemon of
// the test's own, read back with pactl.
#include <gtest/gtest.h>

#include "PulseServer.h"
#include "support/XServer.h"

namespace halvane::test {
namespace {

TEST(PulseAudioCommands, Probe) {
    std::string why;
    auto x = XServer::startDummy(why);
    ASSERT_TRUE(x) << why;
    ASSERT_TRUE(x->arrangeDummyOutputs(2, standardModelines()));
    auto pulse = PulseServer::start({{"display_hdmi", {{"device.description", "DUMMY0 HDMI"}, {"device.bus", "hdmi"}}},
                                     {"speakers", {{"device.description", "Speakers"}, {"device.bus", "pci"}, {"device.form_factor", "internal"}}}}, why);
    ASSERT_TRUE(pulse) << why;
    CliHome home;
    auto env = pulse->clientEnvironment();
    env["HALVANE_MACHINE"] = "x11";
    env["DISPLAY"] = x->display();
    for (auto args : std::vector<std::vector<std::string>>{{"list"}, {"audio"}, {"volume", "1", "30"}, {"mute", "1", "on"}, {"volume", "2", "30"}}) {
        auto run = home.run(args, env);
        std::cout << run.status << "\n" << run.out << run.err << "\n";
    }
    std::cout << pulse->volumePercent("display_hdmi") << " " << pulse->mute("display_hdmi") << "\n";
}

}  // namespace
}  // namespace halvane::test
