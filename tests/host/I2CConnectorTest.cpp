// The rules that pair X outputs with DRM connectors, connectors with their I2C
// adapters and panels with their backlight, on sysfs trees built in a folder.
#include <gtest/gtest.h>

#include <fstream>

#include "I2CScenario.h"
#include "host/linux/SysfsConnectors.h"

namespace halvane::test {
namespace {

namespace fs = std::filesystem;
using host::Output;

// Each case pairs one RandR output name with one kernel connector name. Together they fix which
// driver naming styles count as the same connector. Names of another shape, and numbers too large
// for an int, must give false instead of an error.
TEST(I2CConnectorNames, RandRNamesOfEachDriverMatchTheKernelsConnector) {
    struct Case {
        const char* randr;
        const char* drm;
        bool matches;
    };
    // amdgpu names count from 0, so its "HDMI-A-0" is the kernel's HDMI-A-1 and its "HDMI-A-1" is
    // HDMI-A-2. Yet DVI-D-0 and DVI-D-1 both match DVI-D-1, so the offset is not applied to every
    // type alike.
    const Case cases[] = {
        {"HDMI-1", "HDMI-A-1", true},         // modesetting
        {"HDMI-2", "HDMI-A-1", false},
        {"HDMI1", "HDMI-A-1", true},          // intel
        {"HDMI-A-0", "HDMI-A-1", true},       // amdgpu counts from 0
        {"HDMI-A-1", "HDMI-A-1", false},      // … so its HDMI-A-1 is the kernel's second
        {"HDMI-A-1", "HDMI-A-2", true},
        {"DisplayPort-0", "DP-1", true},
        {"DisplayPort-1", "DP-1", false},
        {"DP-1", "DP-1", true},
        {"DP1", "DP-1", true},
        {"DP-1", "DP-2", false},
        {"DP-1", "eDP-1", false},
        {"eDP-1", "eDP-1", true},
        {"eDP1", "eDP-1", true},
        {"eDP", "eDP-1", true},
        {"LVDS-1", "LVDS-1", true},
        {"DVI-D-0", "DVI-D-1", true},
        {"DVI-D-1", "DVI-D-1", true},
        {"DUMMY0", "DP-1", false},
        {"", "DP-1", false},
        {"HDMI-AB-1", "HDMI-A-1", false},     // names of another shape match nothing
        {"DP--1", "DP-1", false},
        {"DP-1x", "DP-1", false},
        {"DP-99999999999", "DP-1", false},    // a number beyond an int, not a crash
        {"DP-1", "DP-99999999999", false},
    };
    // The message prints both names, so a failing row can be found in the table.
    for (const auto& c : cases)
        EXPECT_EQ(host::outputNameMatches(c.randr, c.drm), c.matches) << c.randr << " ↔ " << c.drm;
}

// A sysfs tree in a scratch folder.
class I2CSysfs : public ::testing::Test {
protected:
    // Each test gets a fresh tree, named by pid and a random number. sys/class/drm/card0 is a
    // relative link into the devices tree. renderD128 and version sit beside it as entries that
    // drmConnectors must not count as connectors.
    void SetUp() override {
        root = fs::temp_directory_path() / fmt::format("halvane-sysfs-{}-{}", ::getpid(), std::rand());
        fs::create_directories(root / "sys/devices/pci0000:00/0000:00:02.0/drm/card0");
        fs::create_directories(root / "sys/class/drm");
        fs::create_directories(root / "sys/bus/i2c/devices");
        fs::create_directories(root / "sys/class/backlight");
        fs::create_symlink("../../devices/pci0000:00/0000:00:02.0/drm/card0", root / "sys/class/drm/card0");
        fs::create_directories(root / "sys/class/drm/renderD128");
        write(root / "sys/class/drm/version", "drm 1.1.0\n");
    }
    // Removes the whole scratch tree, links included, so the next test starts bare.
    void TearDown() override { fs::remove_all(root); }

