// Binding displays to DDC links, the IOKit lookups behind it, and input sources.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/ddc/DDCRegistry.h"
#include "core/services/Defaults.h"
#include "core/displays/DisplayRegistry.h"
#include "core/displays/IOKitBridge.h"
#include "core/ddc/InputEngine.h"
#include "core/services/L10n.h"
#include "support/TestRig.h"

namespace halvane::ddc_registry_test {
namespace {

using sim::Json;

Json ddcMonitor(int brightness) {
    return {{"vcp", {{"10", {brightness, 100}}, {"60", {0x0F, 0}}}},
            {"capabilities", "(model(M)vcp(10 60(0F 11))mccs_ver(2.2))"}};
}

// A panel, two external monitors, an AirPlay display; an internal AV service
// ahead of the two external links.
Json desk() {
    return {{"system", {{"preferredLanguages", {"en"}}}},
            {"displays",
             {{{"id", 1}, {"builtin", true}, {"screen", {{"name", "Panel"}}}},
              {{"id", 2}, {"vendor", 10}, {"model", 20}, {"serial", 1}, {"screen", {{"name", "Left"}}},
               {"coreDisplay", {{"kDisplayTransportType", 3}}}},
              {{"id", 3}, {"vendor", 10}, {"model", 21}, {"serial", 2}, {"screen", {{"name", "Right"}}},
               {"coreDisplay", {{"kDisplayTransportType", 3}}}},
              {{"id", 4}, {"screen", {{"name", "TV"}}}, {"coreDisplay", {{"kCGDisplayIsAirPlay", true}}}}}},
            {"monitors", {{{"location", "Internal"}}, ddcMonitor(11), ddcMonitor(22)}}};
}

class DDCRegistryTest : public testing::Test {
protected:
    void SetUp() override {
        test::resetUserState();
        machine_ = std::make_unique<test::TestMachine>(desk().dump());
        L10n::setTransientOverride(Language::english);
    }
    DisplayInfo display(DisplayID id) {
        for (auto& d : DisplayRegistry::shared().onlineDisplays())
            if (d.id == id) return d;
        throw std::runtime_error("no display");
    }
    std::optional<std::uint16_t> brightnessThrough(DDCRegistry& registry, DisplayID id) {
        auto service = registry.service(display(id));
        if (!service) return std::nullopt;
        auto reading = service->read(VCP::brightness);
        return reading ? std::optional(reading->current) : std::nullopt;
    }
    std::unique_ptr<test::TestMachine> machine_;
};

TEST_F(DDCRegistryTest, ExternalDisplaysBindLinksByPosition) {
    DDCRegistry registry;
    EXPECT_EQ(brightnessThrough(registry, 2), 11);
    EXPECT_EQ(brightnessThrough(registry, 3), 22);
    EXPECT_EQ(registry.service(display(1)), nullptr);  // the panel is never counted
    EXPECT_EQ(registry.service(display(4)), nullptr);  // nor is AirPlay
    EXPECT_EQ(registry.availableChannelCount(), 2u);
    EXPECT_EQ(machine_->logEntries(), (std::vector<std::string>{"INFO DDC channel 0 bound to Left",
                                                               "INFO DDC channel 1 bound to Right"}));
    // The same service is handed out again without enumerating.
    EXPECT_EQ(registry.service(display(2)), registry.service(display(2)));
    EXPECT_EQ(machine_->rig().outstandingIOReferences(), 0);
    registry.invalidate();
    EXPECT_EQ(machine_->rig().openAVServices(), 0);
}

TEST_F(DDCRegistryTest, DisplaysWithoutALinkDoNotShiftPositions) {
    // An AirPlay and a virtual display listed before the monitors.
    auto rig = desk();
    auto& displays = rig["displays"];
    Json virtualDisplay = {{"id", 5}, {"screen", {{"name", "Sidecar"}}}, {"coreDisplay", {{"kCGDisplayIsVirtualDevice", true}}}};
    rig["displays"] = Json::array({displays[0], displays[3], virtualDisplay, displays[1], displays[2]});
    machine_.reset();  // one machine installed at a time
    machine_ = std::make_unique<test::TestMachine>(rig.dump());
    DDCRegistry registry;
    EXPECT_EQ(brightnessThrough(registry, 2), 11);
    EXPECT_EQ(brightnessThrough(registry, 3), 22);
    EXPECT_EQ(registry.service(display(4)), nullptr);
    EXPECT_EQ(registry.service(display(5)), nullptr);
    EXPECT_EQ(machine_->logEntries(), (std::vector<std::string>{"INFO DDC channel 0 bound to Left",
                                                               "INFO DDC channel 1 bound to Right"}));
}

TEST_F(DDCRegistryTest, OverridesCorrectThePairing) {
    DDCRegistry registry;
    registry.setChannel(1, "10-20-1");
    EXPECT_EQ(Defaults::shared().object("ddcChannelOverrides"),
              os::PropertyValue(os::PropertyDictionary{{"10-20-1", 1}}));
    EXPECT_EQ(brightnessThrough(registry, 2), 22);
    EXPECT_EQ(brightnessThrough(registry, 3), 22);  // both may share link 1
    // A new registry reads the stored overrides.
    EXPECT_EQ(DDCRegistry().channel("10-20-1"), 1);

    for (std::int64_t bad : {5, -1}) {
        machine_->clearLog();
        registry.setChannel(bad, "10-20-1");
        EXPECT_EQ(registry.service(display(2)), nullptr);
        EXPECT_EQ(machine_->logEntries(),
                  (std::vector<std::string>{fmt::format("ERROR no DDC channel {} for Left (2 available)", bad)}));
        // Not tried again, and nothing logged, until invalidated.
        EXPECT_EQ(registry.service(display(2)), nullptr);
        EXPECT_EQ(machine_->logEntries().size(), 1u);
    }
    EXPECT_EQ(machine_->rig().outstandingIOReferences(), 0);
}

TEST_F(DDCRegistryTest, StoredOverridesWithAForeignValueAreIgnored) {
    Defaults::shared().set("ddcChannelOverrides", os::PropertyDictionary{{"10-20-1", 1}, {"10-21-2", "one"}});
    EXPECT_EQ(DDCRegistry().channel("10-20-1"), std::nullopt);
    Defaults::shared().set("ddcChannelOverrides", os::PropertyDictionary{{"10-20-1", 1}});
    EXPECT_EQ(DDCRegistry().channel("10-20-1"), 1);
}

TEST_F(DDCRegistryTest, OverridesFromManyProcessesAreAllKept) {
    // Each process changes its own key many times; a change re-reads what is
    // stored, so no process writes back a stale map over the others' keys.
    constexpr int kProcesses = 8, kChanges = 25;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = ::fork();
        if (pid == 0) {
            DDCRegistry registry;
            for (int i = 0; i < kChanges; ++i) registry.setChannel(i, fmt::format("1-1-{}", p));
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    DDCRegistry fresh;
    for (int p = 0; p < kProcesses; ++p) EXPECT_EQ(fresh.channel(fmt::format("1-1-{}", p)), kChanges - 1) << p;
    // A registry that read the overrides before the others wrote sees them after its own change.
    DDCRegistry early;
    Defaults::shared().update([](os::PropertyDictionary& suite) {
        suite.insert_or_assign("ddcChannelOverrides", os::PropertyDictionary{{"9-9-9", 1}});
    });
    early.setChannel(0, "8-8-8");
    EXPECT_EQ(early.channel("9-9-9"), 1);
    EXPECT_EQ(Defaults::shared().object("ddcChannelOverrides"),
              os::PropertyValue(os::PropertyDictionary{{"8-8-8", 0}, {"9-9-9", 1}}));
}

TEST_F(DDCRegistryTest, ResponsivenessAndCapabilitiesAreCachedUntilInvalidated) {
    DDCRegistry registry;
    EXPECT_TRUE(registry.isResponsive(display(2)));
    auto caps = registry.capabilities(display(2));
    ASSERT_TRUE(caps);
    EXPECT_EQ(caps->model, "M");
    EXPECT_EQ(machine_->logEntries().back(), "INFO capabilities for Left: 2 VCP codes, MCCS 2.2");

    // The monitor goes quiet: the cached answers stand.
    machine_->rig().rig().update([](Json& doc) { doc["monitors"][1]["faults"] = {{"silent", true}}; });
    auto traffic = machine_->traceLines().size();
    EXPECT_TRUE(registry.isResponsive(display(2)));
    EXPECT_TRUE(registry.capabilities(display(2)));
    EXPECT_EQ(machine_->traceLines().size(), traffic);

    registry.invalidate();
    EXPECT_FALSE(registry.isResponsive(display(2)));
    EXPECT_EQ(machine_->logEntries().back(), "INFO DDC responsive for Left: false");
    EXPECT_FALSE(registry.capabilities(display(2)));
    // A failed capabilities read is cached too.
    machine_->rig().rig().update([](Json& doc) { doc["monitors"][1].erase("faults"); });
    EXPECT_FALSE(registry.capabilities(display(2)));
}

TEST_F(DDCRegistryTest, InputSources) {
    struct Case {
        std::uint16_t code;
        std::string label;
    } cases[] = {{0x11, "HDMI 1"}, {0x1B, "USB-C"}, {0x05, "Input 0x05"}, {0x0100, "Input 0x100"}, {0x0111, "Input 0x111"}};
    for (const auto& c : cases) EXPECT_EQ(InputEngine::label(c.code), c.label);
    L10n::setTransientOverride(Language::chinese);
    EXPECT_EQ(InputEngine::label(0x05), "输入 0x05");
    EXPECT_EQ(InputSources::fromRawValue(0x0111), std::nullopt);
    EXPECT_EQ(InputSources::matching("displayport2"), InputSource::displayPort2);
    EXPECT_EQ(InputSources::matching("usb-c"), InputSource::usbC);
    EXPECT_EQ(InputSources::matching("hdmi 1"), std::nullopt);

    DDCRegistry::shared().invalidate();
    auto left = display(2);
    EXPECT_EQ(InputEngine::current(left), InputSource::displayPort1);
    EXPECT_TRUE(InputEngine::select(0x0F, left));
    EXPECT_EQ(machine_->logEntries().back(), "INFO switching Left to input 0xf");
    EXPECT_TRUE(InputEngine::select(InputSource::hdmi1, left));
    EXPECT_EQ(machine_->logEntries().back(), "INFO switching Left to input HDMI 1");
    EXPECT_EQ(InputEngine::currentRawValue(left), 0x11);
    EXPECT_FALSE(InputEngine::select(0x11, display(1)));
    DDCRegistry::shared().invalidate();
}

// ---- IOKit lookups ------------------------------------------------------------------

Json framebuffer(const char* cls, int vendor, int product, bool direct = false) {
    return {{"class", cls},
            {"byDisplayNumber", direct},
            {"byServicePort", direct},
            {"properties",
             {{"DisplayAttributes", {{"ProductAttributes", {{"LegacyManufacturerID", vendor}, {"ProductID", product}}}}}}}};
}

TEST(IOKitBridgeTest, FramebufferByIdentity) {
    Json rig = {{"displays",
                 {{{"id", 2}, {"vendor", 10}, {"model", 20}, {"framebuffer", framebuffer("IOMobileFramebufferShim", 99, 98)}},
                  {{"id", 3}, {"vendor", 10}, {"model", 21}, {"framebuffer", framebuffer("AppleCLCD2", 10, 0x10015)}}}}};
    {
        test::TestMachine machine(rig.dump());
        // Matched by vendor and the low 16 bits of the product.
        EXPECT_EQ(IOKitBridge::framebufferService(3), 0x1001u);
        // Display 2 has no match; with the other one matched elsewhere there are two candidates.
        machine.clearLog();
        EXPECT_EQ(IOKitBridge::framebufferService(2), std::nullopt);
        EXPECT_EQ(machine.logEntries(),
                  (std::vector<std::string>{"ERROR no framebuffer identity match for display 2 among 2 candidates"}));
        EXPECT_EQ(machine.rig().outstandingIOReferences(), 1);  // the one returned for display 3
        os::machine().ioRegistry().release(0x1001);
    }
    // A lone framebuffer whose attributes were rewritten by an adapter is still the one.
    rig["displays"].erase(1);
    test::TestMachine machine(rig.dump());
    EXPECT_EQ(IOKitBridge::framebufferService(2), 0x1000u);
    EXPECT_TRUE(machine.logEntries().empty());
}

TEST(IOKitBridgeTest, RotationProbes) {
    EXPECT_EQ(IOKitBridge::rotationProbeOptions(Rotation::zero), 0x400u);
    EXPECT_EQ(IOKitBridge::rotationProbeOptions(Rotation::ninety), 0x10400u);
    EXPECT_EQ(IOKitBridge::rotationProbeOptions(Rotation::twoSeventy), 0x30400u);
    auto fb = framebuffer("AppleCLCD2", 1, 1, true);
    fb["probeStatus"] = static_cast<std::int32_t>(0xe00002c7);
    test::TestMachine machine(Json{{"displays", {{{"id", 2}, {"framebuffer", fb}}, {{"id", 3}}}}}.dump());
    EXPECT_EQ(IOKitBridge::probeRotation(Rotation::ninety, 2), static_cast<kern_return_t>(0xe00002c7));
    EXPECT_EQ(machine.logEntries().back(), "INFO rotation probe display=2 angle=90 kr=0xE00002C7");
    EXPECT_EQ(machine.traceLines().back(), "IOServiceRequestProbe service=0x1000 options=0x10400 -> -536870201");
    EXPECT_FALSE(IOKitBridge::requestRotation(Rotation::twoSeventy, 2));
    // Display 3 has no framebuffer of its own, and the only one with product
    // attributes counts as its match; without attributes there is none.
    EXPECT_EQ(IOKitBridge::probeRotation(Rotation::ninety, 3), static_cast<kern_return_t>(0xe00002c7));
    machine.rig().rig().update([](Json& doc) { doc["displays"][0]["framebuffer"].erase("properties"); });
    EXPECT_EQ(IOKitBridge::probeRotation(Rotation::ninety, 3), std::nullopt);
    EXPECT_EQ(machine.logEntries().back(), "ERROR no framebuffer service for display 3");
    EXPECT_EQ(machine.rig().outstandingIOReferences(), 0);
}

}  // namespace
}  // namespace halvane::ddc_registry_test
