/*
 * Switches displays off and on and rearranges them through the window server. A soft disconnect
 * goes through a configure-enabled function looked up by name at run time, and each change runs in
 * its own begin, configure and complete transaction. A disable first takes a file lock beside the
 * defaults suite and is refused when no lit, non-mirrored display would remain. DDC power writes
 * keep a process-wide set of darkened persistent keys that these refusal checks read. Turning a
 * display back on attaches it, then polls the online displays until its record reappears or a
 * deadline on the uptime clock passes.
 */
#include "core/power/PowerEngine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "core/ddc/DDCRegistry.h"
#include "core/displays/DisplayRegistry.h"
#include "core/services/Defaults.h"
#include "core/services/Dyn.h"
#include "core/services/L10n.h"
#include "core/services/Log.h"
#include "core/services/RawValue.h"
#include "os/Files.h"
#include "os/Machine.h"
#include "os/PropertyListFile.h"
#include "os/Text.h"

namespace halvane {
namespace {

// Reported for failures that carry no window-server code of their own: a begin that gave no
// configuration, a begin error, or a lock that could not be taken.
constexpr CGError kNoConfiguration = 1000;
// How often the online displays are polled while waiting for a display to return.
constexpr std::chrono::milliseconds kPollInterval{250};
constexpr const char* kPowerManagementTool = "/usr/bin/pmset";

// Null where the symbol cannot be found; every caller tests for that before calling.
CGSConfigureDisplayEnabledFn* configureEnabled() {
    return Dyn::symbol<CGSConfigureDisplayEnabledFn>("CGSConfigureDisplayEnabled");
}

std::string noLitDisplayMessage(const std::string& name) {
    return name + L10n::t(" 的背光是用 DDC 关掉的，熄掉这块屏就没有亮着的屏了。先动一下鼠标或按一个键唤醒它，再试一次。",
                          "'s backlight was cut over DDC, so turning this display off would leave nothing lit. "
                          "Wake it with the mouse or a key, then try again.");
}

// One transaction that enables or disables one display ID; the two codes the
// window server returned (the commit's only when the enable was staged).
struct EnableCodes {
    // Zero means success, and a step that was never reached keeps its zero.
    CGError begin = 0, enable = 0, commit = 0;
};

// A begin that reports success but yields no configuration is recorded as kNoConfiguration, so
// callers can test `begin` alone. A failed configure step cancels the transaction so nothing
// partial is committed, and the commit runs only after a successful configure.
EnableCodes enableInOneTransaction(CGSConfigureDisplayEnabledFn* configure, DisplayID id, bool enable) {
    auto& windowServer = os::machine().windowServer();
    EnableCodes codes;
    CGDisplayConfigRef config = nullptr;
    codes.begin = windowServer.beginConfiguration(&config);
    if (codes.begin != 0 || config == nullptr) {
        if (codes.begin == 0) codes.begin = kNoConfiguration;
        return codes;
    }
    codes.enable = configure(config, id, enable);
    if (codes.enable != 0) {
        windowServer.cancelConfiguration(config);
        return codes;
    }
    codes.commit = windowServer.completeConfiguration(config, os::kConfigurePermanently);
    return codes;
}

// A point coordinate as the window server's 32-bit integer; absent when it has none.
std::optional<std::int32_t> coordinate(double value) {
    // Truncates toward zero: 3.9 becomes 3 and -0.7 becomes 0. NaN, infinity and anything outside
    // the int32 range give absent.
    auto whole = std::trunc(value);
    if (!std::isfinite(whole) || whole < std::numeric_limits<std::int32_t>::min() ||
        whole > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(whole);
}

// Whether the record's display is among the online ones: by display ID, or by
// key when the key was not shared.
bool isBack(const OffRecord& record, const std::vector<DisplayInfo>& online) {
    // A shared key is ignored because it may belong to a different display that is online.
    return std::any_of(online.begin(), online.end(), [&](const DisplayInfo& d) {
        return d.id == record.displayID || (!record.keyWasShared && d.persistentKey() == record.key);
    });
}

// A non-finite, zero or negative timeout becomes zero. The timeout is capped at 1e9 seconds, which
// is 1e18 ns and stays below the int64 nanosecond limit of about 9.2e18.
std::chrono::nanoseconds deadlineAfter(double timeoutSeconds) {
    auto timeout = std::isfinite(timeoutSeconds) && timeoutSeconds > 0 ? timeoutSeconds : 0.0;
    return os::machine().clock().uptime() +
           std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(std::min(timeout, 1e9)));
}

void logSoft(bool attach, const std::string& name, const DisconnectResult& result) {
    Log::info(std::string("soft ") + (attach ? "connect" : "disconnect") + " " + name +
              " → " + result.caseName());
}

}  // namespace

// Matches the raw value against each mode's underlying number.
std::optional<PowerMode> PowerModes::fromRawValue(std::uint16_t raw) {
    return caseWithRawValue(all, raw, [](PowerMode m) { return static_cast<std::uint16_t>(m); });
}

// Every method other than ddc maps to "softDisconnect".
std::string SleepMethods::rawValue(SleepMethod method) {
    return method == SleepMethod::ddc ? "ddc" : "softDisconnect";
}

std::optional<SleepMethod> SleepMethods::fromRawValue(std::string_view raw) {
    return caseWithRawValue(all, raw, [](SleepMethod m) { return rawValue(m); });
}

std::string DisconnectResult::message() const {
    switch (kind) {
        case Case::ok: return L10n::t("已断开", "Disconnected");
        case Case::refusedLastDisplay:
            return L10n::t("这是唯一在用的屏幕，断开后就没有可用画面了",
                           "This is the only display in use — disconnecting it would leave no picture");
        case Case::unsupported: return L10n::t("这台机器不支持软断开", "This Mac does not support soft disconnect");
        case Case::failed:
            return L10n::t("断开失败 (CGError ", "Disconnect failed (CGError ") + std::to_string(code) + ")";
        case Case::refusedNoLitDisplay: return noLitDisplayMessage(darkName);
    }
    return "";
}

std::string DisconnectResult::caseName() const {
    switch (kind) {
        case Case::ok: return "ok";
        case Case::refusedLastDisplay: return "refusedLastDisplay";
        case Case::unsupported: return "unsupported";
        case Case::failed: return "failed(" + std::to_string(code) + ")";
        case Case::refusedNoLitDisplay: return "refusedNoLitDisplay(" + darkName + ")";
    }
    return "";
}

std::string SleepOutcome::message() const {
    switch (kind) {
        case Case::slept:
            return method == SleepMethod::softDisconnect ? L10n::t("已关闭这块屏", "Display turned off")
                                                         : L10n::t("已关闭显示器电源", "Monitor powered off");
        case Case::refusedNoLitDisplay: return noLitDisplayMessage(darkName);
        case Case::refusedLastDisplay:
            return L10n::t("这是唯一在用的屏幕，关掉就没有画面了",
                           "This is the only display in use — turning it off would leave no picture");
        case Case::failed: return L10n::t("关闭失败", "Could not turn the display off");
    }
    return "";
}

namespace PowerEngine {

// Allocated once and never freed, so it outlives static teardown. It holds the persistent keys of
// displays whose backlight a DDC power write turned off.
std::set<std::string>& darkenedByDDC() {
    static auto* keys = new std::set<std::string>;
    return *keys;
}

std::map<std::string, SleepMethod>& sleepStates() {
    static auto* states = new std::map<std::string, SleepMethod>;
    return *states;
}

bool supportsSoftDisconnect() { return configureEnabled() != nullptr; }

// With no service or a failed write the set is left untouched. After a successful write, `on`
// removes the key and any other mode adds it.
bool setDDCPower(PowerMode mode, const DisplayInfo& display) {
    auto service = DDCRegistry::shared().service(display);
    if (!service) return false;
    if (!service->write(VCP::powerMode, static_cast<std::uint16_t>(mode))) return false;
    if (mode == PowerMode::on) darkenedByDDC().erase(display.persistentKey());
    else darkenedByDDC().insert(display.persistentKey());
    return true;
}

// Mirrors are skipped, and the first non-mirror that is lit returns `lit` at once. Otherwise the
// first dark display is named: [mirror, dark "A", dark "B"] gives onlyDark "A". An empty list, or
// one holding only mirrors, gives `none`.
Remaining assessRemaining(const std::vector<RemainingDisplay>& displays) {
    const RemainingDisplay* first = nullptr;
    for (const auto& d : displays) {
        if (d.isMirror) continue;
        if (!d.isDark) return {Remaining::Case::lit, {}};
        if (first == nullptr) first = &d;
    }
    if (first == nullptr) return {Remaining::Case::none, {}};
    return {Remaining::Case::onlyDark, first->name};
}

// A begin failure is reported as kNoConfiguration whatever code it carried; configure and commit
// failures keep their own codes.
DisconnectResult setEnabled(bool enable, DisplayID id) {
    auto* configure = configureEnabled();
    if (configure == nullptr) return DisconnectResult::unsupported();
    auto codes = enableInOneTransaction(configure, id, enable);
    if (codes.begin != 0) return DisconnectResult::failed(kNoConfiguration);
    if (codes.enable != 0) return DisconnectResult::failed(codes.enable);
    if (codes.commit != 0) return DisconnectResult::failed(codes.commit);
    return DisconnectResult::ok();
}

// The lock file sits beside the suite's preferences file and is named after the suite with
// ".power" appended. It is absent when the suite file's path cannot be found.
std::optional<std::filesystem::path> displayPowerLockFile() {
    auto suite = os::preferencesFile(os::machine().system().preferencesFolder(), Defaults::kSuiteName);
    if (!suite) return std::nullopt;
    return suite->parent_path() / (std::string(Defaults::kSuiteName) + ".power");
}

// Only a disable takes the lock and checks the remaining displays, and the lock is held through
// the transaction until return. An enable goes straight to the window server.
DisconnectResult setEnabled(bool enable, const DisplayInfo& display) {
    std::unique_ptr<os::FileLock> guard;
    if (!enable) {
        auto lockFile = displayPowerLockFile();
        if (lockFile) guard = std::make_unique<os::FileLock>(*lockFile);
        if (!guard || !guard->held()) {
            Log::error("soft disconnect " + display.name + ": could not take the display-power lock" +
                       (lockFile ? " " + lockFile->string() + ".lock" : std::string()) + "; nothing was switched off");
            return DisconnectResult::failed(kNoConfiguration);
        }
        // Read under the lock: another run may have switched a display off meanwhile.
        std::vector<RemainingDisplay> others;
        // The display being turned off is excluded. A display counts as a mirror when its
        // mirrorSource is nonzero, and as dark when its key is in the DDC set.
        for (const auto& d : DisplayRegistry::shared().onlineDisplays())
            if (d.id != display.id)
                others.push_back({d.mirrorSource != 0, darkenedByDDC().contains(d.persistentKey()), d.name});
        auto remaining = assessRemaining(others);
        if (remaining.kind == Remaining::Case::none) return DisconnectResult::refusedLastDisplay();
        if (remaining.kind == Remaining::Case::onlyDark) {
            // The user is told to wake the dark screen; the next attempt is not refused again.
            darkenedByDDC().clear();
            return DisconnectResult::refusedNoLitDisplay(remaining.name);
        }
    }
    auto result = setEnabled(enable, display.id);
    logSoft(enable, display.name, result);
    return result;
}

// Both `unsupported` and `failed` become `failed`. The method is always softDisconnect because
// this path never uses DDC.
SleepOutcome sleepDisplay(const DisplayInfo& display) {
    auto result = setEnabled(false, display);
    switch (result.kind) {
        case DisconnectResult::Case::ok: return {SleepOutcome::Case::slept, SleepMethod::softDisconnect, {}};
        case DisconnectResult::Case::refusedNoLitDisplay:
            return {SleepOutcome::Case::refusedNoLitDisplay, SleepMethod::softDisconnect, result.darkName};
        case DisconnectResult::Case::refusedLastDisplay:
            return {SleepOutcome::Case::refusedLastDisplay, SleepMethod::softDisconnect, {}};
        case DisconnectResult::Case::failed:
        case DisconnectResult::Case::unsupported: break;
    }
    return {SleepOutcome::Case::failed, SleepMethod::softDisconnect, {}};
}

// A soft wake attaches the display directly, without taking the lock or checking the remaining
// displays.
bool wakeDisplay(const DisplayInfo& display, SleepMethod method) {
    if (method == SleepMethod::ddc) return setDDCPower(PowerMode::on, display);
    auto result = setEnabled(true, display.id);
    logSoft(true, display.name, result);
    return result.isOK();
}

bool turnBackOn(const OffRecord& record, double timeoutSeconds) {
    setEnabled(true, record.displayID);  // success is whether it shows up, not what the attach said
    return waitUntilOnline(record, timeoutSeconds);
}

// The check comes before the first sleep, so a display already online returns at once. Once the
// deadline has passed after a sleep, the function returns false without checking again; with a
// zero timeout that means one check and one 250 ms sleep.
bool waitUntilOnline(const OffRecord& record, double timeoutSeconds) {
    auto& clock = os::machine().clock();
    auto deadline = deadlineAfter(timeoutSeconds);
    while (true) {
        if (isBack(record, DisplayRegistry::shared().onlineDisplays())) return true;
        clock.sleep(kPollInterval);
        if (clock.uptime() >= deadline) return false;
    }
}

// The first record is always attached, and later ones only while the deadline has not passed.
// Polling then marks each attached record back or still waiting. The report keeps input order
// within back, notBack and notTried. With a zero timeout and three records, only the first is
// attached, a single poll runs, and the other two are reported as notTried.
TurnOnReport turnBackOn(const std::vector<OffRecord>& records, double timeoutSeconds) {
    auto& clock = os::machine().clock();
    auto deadline = deadlineAfter(timeoutSeconds);
    enum class State { waiting, back, notTried };
    std::vector<State> states(records.size(), State::notTried);
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i > 0 && clock.uptime() >= deadline) break;
        setEnabled(true, records[i].displayID);  // success is whether it shows up, not what the attach said
        states[i] = State::waiting;
    }
    while (true) {
        auto online = DisplayRegistry::shared().onlineDisplays();
        bool waiting = false;
        for (std::size_t i = 0; i < records.size(); ++i) {
            if (states[i] != State::waiting) continue;
            if (isBack(records[i], online)) states[i] = State::back;
            else waiting = true;
        }
        if (!waiting || clock.uptime() >= deadline) break;
        clock.sleep(kPollInterval);
    }
    TurnOnReport report;
    for (std::size_t i = 0; i < records.size(); ++i) {
        auto& list = states[i] == State::back ? report.back : states[i] == State::waiting ? report.notBack : report.notTried;
        list.push_back(records[i]);
    }
    for (const auto& record : report.notTried)
        Log::info("turning back on: out of time before " + record.id() + " could be tried");
    return report;
}