    // Creates missing parent folders first, so callers can write anywhere in the tree. Binary mode
    // keeps EDID bytes exactly as given.
    static void write(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }
    fs::path card() const { return root / "sys/devices/pci0000:00/0000:00:02.0/drm/card0"; }
    // Makes card0-<name> under card0 with a status and an edid file, plus a relative link from
    // sys/class/drm. An empty edid gives an empty file. The real folder is returned so adapters
    // and backlights can be put inside it.
    fs::path connector(const std::string& name, const std::vector<std::uint8_t>& edid, const char* status = "connected") {
        auto folder = card() / ("card0-" + name);
        write(folder / "status", std::string(status) + "\n");
        write(folder / "edid", std::string(edid.begin(), edid.end()));
        fs::create_symlink(fs::relative(folder, root / "sys/class/drm"), root / "sys/class/drm" / ("card0-" + name));
        return folder;
    }
    // Makes an i2c-N folder with a name file under the given parent and links it from
    // sys/bus/i2c/devices. The parent chosen decides how the adapter is found: inside a connector,
    // or beside the card.
    void adapter(int number, const std::string& name, const fs::path& parent) {
        auto folder = parent / ("i2c-" + std::to_string(number));
        write(folder / "name", name + "\n");
        fs::create_symlink(fs::relative(folder, root / "sys/bus/i2c/devices"),
                           root / "sys/bus/i2c/devices" / ("i2c-" + std::to_string(number)));
    }
    // Makes a backlight folder inside the device, with a type and a max_brightness of 100. It adds
    // a device link back to that device and a sys/class/backlight entry. Put inside a connector
    // folder, the backlight belongs to that connector.
    void backlight(const std::string& name, const std::string& type, const fs::path& device) {
        auto folder = device / name;
        write(folder / "type", type + "\n");
        write(folder / "max_brightness", "100\n");
        // The link is relative from the backlight folder: for intel_backlight inside card0-eDP-1
        // it is "..".
        fs::create_symlink(fs::relative(device, folder), folder / "device");
        fs::create_symlink(fs::relative(folder, root / "sys/class/backlight"), root / "sys/class/backlight" / name);
    }
    // An unknown name throws, so a missing connector fails the test with its name instead of
    // returning a bad reference.
    const host::Connector& named(const std::vector<host::Connector>& list, const std::string& name) {
        for (const auto& c : list)
            if (c.name == name) return c;
        throw std::runtime_error("no connector " + name);
    }

