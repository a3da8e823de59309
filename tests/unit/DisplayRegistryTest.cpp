// The display record, connection types, the registry, user-chosen names and
// display arguments.
#include <gtest/gtest.h>

#include <cmath>

#include "cli/Commands.h"
#include "cli/Entry.h"
#include "core/services/Defaults.h"
#include "core/displays/DisplayNameStore.h"
#include "core/displays/DisplayRegistry.h"
#include "core/services/L10n.h"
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

TEST_F(RegistryTest, UserNamesReplaceSystemNamesForEveryDisplayWithTheKey) {
    auto& store = DisplayNameStore::shared();
    store.setName(" Desk left ", "16-2-7");
    store.setName("Lid", "builtin");
    auto displays = DisplayRegistry::shared().onlineDisplays();
    EXPECT_EQ(displays[0].name, "Lid");
    // Two identical monitors share a key, and so a name.
    EXPECT_EQ(displays[1].name, " Desk left ");
    EXPECT_EQ(displays[2].name, " Desk left ");
    store.setName(" \t ", "16-2-7");
    store.setName(std::nullopt, "builtin");
    displays = DisplayRegistry::shared().onlineDisplays();
    EXPECT_EQ(displays[0].name, "Panel from CoreDisplay");
    EXPECT_EQ(displays[1].name, "Office Monitor");
    EXPECT_EQ(Defaults::shared().object("displayNameOverrides"), os::PropertyValue(os::PropertyDictionary{}));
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
