// The core's DDC/CI transport (DDCService: packets, waits, retries) on the
// i2c-dev path: a machine that is the rig in everything but its registry and
// I2C links, which are LinuxIO's, inside the i2c-dev harness. The same
// transactions on the rig itself leave the same trace lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "I2CScenario.h"
#include "core/ddc/DDC.h"
#include "core/displays/IOKitBridge.h"
#include "host/LinuxIO.h"
#include "os/PrivateServices.h"
#include "sim/RigMachine.h"

namespace halvane::test {
namespace {

using nlohmann::json;

// The rig's machine with LinuxIO for the registry and the I2C entry points.
class RigWithLinuxIO final : public os::Machine, public os::PrivateServices {
public:
    RigWithLinuxIO(sim::RigMachine& rig, host::LinuxIO& io) : rig_(rig), io_(io) {
        os::install(this);
        os::setActivePrivateServices(this);
    }
    ~RigWithLinuxIO() override {
        os::setActivePrivateServices(&rig_);
        os::install(&rig_);
    }

    os::Clock& clock() override { return rig_.clock(); }
    os::System& system() override { return rig_.system(); }
    os::UnifiedLog& unifiedLog() override { return rig_.unifiedLog(); }
    os::UserDefaults* defaultsSuite(const std::string& name) override { return rig_.defaultsSuite(name); }
    os::UserDefaults& standardDefaults() override { return rig_.standardDefaults(); }
    os::Loader& loader() override { return rig_.loader(); }
    os::WindowServer& windowServer() override { return rig_.windowServer(); }
    os::Screens& screens() override { return rig_.screens(); }
    os::IORegistry& ioRegistry() override { return io_; }
    os::Audio& audio() override { return rig_.audio(); }
    os::ColorSync& colorSync() override { return rig_.colorSync(); }
    os::ScreenCapture& screenCapture() override { return rig_.screenCapture(); }
    os::Workspace& workspace() override { return rig_.workspace(); }

    bool canChangeBrightness(CGDirectDisplayID d) override { return io_.canChangeBrightness(d); }
    CGError getBrightness(CGDirectDisplayID d, float* b) override { return io_.getBrightness(d, b); }
    CGError setBrightness(CGDirectDisplayID d, float b) override { return io_.setBrightness(d, b); }
    CGError modeCount(CGDirectDisplayID d, std::int32_t* n) override { return rig_.modeCount(d, n); }
    CGError modeDescription(CGDirectDisplayID d, std::int32_t i, void* r, std::int32_t l) override {
        return rig_.modeDescription(d, i, r, l);
    }
    CGError currentModeNumber(CGDirectDisplayID d, std::int32_t* n) override { return rig_.currentModeNumber(d, n); }
    CGError configureMode(CGDisplayConfigRef c, CGDirectDisplayID d, std::int32_t n) override {
        return rig_.configureMode(c, d, n);
    }
    CGError configureEnabled(CGDisplayConfigRef c, CGDirectDisplayID d, bool e) override {
        return rig_.configureEnabled(c, d, e);
    }
    CGError setRotation(CGDirectDisplayID d, std::int32_t r) override { return rig_.setRotation(d, r); }
    HVDictionaryRef createInfoDictionary(CGDirectDisplayID d) override { return rig_.createInfoDictionary(d); }
    IOAVServiceRef createAVService(io_service_t s) override { return io_.createAVService(s); }
    kern_return_t writeI2C(IOAVServiceRef s, std::uint32_t c, std::uint32_t a, const void* b,
                           std::uint32_t l) override {
        return io_.writeI2C(s, c, a, b, l);
    }
    kern_return_t readI2C(IOAVServiceRef s, std::uint32_t c, std::uint32_t o, void* b, std::uint32_t l) override {
        return io_.readI2C(s, c, o, b, l);
    }
    CGError serviceForDisplay(CGDirectDisplayID d, io_service_t* s) override { return io_.serviceForDisplay(d, s); }
    io_service_t displayIOServicePort(CGDirectDisplayID d) override { return io_.displayIOServicePort(d); }
    kern_return_t requestProbe(io_service_t s, std::uint32_t o) override { return io_.requestProbe(s, o); }

private:
    sim::RigMachine& rig_;
    host::LinuxIO& io_;
};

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

// The studio monitor of the default rig, behind the rig's link 1.
json studioRig() {
    auto rig = defaultRig();
    return json{{"displays", json::array({json{{"id", 1}, {"builtin", true}},
                                          json{{"id", 2}, {"vendor", 10}, {"model", 20}, {"serial", 1}}})},
                {"monitors", json::array({json{{"location", "Internal"}}, rig["monitors"][1]})}};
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
    auto studio = defaultRig()["monitors"][1];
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
    EXPECT_EQ(result.trace, onRig);
}

}  // namespace
}  // namespace halvane::test