// Tries every ID from 1 to upTo that is not currently active and counts the transactions whose
// three codes were all zero. A failed active-list query is treated as empty, so every ID is tried.
// The 64-bit counter lets upTo equal the 32-bit maximum without the loop wrapping around.
std::uint32_t enableEveryInactive(std::uint32_t upTo) {
    auto* configure = configureEnabled();
    if (configure == nullptr) return 0;
    auto active = os::machine().windowServer().activeDisplayList(DisplayRegistry::kMaxDisplays)
                      .value_or(std::vector<os::DisplayID>{});
    std::uint32_t accepted = 0;
    for (std::uint64_t id = 1; id <= upTo; ++id) {
        auto display = static_cast<DisplayID>(id);
        if (std::find(active.begin(), active.end(), display) != active.end()) continue;
        auto codes = enableInOneTransaction(configure, display, true);
        if (codes.begin == 0 && codes.enable == 0 && codes.commit == 0) ++accepted;
    }
    return accepted;
}

// Only the main display is asked.
bool displaysAreAsleep() {
    auto& windowServer = os::machine().windowServer();
    return windowServer.isAsleep(windowServer.mainDisplayID()) != 0;
}

// The window server's own sleep is tried first, and its reason is returned when it did not sleep.
// When that path gives no answer, the power management tool is launched with "displaysleepnow" and
// absent is returned.
std::optional<std::string> sleepAllDisplays() {
    if (auto slept = os::machine().windowServer().sleepDisplays()) {
        Log::info(std::string("sleep through the display server: ") + (slept->asleep ? "ok" : slept->reason));
        if (slept->asleep) return std::nullopt;
        return slept->reason;
    }
    os::machine().workspace().launch(kPowerManagementTool, {"displaysleepnow"});
    return std::nullopt;
}

