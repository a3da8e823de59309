// The display record, connection types, the registry, user-chosen names and
// display arguments.
#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "cli/Commands.h"
#include "cli/Entry.h"
#include "core/services/Defaults.h"
#include "core/displays/DisplayNameStore.h"
#include "core/displays/DisplayRegistry.h"
#include "core/displays/EDIDSummary.h"
#include "core/services/L10n.h"
#include "support/TestData.h"
#include "support/TestRig.h"

namespace halvane::display_registry_test {
namespace {

using sim::Json;

TEST(DisplayModelTest, RotationFromDegrees) {
    struct Case {
        double degrees;
        Rotation expected;
    } cases[] = {{0, Rotation::zero},       {90, Rotation::ninety},      {89.6, Rotation::ninety},
                 {89.4, Rotation::zero},    {180, Rotation::oneEighty},  {270, Rotation::twoSeventy},
                 {360, Rotation::zero},     {450, Rotation::ninety},     {-90, Rotation::zero},
                 {269.5, Rotation::twoSeventy}, {NAN, Rotation::zero},   {INFINITY, Rotation::zero},
                 {1e300, Rotation::zero}};
    for (const auto& c : cases) EXPECT_EQ(Rotations::from(c.degrees), c.expected) << c.degrees;
}

TEST(DisplayModelTest, PersistentKeyAndSummary) {
    test::TestMachine machine(R"({"system": {"preferredLanguages": ["en"]}})");
    DisplayInfo d;
    d.vendor = 16, d.model = 2, d.serial = 7;
    EXPECT_EQ(d.persistentKey(), "16-2-7");
    d.isBuiltin = true;
    EXPECT_EQ(d.persistentKey(), "builtin");
    d.bounds = {0, 0, 1920.9, 1080.2};
    EXPECT_EQ(d.resolutionSummary(), "1920 × 1080");
    // Bounds beyond the integer range saturate; not a number gives 0.
    d.bounds = {0, 0, 1e20, -1e300};
    EXPECT_EQ(d.resolutionSummary(), "9223372036854775807 × -9223372036854775808");
    d.bounds = {0, 0, std::nan(""), -0.9};
    EXPECT_EQ(d.resolutionSummary(), "0 × 0");
    DisplayMode m;
    m.id = "cgs:1", m.width = 1512, m.height = 982, m.pixelWidth = 3024, m.pixelHeight = 1964, m.refreshRate = 120;
    d.currentMode = m;
    EXPECT_EQ(d.resolutionSummary(), "1512 × 982 HiDPI · 120 Hz");
    d.currentMode->pixelWidth = 1512, d.currentMode->refreshRate = 0;
    EXPECT_EQ(d.resolutionSummary(), "1512 × 982 · —");
}

TEST(DisplayModelTest, ControlCharactersAreEscaped) {
    struct Case {
        std::string text, shown;
    } cases[] = {
        {"Office ✓ 27\"", "Office ✓ 27\""},
        {"A\nB\rC\tD", "A\\nB\\rC\tD"},  // a tab is shown as it is
        {std::string("\0\x1b[2J\x7f", 6), "\\x00\\x1b[2J\\x7f"},
        {"\u0085\u009b\u00a0\\n", "\\u0085\\u009b\u00a0\\n"},  // C1 escaped; NBSP and backslashes kept
        {"\xc2", "\\xc2"},  // bytes that are not UTF-8 never reach a terminal as they are
        {"a\xff\xfe\xe4\xb8", "a\\xff\\xfe\\xe4\\xb8"},
        {"\xe4\xb8x\xe4\xb8\xad\x01\xc3\xa9!", "\\xe4\\xb8x\u4e2d\\x01\u00e9!"},  // runs of ASCII between the rest
    };
    for (const auto& c : cases) EXPECT_EQ(escapeControlCharacters(c.text), c.shown) << c.text;
}

TEST(DisplayModelTest, ConnectionTypes) {
    test::TestMachine machine(R"({"system": {"preferredLanguages": ["en"]}})");
    using os::PropertyDictionary;
    struct Case {
        bool builtin;
        std::optional<PropertyDictionary> info;
        ConnectionType expected;
        std::string diagnostic;
    } cases[] = {
        {true, std::nullopt, ConnectionType::builtIn(), "Built-in"},
        {false, std::nullopt, ConnectionType::unknown(), "Unknown"},
        {false, PropertyDictionary{{"kCGDisplayIsAirPlay", true}, {"kCGDisplayIsVirtualDevice", 1}},
         ConnectionType::airPlay(), "AirPlay"},
        {false, PropertyDictionary{{"kCGDisplayIsAirPlay", 0}, {"kCGDisplayIsVirtualDevice", true}},
         ConnectionType::virtualDevice(), "Virtual"},
        {false, PropertyDictionary{{"kDisplayTransportType", 3}}, ConnectionType::wired(3), "External (transport 3)"},
        {false, PropertyDictionary{{"kDisplayTransportType", "3"}}, ConnectionType::wired(std::nullopt), "External"},
        {false, PropertyDictionary{}, ConnectionType::wired(std::nullopt), "External"},
    };
    for (const auto& c : cases) {
        auto type = CoreDisplayInfo::connectionType(c.builtin, c.info);
        EXPECT_EQ(type, c.expected) << c.diagnostic;
        EXPECT_EQ(type.diagnosticLabel(), c.diagnostic);
    }
    EXPECT_TRUE(ConnectionType::unknown().canCarryDDC());
    EXPECT_TRUE(ConnectionType::wired(2).canCarryDDC());
    EXPECT_FALSE(ConnectionType::airPlay().canCarryDDC());
    EXPECT_FALSE(ConnectionType::builtIn().canCarryDDC());
}

TEST(DisplayModelTest, ProductNameFollowsThePreferredLanguage) {
    os::PropertyDictionary info{{"DisplayProductName", os::PropertyDictionary{{"en_US", "A"}, {"fr_FR", "B"}, {"zh_CN", "C"}}}};
    struct Case {
        std::vector<std::string> languages;
        std::string expected;
    } cases[] = {{{"fr-CA"}, "B"}, {{"zh-Hans-CN"}, "C"}, {{"de-DE"}, "A"}, {{}, "A"}, {{"en-GB"}, "A"}};
    for (const auto& c : cases) EXPECT_EQ(CoreDisplayInfo::productName(info, c.languages), c.expected);
    os::PropertyDictionary onlyOther{{"DisplayProductName", os::PropertyDictionary{{"ja_JP", "J"}}}};
    EXPECT_EQ(CoreDisplayInfo::productName(onlyOther, {"de"}), "J");
    EXPECT_EQ(CoreDisplayInfo::productName(os::PropertyDictionary{{"DisplayProductName", "Plain"}}, {"de"}), "Plain");
    EXPECT_EQ(CoreDisplayInfo::productName(os::PropertyDictionary{{"DisplayProductName", os::PropertyDictionary{}}}, {}),
              std::nullopt);
    EXPECT_EQ(CoreDisplayInfo::productName(os::PropertyDictionary{}, {}), std::nullopt);
}

const char* kDesk = R"({
  "system": {"preferredLanguages": ["en-US"]},
  "displays": [
    {"id": 1, "builtin": true, "main": true, "vendor": 1552, "model": 100, "serial": 9,
     "bounds": {"x": 0, "y": 0, "width": 1512, "height": 982}, "rotation": 89.6,
     "coreDisplay": {"DisplayProductName": {"en_US": "Panel from CoreDisplay"}}},
    {"id": 5, "vendor": 16, "model": 2, "serial": 7, "mirrorOf": 1,
     "bounds": {"x": 1512, "y": 0, "width": 2560, "height": 1440},
     "screen": {"name": "Office Monitor", "backingScale": 1.5},
     "coreDisplay": {"kDisplayTransportType": 3}},
    {"id": 7, "vendor": 16, "model": 2, "serial": 7, "bounds": {"width": 800, "height": 600}},
    {"id": 9, "online": false, "screen": {"name": "Gone"}}
  ]
})";

