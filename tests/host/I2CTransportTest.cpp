// The core's DDC/CI transport (DDCService: packets, waits, retries) on the
// i2c-dev path: a machine that is the rig in everything but its registry and
// I2C links, which are LinuxIO's, inside the i2c-dev harness. The same
// transactions on the rig itself leave the same trace lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "I2CScenario.h"
#include "core/ddc/DDC.h"
#include "core/ddc/DDCMonitorCache.h"
#include "core/ddc/DDCRegistry.h"
#include "core/displays/DisplayRegistry.h"
#include "core/displays/IOKitBridge.h"
#include "host/linux/LinuxIO.h"
#include "sim/RigMachine.h"
#include "support/RigWithLinuxIO.h"

namespace halvane::test {
namespace {

using nlohmann::json;

class OneOutput final : public host::OutputList {
public:
    std::vector<host::Output> outputs() override { return {host::Output{2, "DP-1", false, {}}}; }
};

// The transactions every DDC command is made of, on the first external link.
void transact() {
    auto links = IOKitBridge::externalAVServices();
    ASSERT_FALSE(links.empty());
    auto ddc = DDCService::create(links.front());
    for (auto link : links) os::machine().ioRegistry().release(link);
    ASSERT_TRUE(ddc);
    EXPECT_TRUE(ddc->capabilities().has_value());
    EXPECT_TRUE(ddc->read(VCP::brightness).has_value());
    EXPECT_TRUE(ddc->write(VCP::brightness, 40));
    EXPECT_TRUE(ddc->write(VCP::inputSource, 0x11));
    EXPECT_TRUE(ddc->write(VCP::powerMode, 4));
    EXPECT_TRUE(ddc->read(VCP::inputSource).has_value());
    EXPECT_TRUE(ddc->edid().has_value());
}

// The studio monitor of the default rig, without its strict timing: the
// transport spaces transactions 30 ms apart from their starts, and the few
// tenths of a millisecond each transfer spends crossing to the harness may
// land a request just inside a strict monitor's 30 ms, where it is dropped and
// retried (right, but a trace of its own).
json studioMonitor() {
    auto studio = defaultRig()["monitors"][1];
    studio["strictTiming"] = false;
    return studio;
}

json studioRig() {
    return json{{"displays", json::array({json{{"id", 1}, {"builtin", true}},
                                          json{{"id", 2}, {"vendor", 10}, {"model", 20}, {"serial", 1}}})},
                {"monitors", json::array({json{{"location", "Internal"}}, studioMonitor()})}};
}

TEST(I2CTransportInside, TheCoresTransportOnTheRigAndOnI2CDev) {
    const char* traceOut = std::getenv("HALVANE_I2C_RIG_TRACE");
    if (std::getenv("HALVANE_I2C_INSIDE") == nullptr || traceOut == nullptr)
        GTEST_SKIP() << "runs inside the i2c-dev harness only";
    auto folder = std::filesystem::path(traceOut).parent_path();
    auto rigFile = studioRig();
    rigFile["trace"] = traceOut;
    std::ofstream(folder / "rig.json") << rigFile.dump();
    ::setenv("HOME", folder.c_str(), 1);
    sim::RigMachine rig(sim::RigFile::open(folder / "rig.json"), HALVANE_SIM_LIBDIR);
    os::install(&rig);
    transact();
    {
        OneOutput outputs;
        host::LinuxIO io(outputs, rig.clock());
        RigWithLinuxIO linux(rig, io);
        transact();
    }
    os::install(nullptr);
}

TEST(I2CTransport, TheCoresTransportSendsTheRigsBytes) {
    auto studio = studioMonitor();
    json scenario = {{"connectors", json::array({json{{"name", "card0-DP-1"}, {"edid", studio["edid"]},
                                                      {"bus", 5}, {"link", 1}, {"monitor", studio}}})}};
    auto folder = std::filesystem::temp_directory_path() / fmt::format("halvane-transport-{}", ::getpid());
    std::filesystem::create_directories(folder);
    auto rigTrace = folder / "rig-trace.txt";
    auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto result = runHarness(scenario, {self, "--gtest_filter=I2CTransportInside.TheCoresTransportOnTheRigAndOnI2CDev"},
                             {{"HALVANE_I2C_INSIDE", "1"}, {"HALVANE_I2C_RIG_TRACE", rigTrace.string()}});
    ASSERT_EQ(result.run.status, 0) << result.run.out << result.run.err;
    ASSERT_NE(result.run.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.run.out;
    std::vector<std::string> onRig;
    std::ifstream in(rigTrace);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("i2c ") || line.starts_with("monitor ")) onRig.push_back(line);
    std::filesystem::remove_all(folder);
    EXPECT_GT(onRig.size(), 10u);
    std::size_t first = 0;
    while (first < result.trace.size() && first < onRig.size() && result.trace[first] == onRig[first]) ++first;
    EXPECT_EQ(result.trace, onRig) << "first difference at line " << first << ":\n  i2c-dev: "
                                   << (first < result.trace.size() ? result.trace[first] : "(end)")
                                   << "\n  rig:     " << (first < onRig.size() ? onRig[first] : "(end)");
}

// The studio monitor with strict timing that varies by ±2 ms per request.
json jitteryMonitor() {
    auto studio = defaultRig()["monitors"][1];
    studio["strictTiming"] = true;
    studio["jitterMicroseconds"] = 2000;
    return studio;
}

TEST(I2CTransportInside, AJitteryMonitorIsLearntOnceAndKept) {
    const char* home = std::getenv("HALVANE_I2C_HOME");
    if (std::getenv("HALVANE_I2C_INSIDE") == nullptr || home == nullptr)
        GTEST_SKIP() << "runs inside the i2c-dev harness only";
    auto rigFile = studioRig();
    rigFile["monitors"][1] = jitteryMonitor();
    rigFile["system"]["linuxDDC"] = true;
    std::ofstream(std::filesystem::path(home) / "rig.json") << rigFile.dump();
    ::setenv("HOME", home, 1);
    sim::RigMachine rig(sim::RigFile::open(std::filesystem::path(home) / "rig.json"), HALVANE_SIM_LIBDIR);
    os::install(&rig);
    {
        OneOutput outputs;
        host::LinuxIO io(outputs, rig.clock());
        RigWithLinuxIO linux(rig, io);
        auto monitor = DisplayRegistry::shared().onlineDisplays().at(1);
        // Five runs of a command that reads the monitor's capabilities, its
        // brightness and sets it, each with only what the runs before kept.
        for (int run = 0; run < 5; ++run) {
            DDCRegistry registry;
            ASSERT_TRUE(registry.capabilities(monitor)) << "run " << run;
            auto ddc = registry.service(monitor);
            ASSERT_TRUE(ddc);
            for (std::uint16_t i = 0; i < 8; ++i) {
                ASSERT_TRUE(ddc->read(VCP::brightness)) << "run " << run;
                ASSERT_TRUE(ddc->write(VCP::brightness, static_cast<std::uint16_t>(run * 10 + i)));
            }
        }
        auto edid = bytesOfHex(jitteryMonitor()["edid"].get<std::string>());
        auto kept = DDCMonitorCache::load(edid);
        EXPECT_TRUE(kept.capabilities);
        EXPECT_GT(kept.pacing.margin, std::chrono::microseconds(0));
        EXPECT_LE(kept.pacing.margin, std::chrono::milliseconds(10));
    }
    os::install(nullptr);
}

TEST(I2CTransport, AJitteryMonitorLosesNoWrite) {
    auto monitor = jitteryMonitor();
    json scenario = {{"connectors", json::array({json{{"name", "card0-DP-1"}, {"edid", monitor["edid"]},
                                                      {"bus", 5}, {"link", 1}, {"monitor", monitor}}})}};
    auto folder = std::filesystem::temp_directory_path() / fmt::format("halvane-jitter-{}", ::getpid());
    std::filesystem::create_directories(folder);
    auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto result = runHarness(scenario, {self, "--gtest_filter=I2CTransportInside.AJitteryMonitorIsLearntOnceAndKept"},
                             {{"HALVANE_I2C_INSIDE", "1"}, {"HALVANE_I2C_HOME", folder.string()}});
    std::filesystem::remove_all(folder);
    ASSERT_EQ(result.run.status, 0) << result.run.out << result.run.err;
    ASSERT_NE(result.run.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.run.out;
    // Every set request reached the monitor: none was dropped for coming too soon.
    std::size_t sets = 0;
    for (std::size_t i = 0; i < result.trace.size(); ++i) {
        if (result.trace[i].find("data=0x51 [84 03 10") == std::string::npos) continue;
        ++sets;
        ASSERT_LT(i + 1, result.trace.size());
        EXPECT_TRUE(result.trace[i + 1].starts_with("monitor link=1 set 0x10")) << result.trace[i + 1];
    }
    EXPECT_EQ(sets, 40u);
}

}  // namespace
}  // namespace halvane::test
