// Nothing lost, nothing silent: `off` stopped or failed at every file step
// leaves the display on or its record stored; stored values and the suite
// are never written longer than their readers take, and a value that cannot
// be read is set aside instead of being written over.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>

#include <nlohmann/json.hpp>

#include "cli/Entry.h"
#include "core/memory/DisplaySettingsStore.h"
#include "core/memory/PresetStore.h"
#include "core/memory/StoredJson.h"
#include "core/power/OffDisplayStore.h"
#include "core/services/Defaults.h"
#include "core/services/L10n.h"
#include "os/Files.h"
#include "os/PropertyListFile.h"
#include "os/PropertyListScreen.h"
#include "support/InProcess.h"
#include "support/TestRig.h"

namespace halvane::stored_data_safety_test {
namespace {

using Json = nlohmann::json;

constexpr const char* kRig = R"({"displays": [
    {"id": 1, "builtin": true, "main": true, "screen": {"name": "Panel"}},
    {"id": 2, "vendor": 10, "model": 20, "serial": 1, "screen": {"name": "Office Left"}}]})";

constexpr int kFinished = 77;

std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class StoredDataSafetyTest : public testing::Test {
protected:
    StoredDataSafetyTest() {
        test::resetUserState();
        L10n::setTransientOverride(Language::english);
    }
    ~StoredDataSafetyTest() override { os::setFileSeam({}); }

    // Runs `words` in a child process whose file steps go through `seam`; the
    // child ends by _exit at once when the seam says so, as a killed process
    // would. Its exit status (kFinished when the command ran to its end).
    int runInChild(std::vector<std::string> words, std::function<bool(os::FileStep)> beforeStep) {
        pid_t pid = ::fork();
        if (pid == 0) {
            std::FILE* quiet = std::freopen("/dev/null", "w", stdout);
            (void)quiet;
            os::setFileSeam({{}, {}, [&](os::FileStep step, const std::filesystem::path&) { return beforeStep(step); }});
            cli::run(std::move(words));
            ::_exit(kFinished);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    bool displayOn(int id) {
        std::ifstream in(machine_.rig().rig().path());
        auto rig = Json::parse(in);
        for (const auto& d : rig["displays"])
            if (d["id"] == id) return d.value("online", true);
        return false;
    }
    bool recordStored(int id) {
        for (const auto& r : OffDisplayStore::shared().records())
            if (r.displayID == static_cast<DisplayID>(id)) return true;
        return false;
    }
    void turnBackOn() {
        auto rig = Json::parse(std::ifstream(machine_.rig().rig().path()));
        rig["displays"][1]["online"] = true;
        std::ofstream(machine_.rig().rig().path()) << rig.dump();
        OffDisplayStore::shared().removeAll();
    }
    test::TestMachine machine_{kRig};
};

TEST_F(StoredDataSafetyTest, OffStoppedAtAnyFileStepLeavesTheDisplayOnOrItsRecordStored) {
    int steps = 0;
    for (int stopAt = 1; stopAt < 20; ++stopAt) {
        int reached = 0;
        int status = runInChild({"off", "2"}, [&](os::FileStep) {
            if (++reached == stopAt) ::_exit(0);
            return true;
        });
        if (status == kFinished) {
            steps = stopAt - 1;
            EXPECT_FALSE(displayOn(2));
            EXPECT_TRUE(recordStored(2));
            break;
        }
        EXPECT_TRUE(displayOn(2) || recordStored(2)) << "stopped at step " << stopAt;
        // The record comes before the switch: a dark display always has one.
        if (!displayOn(2)) {
            EXPECT_TRUE(recordStored(2)) << "stopped at step " << stopAt;
        }
        turnBackOn();
    }
    // The record's write and the switch's write, each of three steps.
    EXPECT_GE(steps, 6);
}

TEST_F(StoredDataSafetyTest, OffThatCannotStoreItsRecordLeavesTheDisplayOn) {
    for (int failAt = 1; failAt <= 6; ++failAt) {
        int reached = 0;
        os::setFileSeam({{}, {}, [&](os::FileStep, const std::filesystem::path&) { return ++reached != failAt; }});
        auto outcome = test::runInProcess({"off", "2"});
        os::setFileSeam({});
        bool recordFailed = failAt <= 3;  // the suite's write of the record comes first
        if (recordFailed) {
            EXPECT_EQ(outcome.status, 1) << failAt;
            ASSERT_FALSE(outcome.lines.empty());
            EXPECT_TRUE(outcome.lines[0].starts_with("Could not store the change: ")) << outcome.lines[0];
        } else {
            // The switch itself failed: reported as the power commands report it, and its record withdrawn.
            EXPECT_EQ(outcome.lines, std::vector<std::string>{"Could not turn the display off"}) << failAt;
        }
        EXPECT_TRUE(displayOn(2)) << failAt;
        EXPECT_FALSE(recordStored(2)) << failAt;
    }
}

TEST_F(StoredDataSafetyTest, FollowThatCannotBeStoredSaysSo) {
    os::setFileSeam({{}, {}, [](os::FileStep, const std::filesystem::path&) { return false; }});
    for (const char* mode : {"on", "off"}) {
        auto outcome = test::runInProcess({"follow", "2", mode});
        EXPECT_EQ(outcome.status, 1) << mode;
        ASSERT_EQ(outcome.lines.size(), 1u) << mode;
        EXPECT_TRUE(outcome.lines[0].starts_with("Could not store the change: ")) << outcome.lines[0];
    }
}

// ---- Limits ------------------------------------------------------------------------

std::optional<std::string> storedPresets() {
    auto value = Defaults::shared().object(PresetStore::kPresetsKey);
    auto* data = value ? value->get<os::Bytes>() : nullptr;
    return data != nullptr ? std::optional(std::string(data->begin(), data->end())) : std::nullopt;
}

TEST_F(StoredDataSafetyTest, APresetListIsNeverStoredLongerThanItsReaderTakes) {
    // The size one capture of "x" adds to a list: its text and a comma (the
    // second capture reads the engines as every later one will).
    PresetStore::shared().capture("x");
    ASSERT_TRUE(PresetStore::shared().capture("x"));
    const auto added = storedPresets()->size() - 2 + 1;
    auto filler = [](std::size_t nameLength) {
        return Preset{"0A1B2C3D-4E5F-4A6B-8C7D-0E1F2A3B4C5D", std::string(nameLength, 'a'), {}, {1}};
    };
    const auto bare = PresetStore::encode({filler(0)})->size();
    struct Case {
        const char* what;
        std::size_t afterCapture;
        bool stored;
    } cases[] = {
        {"at the limit", StoredJson::kMaxBytes, true},
        {"one byte over", StoredJson::kMaxBytes + 1, false},
    };
    for (const auto& c : cases) {
        auto before = *PresetStore::encode({filler(c.afterCapture - added - bare)});
        Defaults::shared().set(PresetStore::kPresetsKey, StoredJson::bytes(before));
        ASSERT_EQ(PresetStore::shared().presets().size(), 1u) << c.what;
        auto captured = PresetStore::shared().capture("x");
        EXPECT_EQ(captured.has_value(), c.stored) << c.what;
        if (c.stored) {
            EXPECT_EQ(storedPresets()->size(), StoredJson::kMaxBytes) << c.what;
            EXPECT_EQ(PresetStore::shared().presets().size(), 2u) << c.what;
        } else {
            EXPECT_EQ(storedPresets(), before) << c.what;  // nothing earlier is lost
            EXPECT_NE(Defaults::lastProblem().find("\"presets\" would take"), std::string::npos)
                << Defaults::lastProblem();
        }
    }
}

TEST_F(StoredDataSafetyTest, AHundredsOfPresetsOfASixteenDisplayDeskFit) {
    DisplaySnapshot snapshot{"7789-41234-123456789", "Monitor 16 (DisplayPort 3)", 0.7490196078431373, 0.75, 0.0,
                             0.5019607843137255, "cgs:1234", 0, "/usr/share/color/icc/colord/sRGB.icc", 3840.0, -1080.0};
    std::vector<Preset> presets;
    for (int i = 0; i < 500; ++i)
        presets.push_back({PresetStore::newIdentifier(), "Preset number " + std::to_string(i),
                           std::vector<DisplaySnapshot>(16, snapshot), {800000000.123456 + i}});
    auto text = *PresetStore::encode(presets);
    EXPECT_LT(text.size(), StoredJson::kMaxBytes);
    // And the suite holding them reads back.
    auto encoded = os::encodePropertyList(os::PropertyDictionary{{PresetStore::kPresetsKey, StoredJson::bytes(text)}});
    EXPECT_LT(encoded.size(), os::kMaxPropertyListBytes / 2);
}

TEST_F(StoredDataSafetyTest, ASuiteNearItsLimitRefusesAWriteThatWouldPassIt) {
    auto file = machine_.folder() / "near.plist";
    os::PropertyListDefaults store(file);
    // Another program's data, bringing the suite within a few hundred bytes of the limit.
    auto sizeWith = [](std::size_t bytes) {
        return os::encodePropertyList(os::PropertyDictionary{{"otherProgram", os::Bytes(bytes, 0x41)}}).size();
    };
    const std::size_t limit = os::kMaxPropertyListBytes;
    std::size_t guess = limit / 2;
    std::size_t bytes = static_cast<std::size_t>(static_cast<double>(guess) * static_cast<double>(limit - 600) /
                                                 static_cast<double>(sizeWith(guess)));
    while (sizeWith(bytes) > limit - 300) bytes -= 1024;
    ASSERT_GT(sizeWith(bytes), limit - 4000);
    ASSERT_TRUE(store.update([&](os::PropertyDictionary& d) { d.insert_or_assign("otherProgram", os::Bytes(bytes, 0x41)); }).saved);
    auto before = readAll(file);

    auto refused = store.update([](os::PropertyDictionary& d) { d.insert_or_assign("name", std::string(5000, 'n')); });
    EXPECT_FALSE(refused.saved);
    EXPECT_NE(refused.problem.find("can be read back with; nothing was stored"), std::string::npos) << refused.problem;
    EXPECT_EQ(readAll(file), before);

    EXPECT_TRUE(store.update([](os::PropertyDictionary& d) { d.insert_or_assign("name", std::string("n")); }).saved);
    EXPECT_EQ(store.snapshot().size(), 2u);
}

TEST_F(StoredDataSafetyTest, AnUnreadableValueIsSetAsideNotWrittenOver) {
    const std::string unreadable = "[{\"written by\":\"a newer version\"}]";
    struct Case {
        const char* key;
        std::function<bool()> write;
    } cases[] = {
        {PresetStore::kPresetsKey, [] { return PresetStore::shared().capture("Fresh").has_value(); }},
        {OffDisplayStore::defaultsKey,
         [] { return OffDisplayStore::shared().add({"10-20-1", 2, "Office Left", OffRecord::Reason::commandLine, 2, false, {}}); }},
        {DisplaySettingsStore::kPreferencesKey,
         [] { return DisplaySettingsStore::shared().writeAlways("10-20-1", [](DisplayPreferences& p) { p.brightness = 0.5; }); }},
    };
    for (const auto& c : cases) {
        test::resetUserState();
        Defaults::shared().set(c.key, StoredJson::bytes(unreadable));
        ASSERT_TRUE(c.write()) << c.key;
        std::optional<std::string> kept;
        for (const auto& [name, value] : Defaults::shared().snapshot())
            if (name.starts_with(std::string(c.key) + ".unreadable-"))
                if (auto* data = value.get<os::Bytes>()) kept = std::string(data->begin(), data->end());
        EXPECT_EQ(kept, unreadable) << c.key;
    }
}

}  // namespace
}  // namespace halvane::stored_data_safety_test
