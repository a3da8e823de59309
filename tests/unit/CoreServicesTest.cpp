// Language choice, the diagnostic log, the shared defaults suite and the
// private entry-point loader.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "core/services/Defaults.h"
#include "core/services/Dyn.h"
#include "core/services/L10n.h"
#include "core/services/Log.h"
#include "os/PropertyListFile.h"
#include "support/TestRig.h"

namespace halvane::core_services_test {
namespace {

using os::PropertyDictionary;
using os::PropertyValue;

class CoreServicesTest : public testing::Test {
protected:
    void SetUp() override { test::resetUserState(); }
    test::TestMachine machine_;
};

// ---- L10n -------------------------------------------------------------------

TEST_F(CoreServicesTest, LanguageResolutionFollowsTransientThenStoredThenSystem) {
    using L = Language;
    struct Case {
        std::optional<L> transient;
        std::optional<std::string_view> stored;
        std::vector<std::string> preferred;
        L expected;
    } cases[] = {
        {L::english, "zh", {"zh-Hans-CN"}, L::english},
        {L::chinese, "en", {"en-GB"}, L::chinese},
        {std::nullopt, "en", {"zh-Hans-CN"}, L::english},
        {L::system, "zh", {"en-US"}, L::chinese},
        {std::nullopt, "fr", {"zh-Hant-TW"}, L::chinese},
        {std::nullopt, std::nullopt, {"ja-JP", "zh-CN"}, L::english},
        {std::nullopt, "system", {"zh"}, L::chinese},
        {std::nullopt, std::nullopt, {}, L::english},
        {std::nullopt, "ZH", {"en"}, L::english},
    };
    for (const auto& c : cases)
        EXPECT_EQ(L10n::resolve(c.transient, c.stored, c.preferred), c.expected)
            << (c.stored ? *c.stored : "(none)") << " " << (c.preferred.empty() ? "" : c.preferred[0]);
}

TEST_F(CoreServicesTest, OverrideIsStoredAsItsRawValueAndRecomputesTheLanguage) {
    EXPECT_EQ(L10n::override(), Language::system);
    L10n::setOverride(Language::chinese);
    EXPECT_EQ(Defaults::shared().string("languageOverride"), "zh");
    EXPECT_TRUE(L10n::isChinese());
    EXPECT_EQ(L10n::t("中", "en"), "中");
    L10n::setTransientOverride(Language::english);
    EXPECT_EQ(L10n::t("中", "en"), "en");
    L10n::setOverride(Language::system);
    EXPECT_EQ(Defaults::shared().string("languageOverride"), "system");
    Defaults::shared().set("languageOverride", std::string("klingon"));
    EXPECT_EQ(L10n::override(), Language::system);
}

TEST_F(CoreServicesTest, LanguageDisplayNames) {
    L10n::setTransientOverride(Language::chinese);
    EXPECT_EQ(L10n::displayName(Language::system), "跟随系统");
    EXPECT_EQ(L10n::displayName(Language::english), "English");
    L10n::setTransientOverride(Language::english);
    EXPECT_EQ(L10n::displayName(Language::system), "System");
    EXPECT_EQ(L10n::displayName(Language::chinese), "中文");
    EXPECT_EQ(L10n::languageFromRawValue("xx"), std::nullopt);
}

TEST(PreferredLanguagesTest, ComeFromTheLocaleEnvironment) {
    struct Case {
        const char *language, *lcAll, *lcMessages, *lang;
        std::vector<std::string> expected;
    } cases[] = {
        {nullptr, nullptr, nullptr, "zh_CN.UTF-8", {"zh-CN"}},
        {"fr_FR:en", nullptr, nullptr, "de_DE.UTF-8", {"fr-FR", "en", "de-DE"}},
        {nullptr, "ja_JP.UTF-8", "de_DE", "zh_CN", {"ja-JP"}},
        {nullptr, nullptr, "en_GB.UTF-8@euro", "zh_CN", {"en-GB"}},
        {nullptr, nullptr, nullptr, "C.UTF-8", {}},
        {nullptr, "POSIX", nullptr, nullptr, {}},
        {nullptr, nullptr, nullptr, nullptr, {}},
    };
    auto set = [](const char* name, const char* value) {
        if (value != nullptr) ::setenv(name, value, 1);
        else ::unsetenv(name);
    };
    for (const auto& c : cases) {
        set("LANGUAGE", c.language);
        set("LC_ALL", c.lcAll);
        set("LC_MESSAGES", c.lcMessages);
        set("LANG", c.lang);
        EXPECT_EQ(os::preferredLanguagesFromEnvironment(), c.expected) << (c.lang ? c.lang : "");
    }
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(name);
}

// ---- Log --------------------------------------------------------------------

std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(CoreServicesTest, LogLinesCarryTimeTagAndMessage) {
    using namespace std::chrono;
    auto time = sys_days(year(2026) / 3 / 14) + hours(9) + minutes(26) + seconds(53) + milliseconds(589);
    EXPECT_EQ(Log::formatLine(time, Log::Level::info, "rotation probe display=2 angle=90 kr=0x00000000"),
              "03-14 09:26:53.589 INFO  rotation probe display=2 angle=90 kr=0x00000000\n");
    EXPECT_EQ(Log::formatLine(time + milliseconds(7), Log::Level::error, "x"), "03-14 09:26:53.596 ERROR x\n");
    EXPECT_EQ(Log::formatLine(time, Log::Level::debug, "a\nb"), "03-14 09:26:53.589 DEBUG a\nb\n");
}

TEST_F(CoreServicesTest, LogGoesToFileUnifiedLogAndEcho) {
    EXPECT_EQ(Log::fileURL(), test::testHome() / "Library/Logs/Halvane/halvane.log");
    testing::internal::CaptureStderr();
    Log::info("quiet");
    Log::setEchoToStderr(true);
    Log::error("broke");
    Log::debug("two\nlines");
    Log::setEchoToStderr(false);
    // A message is one line wherever it goes: its controls are escaped.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "!! broke\n\u00b7 two\\nlines\n");
    auto text = readAll(Log::fileURL());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    EXPECT_NE(text.find(" INFO  quiet\n"), std::string::npos);
    EXPECT_NE(text.find(" ERROR broke\n"), std::string::npos);
    EXPECT_NE(text.find(" DEBUG two\\nlines\n"), std::string::npos);
    EXPECT_EQ(machine_.logEntries(), (std::vector<std::string>{"INFO quiet", "ERROR broke", "DEBUG two\\nlines"}));
}

TEST_F(CoreServicesTest, LogFileIsRestartedOnlyWhenLargerThanHalfAMebibyte) {
    auto file = test::testHome() / "size-rule.log";
    for (auto size : {Log::kMaxFileSize, Log::kMaxFileSize + 1}) {
        std::ofstream(file, std::ios::trunc) << std::string(size, 'x');
        Log::appendLine(file, "new\n");
        auto text = readAll(file);
        if (size == Log::kMaxFileSize) EXPECT_EQ(text.size(), size + 4);
        else EXPECT_EQ(text, "new\n");
    }
}

// ---- Defaults ---------------------------------------------------------------

TEST_F(CoreServicesTest, SuiteKeepsEveryValueType) {
    os::PropertyListDefaults store(test::testHome() / "Library/Preferences/types.plist");
    DefaultsSuite suite(store);
    PropertyDictionary nested{{"name", "Office"}, {"count", -3}};
    std::vector<std::pair<std::string, PropertyValue>> values = {
        {"string", "héllo ✓"},
        {"true", true},
        {"false", false},
        {"integer", std::int64_t{-1234567890123}},
        {"real", 0.125},
        {"data", os::Bytes{0x00, 0xFF, 0x10}},
        {"date", os::PropertyDate{800000000}},  // XML dates keep whole seconds
        {"array", os::PropertyArray{1, "two", 3.5}},
        {"dictionary", nested},
    };
    for (const auto& [key, value] : values) ASSERT_TRUE(suite.set(key, value)) << key;
    for (const auto& [key, value] : values) EXPECT_EQ(suite.object(key), value) << key;
    EXPECT_TRUE(suite.remove("string"));
    EXPECT_EQ(suite.object("string"), std::nullopt);
    EXPECT_EQ(suite.snapshot().size(), values.size() - 1);
    // A standard XML property list.
    auto text = readAll(store.file());
    EXPECT_TRUE(text.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist")) << text;
}

TEST_F(CoreServicesTest, SuiteLivesInTheSharedPreferencesFile) {
    EXPECT_TRUE(Defaults::shared().set("rememberPerDisplay", true));
    // Another reader of the same file sees the change at once: nothing is cached.
    os::PropertyListDefaults file(test::testHome() / "Library/Preferences/com.tarnwick.halvane.settings.plist");
    DefaultsSuite other(file);
    EXPECT_EQ(other.boolean("rememberPerDisplay"), true);
    other.set("rememberPerDisplay", false);
    EXPECT_EQ(Defaults::shared().boolean("rememberPerDisplay"), false);
}

TEST_F(CoreServicesTest, UnreadableSuiteReadsAsEmptyAndIsKeptAsideOnWrite) {
    os::PropertyListDefaults store(test::testHome() / "Library/Preferences/broken.plist");
    DefaultsSuite suite(store);
    for (const std::string garbage : {"<?xml version=\"1.0\"?><plist><dict><key>a</key>", "not a plist", "\x00\x01"}) {
        std::ofstream(store.file(), std::ios::binary | std::ios::trunc) << garbage;
        EXPECT_TRUE(suite.snapshot().empty());
        EXPECT_EQ(suite.string("a"), std::nullopt);
        ASSERT_TRUE(suite.set("a", "b"));
        EXPECT_EQ(suite.string("a"), "b");
        bool kept = false;
        EXPECT_TRUE(machine_.logEntries().back().starts_with("ERROR the defaults suite at ")) << garbage;
        for (const auto& entry : std::filesystem::directory_iterator(store.file().parent_path()))
            if (entry.path().filename().string().starts_with("broken.plist.unreadable-") &&
                readAll(entry.path()) == garbage) {
                kept = true;
                std::filesystem::remove(entry.path());
            }
        EXPECT_TRUE(kept) << garbage;
    }
}

TEST_F(CoreServicesTest, WithoutTheSharedSuiteChangesAreRefused) {
    // A preferences "folder" that is a file: no suite can be opened there.
    auto preferences = test::testHome() / "Library/Preferences";
    auto aside = test::testHome() / "Library/Preferences.aside";
    std::filesystem::create_directories(preferences);
    std::filesystem::rename(preferences, aside);
    std::ofstream(preferences) << "not a folder";
    {
        test::TestMachine machine;
        EXPECT_FALSE(Defaults::shared().set("languageOverride", "zh"));
        EXPECT_EQ(Defaults::shared().string("languageOverride"), std::nullopt);
        EXPECT_FALSE(Defaults::shared().update([](PropertyDictionary& suite) { suite.erase("languageOverride"); }));
        const std::string why = "the shared defaults suite cannot be opened: its folder cannot be made or written";
        EXPECT_EQ(Defaults::lastProblem(), why);
        EXPECT_EQ(machine.logEntries(), (std::vector<std::string>{"ERROR " + why, "ERROR " + why}));
    }
    EXPECT_EQ(readAll(preferences), "not a folder");
    std::filesystem::remove(preferences);
    std::filesystem::rename(aside, preferences);
}

TEST_F(CoreServicesTest, ConcurrentWritersNeverLeaveATornSuite) {
    auto file = test::testHome() / "Library/Preferences/race.plist";
    constexpr int kWrites = 150;
    std::vector<pid_t> children;
    for (int writer = 0; writer < 2; ++writer) {
        pid_t pid = ::fork();
        if (pid == 0) {
            os::PropertyListDefaults store(file);
            DefaultsSuite suite(store);
            for (int i = 0; i < kWrites; ++i) {
                suite.set("writer" + std::to_string(writer), i);
                suite.set("shared", std::string(static_cast<std::size_t>(100 + i % 50), static_cast<char>('a' + writer)));
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    os::PropertyListDefaults readerStore(file);
    DefaultsSuite reader(readerStore);
    int reads = 0;
    for (bool running = true; running; ++reads) {
        running = false;
        for (pid_t pid : children) running |= ::waitpid(pid, nullptr, WNOHANG) == 0;
        if (std::filesystem::exists(file)) {
            auto decoded = os::decodePropertyList(readAll(file));
            ASSERT_TRUE(decoded.has_value()) << "torn read after " << reads << " reads";
        }
    }
    auto finalState = reader.snapshot();
    EXPECT_EQ(finalState.at("writer0"), PropertyValue(kWrites - 1));
    EXPECT_EQ(finalState.at("writer1"), PropertyValue(kWrites - 1));
}

// ---- Dyn --------------------------------------------------------------------

TEST_F(CoreServicesTest, DynLoadsFrameworksAndFindsServedEntryPoints) {
    EXPECT_TRUE(Dyn::load(os::kCoreDisplayPath));
    EXPECT_TRUE(Dyn::load(os::kCoreDisplayPath));
    EXPECT_TRUE(Dyn::has("CoreDisplay_DisplayCreateInfoDictionary"));
    EXPECT_NE(Dyn::symbol<CGSGetNumberOfDisplayModesFn>("CGSGetNumberOfDisplayModes"), nullptr);
    EXPECT_FALSE(Dyn::has("CGSNoSuchEntryPoint"));
    machine_.clearLog();
    EXPECT_FALSE(Dyn::load("/System/Library/PrivateFrameworks/Nothing.framework/Nothing"));
    ASSERT_EQ(machine_.logEntries().size(), 1u);
    EXPECT_TRUE(machine_.logEntries()[0].starts_with(
        "DEBUG dlopen failed for /System/Library/PrivateFrameworks/Nothing.framework/Nothing: "));
}

// Withholding needs a process of its own: a library once loaded stays loaded.
TEST(DynWithheldTest, WithheldEntryPointsAndLibrariesAreMissing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            test::TestMachine machine(R"({"system": {"withheldEntryPoints": ["SLSSetDisplayRotation"],
                                                     "withheldLibraries": ["DisplayServices"]}})");
            bool ok = Dyn::load(os::kSkyLightPath) && !Dyn::has("SLSSetDisplayRotation") &&
                      !Dyn::load(os::kDisplayServicesPath) && !Dyn::has("DisplayServicesGetBrightness") &&
                      Dyn::has("CGSGetNumberOfDisplayModes");
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// The rig's entry points come in when the core first resolves them, so a run
// pays only for those it uses; a withheld one never comes in at all.
TEST(DynWithheldTest, EntryPointLibrariesLoadWhenFirstResolved) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto loaded = [](const char* symbol) {
                auto file = std::string(HALVANE_SIM_LIBDIR) + "/" + symbol + ".so";
                return ::dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD) != nullptr;
            };
            test::TestMachine machine(R"({"system": {"withheldEntryPoints": ["CGSGetCurrentDisplayMode"]}})");
            bool ok = !loaded("CGSGetNumberOfDisplayModes") && !loaded("CGSGetCurrentDisplayMode") &&
                      Dyn::has("CGSGetNumberOfDisplayModes") && loaded("CGSGetNumberOfDisplayModes") &&
                      !Dyn::has("CGSGetCurrentDisplayMode") && !loaded("CGSGetCurrentDisplayMode") &&
                      !loaded("SLSSetDisplayRotation");
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace halvane::core_services_test