class RegistryTest : public testing::Test {
protected:
    void SetUp() override { test::resetUserState(); }
    test::TestMachine machine_{kDesk};
};

TEST_F(RegistryTest, BuildsEveryOnlineDisplayInWindowServerOrder) {
    auto displays = DisplayRegistry::shared().onlineDisplays();
    ASSERT_EQ(displays.size(), 3u);
    const auto& panel = displays[0];
    EXPECT_EQ(panel.id, 1u);
    EXPECT_EQ(panel.name, "Panel from CoreDisplay");  // no screen object: the lid is closed
    EXPECT_EQ(panel.backingScale, 1.0);
    EXPECT_EQ(panel.rotation, Rotation::ninety);
    EXPECT_TRUE(panel.isBuiltin && panel.isMain);
    EXPECT_EQ(panel.connection, ConnectionType::builtIn());
    EXPECT_EQ(panel.currentMode, std::nullopt);

    const auto& office = displays[1];
    EXPECT_EQ(office.name, "Office Monitor");
    EXPECT_EQ(office.backingScale, 1.5);
    EXPECT_EQ(office.mirrorSource, 1u);
    EXPECT_TRUE(office.isMirrored());
    EXPECT_EQ(office.connection, ConnectionType::wired(3));
    EXPECT_EQ(office.bounds, (os::Rect{1512, 0, 2560, 1440}));

    EXPECT_EQ(displays[2].name, "Display 7");
    EXPECT_EQ(displays[2].connection, ConnectionType::unknown());
    EXPECT_EQ(DisplayRegistry::shared().externalIndex(7), 1u);
    EXPECT_EQ(DisplayRegistry::shared().externalIndex(1), std::nullopt);
}

