// The switched-off records as stored JSON and as `on` uses them: bounded
// parsing, dates beyond what the clock holds, and one bounded wait for records
// whose displays never come back.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/memory/DisplaySettingsStore.h"
#include "core/memory/StoredJson.h"
#include "core/power/OffDisplayStore.h"
#include "core/power/PowerEngine.h"
#include "core/services/Defaults.h"
#include "core/services/L10n.h"
#include "support/InProcess.h"
#include "support/TestRig.h"

namespace halvane::off_records_test {
namespace {

using namespace std::chrono_literals;
using sim::Json;

constexpr const char* kRig = R"({"displays": [
    {"id": 1, "builtin": true, "main": true, "screen": {"name": "Panel"}},
    {"id": 2, "vendor": 10, "model": 20, "serial": 1, "screen": {"name": "Office Left"}},
    {"id": 3, "vendor": 10, "model": 21, "serial": 2, "screen": {"name": "Office Right"}, "online": false}]})";

std::string recordText(const std::string& key, int id, const std::string& name, const std::string& date) {
    return R"({"key":")" + key + R"(","displayID":)" + std::to_string(id) + R"(,"name":")" + name +
           R"(","reason":"commandLine","slot":3,"keyWasShared":false,"date":)" + date + "}";
}

std::optional<std::string> storedText(const char* key) {
    auto value = Defaults::shared().object(key);
    auto* data = value ? value->get<os::Bytes>() : nullptr;
    return data != nullptr ? std::optional(std::string(data->begin(), data->end())) : std::nullopt;
}

void storeText(const char* key, const std::string& text) {
    Defaults::shared().set(key, os::Bytes(text.begin(), text.end()));
}

class OffRecordsTest : public testing::Test {
protected:
    OffRecordsTest() : machine_(kRig) {
        test::resetUserState();
        L10n::setTransientOverride(Language::english);
    }
    test::TestMachine machine_;
};

// ---- Bounded parsing ------------------------------------------------------------

TEST_F(OffRecordsTest, StoredJSONIsBoundedInDepthAndSize) {
    const auto nested = [](int depth) { return std::string(static_cast<std::size_t>(depth), '[') +
                                               std::string(static_cast<std::size_t>(depth), ']'); };
    struct Case {
        const char* what;
        std::string text;
        bool readable;
    } cases[] = {
        {"as deep as allowed", nested(StoredJson::kMaxDepth), true},
        {"one level deeper", nested(StoredJson::kMaxDepth + 1), false},
        {"fifteen million brackets", std::string(15'000'000, '['), false},
        {"brackets inside strings do not count", "[\"" + std::string(100, '[') + "\\\"" + std::string(100, '{') + "\"]", true},
        {"a string that ends before the brackets", "[\"\\\\\"," + nested(StoredJson::kMaxDepth) + "]", false},
        {"as long as allowed", "\"" + std::string(StoredJson::kMaxBytes - 2, 'a') + "\"", true},
        {"one byte longer", "\"" + std::string(StoredJson::kMaxBytes - 1, 'a') + "\"", false},
        {"not JSON", "[1,", false},
    };
    for (const auto& c : cases) EXPECT_EQ(!StoredJson::parse(c.text).is_discarded(), c.readable) << c.what;
}

TEST_F(OffRecordsTest, DeepOrHugeStoredValuesReadAsEmptyAndAreLeftAsTheyAre) {
    // Readable values but for an unknown member that is too deep, or padding
    // that makes them too long.
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    const std::string padding(StoredJson::kMaxBytes, ' ');
    auto record = recordText("10-21-2", 3, "Office Right", "1");
    auto preferences = std::string(R"({"10-20-1":{"updatedAt":1,"brightness":0.5)");
    struct Case {
        const char* what;
        const char* key;
        std::string text;
    } cases[] = {
        {"a deep switched-off record", OffDisplayStore::defaultsKey,
         "[" + record.substr(0, record.size() - 1) + R"(,"extra":)" + deep + "}]"},
        {"a long switched-off list", OffDisplayStore::defaultsKey, "[" + record + "]" + padding},
        {"deep preferences", DisplaySettingsStore::kPreferencesKey, preferences + R"(,"extra":)" + deep + "}}"},
        {"long preferences", DisplaySettingsStore::kPreferencesKey, preferences + "}}" + padding},
    };
    for (const auto& c : cases) {
        test::resetUserState();
        storeText(c.key, c.text);
        if (c.key == std::string(OffDisplayStore::defaultsKey)) {
            EXPECT_FALSE(OffDisplayStore::decode(c.text)) << c.what;
            EXPECT_TRUE(OffDisplayStore::shared().records().empty()) << c.what;
            EXPECT_TRUE(OffDisplayStore::shared().reconcile({}).empty()) << c.what;
        } else {
            EXPECT_FALSE(DisplaySettingsStore::decode(c.text)) << c.what;
            EXPECT_EQ(DisplaySettingsStore::shared().preferences("10-20-1"), std::nullopt) << c.what;
        }
        EXPECT_EQ(storedText(c.key), c.text) << c.what;
    }
}