// Every online display is shifted by the chosen one's origin, so the chosen display lands at
// (0,0), the main display's place. For example, chosen at (1920,0) and another at (0,0) become
// (0,0) and (-1920,0). Any offset outside int32, or any failed origin, cancels the whole
// transaction.
bool setAsMain(const DisplayInfo& display) {
    auto displays = DisplayRegistry::shared().onlineDisplays();
    auto chosen = std::find_if(displays.begin(), displays.end(), [&](const DisplayInfo& d) { return d.id == display.id; });
    if (chosen == displays.end()) return false;
    auto x0 = chosen->bounds.x, y0 = chosen->bounds.y;
    auto& windowServer = os::machine().windowServer();
    CGDisplayConfigRef config = nullptr;
    if (windowServer.beginConfiguration(&config) != 0 || config == nullptr) return false;
    for (const auto& d : displays) {
        auto x = coordinate(d.bounds.x - x0), y = coordinate(d.bounds.y - y0);
        if (!x || !y || windowServer.configureOrigin(config, d.id, *x, *y) != 0) {
            windowServer.cancelConfiguration(config);
            return false;
        }
    }
    return windowServer.completeConfiguration(config, os::kConfigurePermanently) == 0;
}

bool setMirror(const DisplayInfo& display, std::optional<DisplayID> master) {
    auto& windowServer = os::machine().windowServer();
    CGDisplayConfigRef config = nullptr;
    if (windowServer.beginConfiguration(&config) != 0 || config == nullptr) return false;
    // With no master given, display ID 0 is passed.
    if (windowServer.configureMirror(config, display.id, master.value_or(0)) != 0) {
        windowServer.cancelConfiguration(config);
        return false;
    }
    return windowServer.completeConfiguration(config, os::kConfigurePermanently) == 0;
}

}  // namespace PowerEngine
}  // namespace halvane