TEST_F(RegistryTest, FallbackNamesAndMissingCoreDisplay) {
    machine_.rig().rig().update([](Json& doc) { doc["displays"][0].erase("coreDisplay"); });
    L10n::setTransientOverride(Language::chinese);
    auto displays = DisplayRegistry::shared().onlineDisplays();
    EXPECT_EQ(displays[0].name, "内建显示器");
    EXPECT_EQ(displays[2].name, "显示器 7");
    L10n::setTransientOverride(Language::english);
    EXPECT_EQ(DisplayRegistry::shared().onlineDisplays()[0].name, "Built-in Display");
    machine_.rig().rig().update([](Json& doc) { doc["system"]["displayListFails"] = true; });
    EXPECT_TRUE(DisplayRegistry::shared().onlineDisplays().empty());
}

TEST_F(RegistryTest, UserNamesReplaceSystemNamesForTheDisplayWithTheKey) {
    auto& store = DisplayNameStore::shared();
    store.setName(" Desk left ", "16-2-7@display5");
    store.setName("Lid", "builtin");
    auto displays = DisplayRegistry::shared().onlineDisplays();
    EXPECT_EQ(displays[0].name, "Lid");
    // Two identical monitors: each has a key, and so a name, of its own.
    EXPECT_EQ(displays[1].name, " Desk left ");
    EXPECT_EQ(displays[2].name, "Display 7");
    store.setName(" \t ", "16-2-7@display5");
    store.setName(std::nullopt, "builtin");
    displays = DisplayRegistry::shared().onlineDisplays();
    EXPECT_EQ(displays[0].name, "Panel from CoreDisplay");
    EXPECT_EQ(displays[1].name, "Office Monitor");
    EXPECT_EQ(Defaults::shared().object("displayNameOverrides"), os::PropertyValue(os::PropertyDictionary{}));
}

// ---- Twins: displays that share vendor, model and serial ------------------------

// A base block of a monitor whose numeric serial is the common placeholder,
// with its unit's serial text in a descriptor (none when empty).
std::string twinEDID(const std::string& serialText) {
    std::vector<std::uint8_t> edid(128, 0);
    for (int i = 1; i <= 6; ++i) edid[static_cast<std::size_t>(i)] = 0xFF;
    edid[8] = 0x22, edid[9] = 0xF0, edid[10] = 0x34, edid[11] = 0x12;
    edid[12] = edid[13] = edid[14] = edid[15] = 0x01;
    edid[18] = 1, edid[19] = 4;
    if (!serialText.empty()) {
        edid[54 + 3] = 0xFF;
        for (std::size_t i = 0; i < 13; ++i)
            edid[54 + 5 + i] = i < serialText.size() ? static_cast<std::uint8_t>(serialText[i])
                                                     : (i == serialText.size() ? 0x0A : 0x20);
    }
    std::string hex;
    for (auto byte : edid) hex += fmt::format("{:02x}", byte);
    return hex;
}

struct Twin {
    DisplayID id = 0;
    std::string serialText;  // in the EDID on its framebuffer; no EDID when "-"
    std::string connector;
    std::uint32_t unit = 0;
    std::uint32_t vendor = 0x22F0, model = 0x1234, serial = 0x01010101;
};