// ---- Dates beyond the clock --------------------------------------------------------

TEST_F(OffRecordsTest, DatesBeyondTheClockAreReadSafelyAndWrittenBackAsTheyWere) {
    for (const char* date : {"1e10", "-1e10", "1e300", "-1e300", "9.3e9", "795000000.5"}) {
        auto text = "[" + recordText("10-21-2", 3, "Office Right", date) + "]";
        auto records = OffDisplayStore::decode(text);
        ASSERT_TRUE(records) << date;
        ASSERT_EQ(records->size(), 1u);
        // Re-encoding gives the stored number back, whatever the clock could hold
        // (a date within its range, to the clock's nanoseconds).
        auto again = Json::parse(OffDisplayStore::encode(*records));
        auto expected = std::stod(date);
        EXPECT_NEAR(again[0]["date"].get<double>(), expected, std::abs(expected) * 1e-12) << date;
    }
}

TEST_F(OffRecordsTest, AWriteLeavesTheDatesOfOtherRecordsAlone) {
    storeText(OffDisplayStore::defaultsKey, "[" + recordText("77-1-1", 7, "Gone", "1e10") + "," +
                                                recordText("10-21-2", 3, "Office Right", "-2e10") + "]");
    OffDisplayStore::shared().add({"10-20-1", 2, "Office Left", OffRecord::Reason::commandLine, 3, false,
                                   machine_.clock().now()});
    auto stored = Json::parse(*storedText(OffDisplayStore::defaultsKey));
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0]["date"].get<double>(), 1e10);
    EXPECT_EQ(stored[1]["date"].get<double>(), -2e10);

    // `on` brings display 3 back and keeps the other record exactly.
    // (Display 2 is online, so its record goes in reconciling.)
    auto outcome = test::runInProcess({"on", "Office Right"});
    EXPECT_EQ(outcome.status, 0);
    stored = Json::parse(*storedText(OffDisplayStore::defaultsKey));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["name"], "Gone");
    EXPECT_EQ(stored[0]["date"].get<double>(), 1e10);
}

// ---- One bounded wait -------------------------------------------------------------

TEST_F(OffRecordsTest, RecordsThatPointAtNothingShareOneWait) {
    std::string text = "[";
    for (int id : {5, 6, 7}) text += (id > 5 ? "," : "") + recordText("9-9-" + std::to_string(id), id, "Ghost " + std::to_string(id), "1");
    storeText(OffDisplayStore::defaultsKey, text + "]");
    auto outcome = test::runInProcess({"on"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.lines, (std::vector<std::string>{"Turned 0 of 3 display(s) back on"}));
    // The records kept are named in the diagnostic log, not on the terminal.
    const auto& log = machine_.logEntries();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
        return line.starts_with("INFO on: did not come back, records kept: Ghost 5");
    })) << ::testing::PrintToString(log);
    // Three seconds in all, not three for each.
    EXPECT_LE(machine_.virtualClock().slept(), 3250ms);
    EXPECT_GE(machine_.virtualClock().slept(), 3s);
    EXPECT_EQ(OffDisplayStore::shared().records().size(), 3u);
}

TEST_F(OffRecordsTest, TheSharedWaitReportsEachRecordInOrder) {
    auto ghost = [](DisplayID id) {
        return OffRecord{"9-9-" + std::to_string(id), id, "Ghost", OffRecord::Reason::commandLine, 3, false, {}};
    };
    OffRecord right{"10-21-2", 3, "Office Right", OffRecord::Reason::commandLine, 3, false, {}};
    auto report = PowerEngine::turnBackOn(std::vector<OffRecord>{ghost(5), right, ghost(6)}, 3);
    EXPECT_EQ(report.back, std::vector<OffRecord>{right});
    EXPECT_EQ(report.notBack, (std::vector<OffRecord>{ghost(5), ghost(6)}));
    EXPECT_TRUE(report.notTried.empty());
    EXPECT_LE(machine_.virtualClock().slept(), 3250ms);

    // When every record comes back there is no wait at all.
    machine_.rig().rig().update([](Json& doc) { doc["displays"][2]["online"] = false; });
    auto before = machine_.virtualClock().slept();
    report = PowerEngine::turnBackOn(std::vector<OffRecord>{right}, 3);
    EXPECT_EQ(report.back.size(), 1u);
    EXPECT_EQ(machine_.virtualClock().slept(), before);
}

}  // namespace
}  // namespace halvane::off_records_test
