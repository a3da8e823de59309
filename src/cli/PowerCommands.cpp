// The power commands: power, off/disconnect, on/connect, main and sleep.
#include <algorithm>

#include "cli/Commands.h"
#include "cli/Entry.h"
#include "cli/JsonOutput.h"
#include "core/displays/DisplayRegistry.h"
#include "core/power/OffDisplayStore.h"
#include "core/power/PowerEngine.h"
#include "core/services/Defaults.h"
#include "core/services/L10n.h"
#include "core/services/Log.h"
#include "os/Machine.h"
#include "os/Text.h"

namespace halvane::cli {
namespace {

// One shared wait, passed to every turnBackOn call.
constexpr double kTurnBackOnTimeout = 3;
// The upper bound handed to enableEveryInactive when no record says which displays are off.
constexpr std::uint32_t kHighestInactiveID = 64;

// Only the exact lower-case words are taken; anything else, "On" included, is a usage error.
std::optional<PowerMode> powerModeNamed(const std::string& word) {
    if (word == "on") return PowerMode::on;
    if (word == "off") return PowerMode::off;
    if (word == "standby") return PowerMode::standby;
    return std::nullopt;
}

// What `on` does after a success: a value of older versions goes away.
void finishTurningOn() { Defaults::shared().remove("cliSleepStates"); }

const OffRecord* recordMatching(const std::vector<OffRecord>& records, const std::string& word) {
    // Names are compared in the locale of the first preferred language, or "en" when the system
    // lists none.
    auto languages = os::machine().system().preferredLanguages();
    auto locale = languages.empty() ? std::string("en") : languages.front();
    // The first record whose name contains the word in any case, or whose display ID is exactly
    // the word, wins. So "2" can match a name containing 2 before a record with ID 2 further on.
    auto match = std::find_if(records.begin(), records.end(), [&](const OffRecord& r) {
        return localizedCaseInsensitiveContains(r.name, word, locale) || std::to_string(r.displayID) == word;
    });
    // The pointer points into records, so it is only good while the caller's vector lives.
    return match != records.end() ? &*match : nullptr;
}

// The records for the log: each name with the record's identity (two
// displays may share a name), joined by ", ".
std::string namesOf(const std::vector<OffRecord>& records) {
    std::string names;
    // For two records named A and B this gives "A (…), B (…)", each bracket holding that record's
    // id().
    for (const auto& record : records) names += (names.empty() ? "" : ", ") + record.name + " (" + record.id() + ")";
    return names;
}

// The displays of the records, as the record knows them: ID, name, key.
json::Value recordList(const std::vector<OffRecord>& records) {
    auto list = json::Value::array();
    for (const auto& record : records)
        list.push_back({{"id", record.displayID}, {"name", record.name}, {"key", record.key}});
    return list;
}

std::string_view outcomeName(SleepOutcome::Case outcome) {
    switch (outcome) {
        case SleepOutcome::Case::slept: return "slept";
        case SleepOutcome::Case::refusedNoLitDisplay: return "refusedNoLitDisplay";
        case SleepOutcome::Case::refusedLastDisplay: return "refusedLastDisplay";
        case SleepOutcome::Case::failed: break;
    }
    // failed, and any value the switch does not name, falls through to "failed".
    return "failed";
}

void turnEverythingBackOn(const std::vector<OffRecord>& records) {
    // With no records nothing says which displays are off. Every inactive ID up to the bound is
    // asked to come back, and the returned count is reported as is.
    if (records.empty()) {
        auto count = PowerEngine::enableEveryInactive(kHighestInactiveID);
        if (jsonOutput()) {
            auto doc = json::document();
            doc["turnedOn"] = json::Value::array();
            doc["inactiveIDsAsked"] = count;
            json::emit(doc);
            // finishTurningOn runs even when nothing was asked, since an empty store is not a
            // failure.
            return finishTurningOn();
        }
        if (count < 1) print(L10n::t("没有被关闭的屏幕", "No display is switched off"));
        else
            print(L10n::t("没有记录可查，已尝试重新点亮 " + std::to_string(count) + " 个不在桌面上的显示器编号",
                          "Nothing on record — asked " + std::to_string(count) +
                              " inactive display ID(s) to come back"));
        finishTurningOn();
        return;
    }
    // One wait for all of them: records of displays that never come back cost
    // the timeout once, not once each.
    auto report = PowerEngine::turnBackOn(records, kTurnBackOnTimeout);
    // Only displays that came back lose their record; notBack and notTried stay stored for the
    // next on.
    for (const auto& record : report.back) OffDisplayStore::shared().remove(record);
    auto counts = std::to_string(report.back.size());
    auto total = std::to_string(records.size());
    if (jsonOutput()) {
        json::Value lists = {{"turnedOn", recordList(report.back)},
                             {"notBack", recordList(report.notBack)},
                             {"notTried", recordList(report.notTried)}};
        // Any shortfall, such as 2 of 3 back, is a failure that still carries all three lists, so
        // finishTurningOn is reached only when every record came back.
        if (report.back.size() < records.size())
            json::fail("not-back",
                       L10n::t("已重新点亮 " + counts + "/" + total + " 块屏",
                               "Turned " + counts + " of " + total + " display(s) back on"),
                       lists);
        auto doc = json::document();
        doc.update(lists);
        json::emit(doc);
        return finishTurningOn();
    }
    print(L10n::t("已重新点亮 " + counts + "/" + total + " 块屏",
                  "Turned " + counts + " of " + total + " display(s) back on"));
    // The one line says how many; the log says which records stay.
    if (!report.notBack.empty()) Log::info("on: did not come back, records kept: " + namesOf(report.notBack));
    if (!report.notTried.empty()) Log::info("on: out of time, not tried, records kept: " + namesOf(report.notTried));
    // The text form prints the count first and then exits with status 1 on a shortfall, so the old
    // value is removed only after a full success.
    if (report.back.size() < records.size()) exitWith(1);
    finishTurningOn();
}

}  // namespace

void powerCommand() {
    auto display = requireDisplay(displayArgument());
    const auto& args = arguments();
    // The mode is the word at index 2, reused verbatim as mode in the document.
    auto mode = args.size() >= 3 ? powerModeNamed(args[2]) : std::nullopt;
    if (!mode) fail("usage", L10n::t("用法: halvanectl power <屏> on|off|standby", "Usage: halvanectl power <disp> on|off|standby"));
    bool sent = PowerEngine::setDDCPower(*mode, display);
    if (jsonOutput()) {
        auto doc = json::document();
        doc["display"] = json::display(display);
        doc["mode"] = args[2];
        doc["changed"] = sent;
        return json::emit(doc);
    }
    if (sent) print(L10n::t("已发送 DDC 电源指令", "DDC power command sent"));
    else print(L10n::t("失败（需要外接屏且支持 DDC）", "Failed (needs an external display with DDC)"));
}

void offCommand() {
    auto display = requireDisplay(displayArgument());
    auto online = DisplayRegistry::shared().onlineDisplays();
    auto key = display.persistentKey();
    // Every online display with the same persistent key is counted, this one included, so more
    // than one means the key alone cannot tell them apart.
    auto sharing = std::count_if(online.begin(), online.end(), [&](const DisplayInfo& d) { return d.persistentKey() == key; });
    OffRecord record{key, display.id, display.name, OffRecord::Reason::commandLine,
                     static_cast<std::int64_t>(online.size()), sharing > 1, os::machine().clock().now()};
    // The record that lets `on` bring the display back is stored before the
    // display goes dark: a run that ends in between leaves a record of a
    // display that is still on (which the next `on` drops), never a dark
    // display without one. A record that cannot be stored leaves it on.
    if (!OffDisplayStore::shared().add(record)) failNotStored();
    auto outcome = PowerEngine::sleepDisplay(display);
    // When the display did not go dark, its record is taken back. A removal that fails is only
    // logged with the store's last problem, and the output still reports the sleep outcome.
    if (outcome.kind != SleepOutcome::Case::slept && !OffDisplayStore::shared().remove(record))
        Log::error("off: the record of " + display.name + ", which stayed on, could not be removed: " + Defaults::lastProblem());
    if (jsonOutput()) {
        auto doc = json::document();
        doc["display"] = json::display(display);
        doc["outcome"] = outcomeName(outcome.kind);
        doc["changed"] = outcome.kind == SleepOutcome::Case::slept;
        doc["message"] = outcome.message();
        return json::emit(doc);
    }
    print(outcome.message());
}

void onCommand() {
    // The stored records are first reconciled against the online displays, and both forms of on
    // work from that result.
    auto records = OffDisplayStore::shared().reconcile(DisplayRegistry::shared().onlineDisplays());
    const auto& args = arguments();
    // With no word after the command, every record is turned back on.
    if (args.size() < 2) return turnEverythingBackOn(records);

    const auto* record = recordMatching(records, args[1]);
    if (record == nullptr)
        fail("no-match", L10n::t("没有匹配的已关闭屏幕。`halvanectl on` 不带参数会点亮所有被关掉的屏。",
                     "No switched-off display matches. `halvanectl on` with no argument turns them all back on."));
    // A matched record is removed only when its display came back; otherwise it stays stored.
    if (PowerEngine::turnBackOn(*record, kTurnBackOnTimeout)) {
        OffDisplayStore::shared().remove(*record);
        auto name = record->name;
        if (jsonOutput()) {
            auto doc = json::document();
            doc["turnedOn"] = recordList({*record});
            json::emit(doc);
        } else {
            print(L10n::t("已重新点亮 " + name, "Turned " + name + " back on"));
        }
        finishTurningOn();
        return;
    }
    auto name = record->name;
    // A failure while the screens are asleep is told apart from one where the display simply did
    // not return.
    if (PowerEngine::displaysAreAsleep())
        fail("asleep", name + L10n::t(" 没有亮起来：屏幕在睡眠。唤醒后再试。",
                                    " did not come back: the screens are asleep. Wake them and try again."));
    fail("not-back", name + L10n::t(" 没有亮起来，记录保留。", " did not come back; its record is kept."));
}

void mainCommand() {
    auto display = requireDisplay(displayArgument());
    bool made = PowerEngine::setAsMain(display);
    if (jsonOutput()) {
        auto doc = json::document();
        doc["display"] = json::display(display);
        doc["changed"] = made;
        return json::emit(doc);
    }
    if (made)
        print(display.name + L10n::t(" 已设为主屏", " is now the main display"));
    else
        print(L10n::t("设置失败", "Failed"));
}

void sleepCommand() {
    // sleepAllDisplays gives a reason only when it could not sleep the displays; no reason means
    // success.
    if (auto reason = PowerEngine::sleepAllDisplays()) fail("unavailable", *reason);
    if (jsonOutput()) {
        auto doc = json::document();
        doc["changed"] = true;
        return json::emit(doc);
    }
    print(L10n::t("已让显示器休眠", "Displays put to sleep"));
}

}  // namespace halvane::cli