Twin twin(DisplayID id, std::string serialText, std::string connector = "", std::uint32_t unit = 0) {
    Twin t;
    t.id = id, t.serialText = std::move(serialText), t.connector = std::move(connector), t.unit = unit;
    return t;
}

// An output that sends no EDID: vendor, model and serial all 0.
Twin bare(DisplayID id, std::string connector) {
    auto t = twin(id, "-", std::move(connector));
    t.vendor = t.model = t.serial = 0;
    return t;
}

Json deskOf(const std::vector<Twin>& twins) {
    Json displays = Json::array();
    for (const auto& t : twins) {
        Json d = {{"id", t.id}, {"vendor", t.vendor}, {"model", t.model}, {"serial", t.serial}, {"unit", t.unit}};
        if (!t.connector.empty()) d["connector"] = t.connector;
        if (t.serialText != "-") d["framebuffer"] = {{"properties", {{"EDID", {{"data", twinEDID(t.serialText)}}}}}};
        displays.push_back(d);
    }
    return {{"system", {{"preferredLanguages", {"en-US"}}}}, {"displays", displays}};
}

std::vector<std::string> keysOf(const std::vector<DisplayInfo>& displays) {
    std::vector<std::string> keys;
    for (const auto& d : displays) keys.push_back(d.persistentKey());
    return keys;
}

TEST(TwinTest, EachTwinGetsTheFirstFactThatTellsThemAllApart) {
    const std::string k = "8944-4660-16843009";
    struct Case {
        const char* what;
        std::vector<Twin> desk;
        std::vector<std::string> keys;
        std::vector<std::string> labels;
    } cases[] = {
        {"unique keys stay as they are",
         {twin(1, "A1", "DP-1"), [] { auto t = twin(2, "A1", "DP-2"); t.serial = 7; return t; }()},
         {k, "8944-4660-7"}, {"", ""}},
        {"serial texts differ",
         {twin(1, "LCLMQS063808", "DP-1"), twin(2, "LCLMQS063809", "DP-2")},
         {k + "#LCLMQS063808", k + "#LCLMQS063809"}, {"serial LCLMQS063808", "serial LCLMQS063809"}},
        {"identical units on two connectors",
         {twin(1, "SAME", "DP-1"), twin(2, "SAME", "DP-2")},
         {k + "@DP-1", k + "@DP-2"}, {"DP-1", "DP-2"}},
        {"no serial text: the connectors",
         {twin(1, "", "HDMI-1"), twin(2, "", "HDMI-2")},
         {k + "@HDMI-1", k + "@HDMI-2"}, {"HDMI-1", "HDMI-2"}},
        {"outputs without an EDID",
         {bare(1, "DUMMY0"), bare(2, "DUMMY1"), bare(3, "DUMMY2")},
         {"0-0-0@DUMMY0", "0-0-0@DUMMY1", "0-0-0@DUMMY2"}, {"DUMMY0", "DUMMY1", "DUMMY2"}},
        {"two of three share a serial text: every one by its connector",
         {twin(1, "X", "DP-1"), twin(2, "X", "DP-2"), twin(3, "Y", "DP-3")},
         {k + "@DP-1", k + "@DP-2", k + "@DP-3"}, {"DP-1", "DP-2", "DP-3"}},
        {"serial texts that differ only in what a key cannot hold",
         {twin(1, "A B", "DP-1"), twin(2, "AB", "DP-2")},
         {k + "@DP-1", k + "@DP-2"}, {"DP-1", "DP-2"}},
        {"no connector: the window server's units",
         {twin(1, "-", "", 1), twin(2, "-", "", 2)},
         {k + "@unit1", k + "@unit2"}, {"unit 1", "unit 2"}},
        {"nothing differs: the display IDs",
         {twin(5, "-", "X"), twin(7, "-", "X")},
         {k + "@display5", k + "@display7"}, {"display 5", "display 7"}},
    };
    for (const auto& c : cases) {
        test::resetUserState();
        test::TestMachine machine(deskOf(c.desk).dump());
        L10n::setTransientOverride(Language::english);
        auto displays = DisplayRegistry::shared().onlineDisplays();
        EXPECT_EQ(keysOf(displays), c.keys) << c.what;
        std::vector<std::string> labels;
        for (const auto& d : displays) labels.push_back(d.twinLabel);
        EXPECT_EQ(labels, c.labels) << c.what;
    }
}