    fs::path root;
    // Two EDIDs built from different arguments, so pairing by EDID can tell the two connectors
    // apart.
    const std::vector<std::uint8_t> edidA = smallEDID("HVA", 1, 1, "A");
    const std::vector<std::uint8_t> edidB = smallEDID("HVB", 2, 2, "B");
};

// One connector per way of finding a bus. HDMI-A-1 uses the ddc link in its folder, DP-1 an
// adapter inside its own folder, and DVI-D-1 an adapter named after it. i2c-10's name,
// card0-DVI-D-10, starts the same way but must not be taken. VGA-1 has no adapter, so no bus.
TEST_F(I2CSysfs, FindsEachConnectorsBusByLinkByAuxChannelAndByAdapterName) {
    auto dp = connector("DP-1", edidA);
    auto hdmi = connector("HDMI-A-1", edidB);
    auto dvi = connector("DVI-D-1", {}, "disconnected");
    connector("VGA-1", {}, "disconnected");
    adapter(3, "i915 gmbus dpb", card().parent_path().parent_path());
    fs::create_symlink("../../../../i2c-3", hdmi / "ddc");  // the driver's own link
    adapter(7, "AUX B/DP B", dp);                             // DP AUX, inside the connector
    adapter(9, "card0-DVI-D-1", card().parent_path().parent_path());    // by name
    adapter(10, "card0-DVI-D-10", card().parent_path().parent_path());  // a longer name is another connector

    // Given the scratch root, drmConnectors reads only this tree.
    auto list = host::drmConnectors(root);
    ASSERT_EQ(list.size(), 4u);  // not card0, renderD128 or version
    EXPECT_EQ(named(list, "HDMI-A-1").bus, 3);
    EXPECT_EQ(named(list, "DP-1").bus, 7);
    EXPECT_EQ(named(list, "DVI-D-1").bus, 9);
    EXPECT_EQ(named(list, "VGA-1").bus, std::nullopt);
    EXPECT_TRUE(named(list, "DP-1").connected);
    EXPECT_FALSE(named(list, "DVI-D-1").connected);
    EXPECT_EQ(named(list, "DP-1").edid, edidA);
    EXPECT_TRUE(named(list, "DVI-D-1").edid.empty());
}

// An output whose EDID equals a connector's takes that connector first, whatever its name. The
// rest pair by name, and a taken connector is not given out twice. "HDMI-1" would match HDMI-A-1
// but gets nothing. "DisplayPort-0" gets DP-1 by amdgpu numbering. DUMMY0's EDID and name match no
// connector.
TEST_F(I2CSysfs, PairsOutputsByEDIDFirstThenByNameOneConnectorEach) {
    connector("DP-1", edidA);
    connector("HDMI-A-1", edidB);
    connector("eDP-1", {});
    auto list = host::drmConnectors(root);
    std::vector<Output> outputs = {
        Output{1, "DP-1", false, edidB},  // a name that misleads: the EDID says HDMI
        Output{2, "HDMI-1", false, {}},   // its connector is taken
        Output{3, "DisplayPort-0", false, {}},
        Output{4, "eDP", true, {}},
        Output{5, "DUMMY0", false, smallEDID("HVC", 3, 3, "C")},
    };
    // One entry per output, in output order, each an optional index into list.
    auto pairs = host::pairOutputs(outputs, list);
    ASSERT_EQ(pairs.size(), outputs.size());
    auto nameOf = [&](std::size_t o) { return pairs[o] ? list[*pairs[o]].name : std::string("-"); };
    EXPECT_EQ(nameOf(0), "HDMI-A-1");
    EXPECT_EQ(nameOf(1), "-");
    EXPECT_EQ(nameOf(2), "DP-1");
    EXPECT_EQ(nameOf(3), "eDP-1");
    EXPECT_EQ(nameOf(4), "-");
}

// When two connectors carry the same EDID, the EDID cannot choose between them, so those outputs
// pair by name whatever the listing order.
TEST_F(I2CSysfs, TwinsWithOneEDIDArePairedByTheirNamesNotInOrder) {
    // Two units of one model sending the same bytes, listed by the window
    // server in the other order than the kernel lists their connectors.
    connector("DP-1", edidA);
    connector("DP-2", edidA);
    connector("HDMI-A-1", edidB);
    auto list = host::drmConnectors(root);
    std::vector<Output> outputs = {
        Output{1, "DP-2", false, edidA},
        Output{2, "DP-1", false, edidA},
        Output{3, "HDMI-1", false, edidB},  // its EDID is its own: paired by it
    };
    auto pairs = host::pairOutputs(outputs, list);
    auto nameOf = [&](std::size_t o) { return pairs[o] ? list[*pairs[o]].name : std::string("-"); };
    EXPECT_EQ(nameOf(0), "DP-2");
    EXPECT_EQ(nameOf(1), "DP-1");
    EXPECT_EQ(nameOf(2), "HDMI-A-1");
}

// With no backlight under the panel, the firmware one is expected among the three placed
// elsewhere. After intel_backlight is added inside the panel's connector folder, it is chosen
// despite being raw. The list was read before that, so backlightFor looks at the backlights on
// each call.
TEST_F(I2CSysfs, APanelsBacklightIsItsOwnDeviceElseFirmwarePlatformRaw) {
    auto panel = connector("eDP-1", {});
    auto elsewhere = root / "sys/devices/platform";
    backlight("acpi_video0", "firmware", elsewhere);
    backlight("vendor_bl", "platform", elsewhere);
    backlight("raw_bl", "raw", elsewhere);
    auto list = host::drmConnectors(root);
    EXPECT_EQ(host::backlightFor(named(list, "eDP-1"), root), root / "sys/class/backlight/acpi_video0");
    backlight("intel_backlight", "raw", panel);
    EXPECT_EQ(host::backlightFor(named(list, "eDP-1"), root), root / "sys/class/backlight/intel_backlight");
    // eDP-1 counts as built-in although its EDID file is empty.
    EXPECT_TRUE(named(list, "eDP-1").builtin);
}

// SetUp's tree has no card0-* folder, so no connectors. i2cDevLoaded turns true once
// sys/class/i2c-dev exists under the root. A default Connector gets an empty result.
TEST_F(I2CSysfs, NoBacklightAndNoI2CDevOnABareMachine) {
    auto list = host::drmConnectors(root);
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(host::i2cDevLoaded(root));
    fs::create_directories(root / "sys/class/i2c-dev");
    EXPECT_TRUE(host::i2cDevLoaded(root));
    EXPECT_FALSE(host::backlightFor(host::Connector{}, root));
}

}  // namespace
}  // namespace halvane::test