TEST(TwinTest, ARealPlaceholderSerialToldApartByTheUnitsSerialText) {
    HALVANE_SKIP_WITHOUT_TEST_DATA();
    auto edid = test::testDataFile("edid/asus-vg27a.bin");
    ASSERT_GE(edid.size(), 128u);
    std::vector<std::uint8_t> first(edid.begin(), edid.end()), second = first;
    ASSERT_EQ(EDIDSummary::serialText(first), "LCLMQS063808");
    EXPECT_EQ(EDIDSummary::decode(first)->serial, 0x01010101u);
    second[EDIDLayout::descriptors[3] + 5 + 11] = '9';  // the last character of the serial text
    ASSERT_EQ(EDIDSummary::serialText(second), "LCLMQS063809");
    auto hex = [](const std::vector<std::uint8_t>& bytes) {
        std::string text;
        for (auto byte : bytes) text += fmt::format("{:02x}", byte);
        return text;
    };
    auto summary = *EDIDSummary::decode(first);
    std::uint32_t vendor = first[8] << 8 | first[9];
    Json desk = {{"displays", Json::array()}};
    for (auto [id, bytes] : {std::pair{3u, &first}, std::pair{4u, &second}})
        desk["displays"].push_back({{"id", id}, {"vendor", vendor}, {"model", summary.productCode}, {"serial", summary.serial},
                                    {"framebuffer", {{"properties", {{"EDID", {{"data", hex(*bytes)}}}}}}}});
    test::resetUserState();
    test::TestMachine machine(desk.dump());
    auto keys = keysOf(DisplayRegistry::shared().onlineDisplays());
    auto base = persistentKey(false, vendor, summary.productCode, summary.serial);
    EXPECT_EQ(keys, (std::vector<std::string>{base + "#LCLMQS063808", base + "#LCLMQS063809"}));
}

TEST(TwinTest, ATwinsNameIsItsOwnAndTheSharedKeysNameWaitsForATwinAlone) {
    test::resetUserState();
    const std::string k = "8944-4660-16843009";
    test::TestMachine machine(deskOf({twin(1, "-", "DP-1"), twin(2, "-", "DP-2")}).dump());
    auto& store = DisplayNameStore::shared();
    store.setName("Both, from before", k);
    store.setName("Left twin", k + "@DP-1");
    auto displays = DisplayRegistry::shared().onlineDisplays();
    EXPECT_EQ(displays[0].name, "Left twin");
    EXPECT_EQ(displays[1].name, "Display 2");  // never another's name, nor the one the pair shared
    // One twin unplugged: the other is the only one of its kind again, with
    // the plain key and what was stored under it.
    machine.rig().rig().update([](Json& doc) { doc["displays"][0]["online"] = false; });
    displays = DisplayRegistry::shared().onlineDisplays();
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].persistentKey(), k);
    EXPECT_FALSE(displays[0].isTwin());
    EXPECT_EQ(displays[0].name, "Both, from before");
    // A twin whose serial text tells it apart keeps its key on another port.
    machine.rig().rig().update([](Json& doc) {
        doc["displays"][0]["online"] = true;
        doc["displays"][0]["framebuffer"] = {{"properties", {{"EDID", {{"data", twinEDID("U1")}}}}}};
        doc["displays"][1]["framebuffer"] = {{"properties", {{"EDID", {{"data", twinEDID("U2")}}}}}};
    });
    EXPECT_EQ(keysOf(DisplayRegistry::shared().onlineDisplays()), (std::vector<std::string>{k + "#U1", k + "#U2"}));
    machine.rig().rig().update([](Json& doc) {
        doc["displays"][0]["connector"] = "DP-2";
        doc["displays"][1]["connector"] = "DP-1";
    });
    EXPECT_EQ(keysOf(DisplayRegistry::shared().onlineDisplays()), (std::vector<std::string>{k + "#U1", k + "#U2"}));
}

TEST_F(RegistryTest, OneForeignValueVoidsEveryName) {
    Defaults::shared().set("displayNameOverrides", os::PropertyDictionary{{"builtin", "Lid"}, {"16-2-7", 42}});
    EXPECT_EQ(DisplayNameStore::shared().name("builtin"), std::nullopt);
    EXPECT_EQ(DisplayRegistry::shared().onlineDisplays()[0].name, "Panel from CoreDisplay");
    DisplayNameStore::shared().setName("Mine", "1-1-1");
    EXPECT_EQ(Defaults::shared().object("displayNameOverrides"),
              os::PropertyValue(os::PropertyDictionary{{"1-1-1", "Mine"}}));
    Defaults::shared().set("displayNameOverrides", "not a dictionary");
    EXPECT_TRUE(DisplayNameStore::shared().names().empty());
}

TEST_F(RegistryTest, ReconfigurationPostsTheChangeNotification) {
    DisplayRegistry::shared().startWatching();
    DisplayRegistry::shared().startWatching();
    CGDisplayConfigRef config = nullptr;
    auto& ws = os::machine().windowServer();
    ASSERT_EQ(ws.beginConfiguration(&config), 0);
    ASSERT_EQ(ws.configureOrigin(config, 5, -2560, 0), 0);
    ASSERT_EQ(ws.completeConfiguration(config, os::kConfigurePermanently), 0);
    auto trace = machine_.traceLines();
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "notify com.tarnwick.halvane.displaysDidChange"), 1);
}

// ---- Display arguments -----------------------------------------------------------

std::optional<DisplayID> resolve(const std::string& text) {
    auto d = cli::displayMatching(text);
    return d ? std::optional(d->id) : std::nullopt;
}

TEST_F(RegistryTest, DisplayArgumentsTryIDThenIndexThenName) {
    machine_.rig().rig().update([](Json& doc) {
        doc["displays"][2]["screen"] = {{"name", "100 Hz gamer"}};
        doc["displays"][0]["screen"] = {{"name", "Built-in -1 panel"}};
    });
    struct Case {
        std::string text;
        std::optional<DisplayID> expected;
    } cases[] = {
        {"1", 1}, {"5", 5}, {"0", 1}, {"2", 7}, {"+1", 1}, {"01", 1}, {"02", 7},
        {"100", 7},   // too long for an index: part of a name
        {"-1", 1},    // not an index: part of a name
        {"3", std::nullopt}, {"office", 5}, {"OFFICE MON", 5}, {"monitor", 5}, {"", std::nullopt},
        {"4294967296", std::nullopt}, {"Gone", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve(c.text), c.expected) << "'" << c.text << "'";
}

TEST_F(RegistryTest, RequireDisplayListsWhatIsAvailable) {
    DisplayNameStore::shared().setName("Office Monitor", "builtin");
    L10n::setTransientOverride(Language::english);
    for (auto [argument, shown] : {std::pair<std::optional<std::string>, std::string>{"nope", "nope"},
                                   {std::nullopt, "(not specified)"}}) {
        testing::internal::CaptureStdout();
        int status = 0;
        try {
            cli::requireDisplay(argument);
        } catch (const cli::ExitRequest& exit) {
            status = exit.status;
        }
        EXPECT_EQ(status, 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "No such display: " + shown + "\nAvailable: 1=Office Monitor, 5=Office Monitor, 7=Display 7\n");
    }
    // The user's name wins: "office" now finds the built-in panel listed first.
    EXPECT_EQ(resolve("office"), 1u);
}

TEST(LocalizedMatchTest, CaseInsensitiveInTheUserLocale) {
    using cli::localizedCaseInsensitiveContains;
    EXPECT_TRUE(localizedCaseInsensitiveContains("Office Monitor", "office", "en"));
    EXPECT_TRUE(localizedCaseInsensitiveContains("STRASSE 27", "straße", "de"));
    EXPECT_TRUE(localizedCaseInsensitiveContains("ÉCRAN Salon", "écran", "fr"));
    EXPECT_FALSE(localizedCaseInsensitiveContains("Ecran", "écran", "fr"));
    EXPECT_TRUE(localizedCaseInsensitiveContains("DİJİTAL", "dijital", "tr"));
    EXPECT_TRUE(localizedCaseInsensitiveContains("外接显示器", "显示", "zh-CN"));
    EXPECT_FALSE(localizedCaseInsensitiveContains("anything", "", "en"));
}

}  // namespace
}  // namespace halvane::display_registry_test
