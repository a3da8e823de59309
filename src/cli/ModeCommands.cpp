// The mode and rotation commands: modes, set-mode, rotate-probe and rotate.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <memory>
#include <thread>

#include "cli/Commands.h"
#include "cli/Entry.h"
#include "cli/JsonOutput.h"
#include "core/memory/DisplaySettingsStore.h"
#include "core/modes/ModeEngine.h"
#include "core/modes/RotationEngine.h"
#include "core/services/L10n.h"
#include "os/Machine.h"

namespace halvane::cli {
namespace {

using namespace std::chrono_literals;

constexpr auto kVerificationDelay = 1500ms;
// How long rotate waits for Enter before turning back.
constexpr auto kConfirmationWindow = 15s;
// Interval between checks of the confirmation flag.
constexpr auto kConfirmationPoll = 100ms;

std::string setModeUsage() {
    return L10n::t("用法: halvanectl set-mode <屏> <modeID>   (modeID 形如 cgs:3)",
                   "Usage: halvanectl set-mode <disp> <modeID>   (modeID looks like cgs:3)");
}

// The seconds after the first "--revert", when a number follows it.
std::optional<double> revertSeconds(const std::vector<std::string>& words) {
    // Only the first "--revert" counts. One with no word after it, or with a word that does not
    // parse, means no revert, so the mode is switched and kept.
    auto flag = std::find(words.begin(), words.end(), "--revert");
    if (flag == words.end() || flag + 1 == words.end()) return std::nullopt;
    double seconds = 0;
    if (!parseNumber(*(flag + 1), seconds)) return std::nullopt;
    return seconds;
}

// The remembered mode and rotation, kept while remembering is on.
void rememberMode(const DisplayInfo& display, const std::string& modeID) {
    // Only modeID is written; the record's other members keep their values.
    DisplaySettingsStore::shared().update(display.persistentKey(),
                                          [&](DisplayPreferences& record) { record.modeID = modeID; });
}
void rememberRotation(const DisplayInfo& display, Rotation rotation) {
    DisplaySettingsStore::shared().update(
        display.persistentKey(), [&](DisplayPreferences& record) { record.rotation = static_cast<std::int64_t>(rotation); });
}

}  // namespace

// The revert time counts from the switch, and 1.5 seconds of it go to the verification wait, so
// only the rest is slept: 10 seconds gives 8.5, that is 8500000 microseconds. NaN and anything
// under 1.5 give 0. The negated comparison also rejects infinity, so the cast only sees values up
// to kMaxRevertWaitMicroseconds.
std::optional<std::uint32_t> revertWaitMicroseconds(double seconds) {
    double rest = std::isnan(seconds) ? 0.0 : std::max(seconds - 1.5, 0.0);
    double micros = std::trunc(rest * 1e6);
    if (!(micros <= static_cast<double>(kMaxRevertWaitMicroseconds))) return std::nullopt;
    return static_cast<std::uint32_t>(micros);
}

// A leading plus is dropped, then the rest must be a whole decimal number equal to one of
// Rotations::all: "+90" passes, but "90.0", "45" and "+" do not.
std::optional<Rotation> angleArgument(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    int degrees = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), degrees);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    for (auto rotation : Rotations::all)
        if (static_cast<int>(rotation) == degrees) return rotation;
    return std::nullopt;
}

void modesCommand() {
    auto display = requireDisplay(displayArgument());
    const auto& words = arguments();
    bool all = std::find(words.begin(), words.end(), "--all") != words.end();
    // Without --all, the engine's curated list is asked for with 5 as its argument.
    auto modes = all ? ModeEngine::allModes(display.id) : ModeEngine::curatedModes(display.id, 5);
    if (jsonOutput()) {
        auto doc = json::document();
        doc["display"] = json::display(display);
        doc["all"] = all;
        doc["modes"] = json::Value::array();
        for (const auto& mode : modes) {
            auto record = json::mode(mode);
            // A mode is current when its id equals the display's current mode id; with no current
            // mode, none is marked.
            record["current"] = display.currentMode && display.currentMode->id == mode.id;
            doc["modes"].push_back(std::move(record));
        }
        return json::emit(doc);
    }
    auto count = std::to_string(modes.size());
    print(display.name + " — " +
          (all ? L10n::t(count + " 个模式（全部）", count + " modes (all)")
               : L10n::t(count + " 个模式（推荐）", count + " modes (recommended)")));
    for (const auto& mode : modes) {
        bool current = display.currentMode && display.currentMode->id == mode.id;
        auto line = std::string(" ") + (current ? "→" : " ") + " #" + mode.id + "  " + mode.describe();
        if (!mode.usableForDesktop) line += L10n::t("  [非桌面]", "  [not for desktop]");
        print(line);
    }
}

void setModeCommand() {
    auto display = requireDisplay(displayArgument());
    const auto& words = arguments();
    // words[2] is the mode ID. It is matched against every mode, not only the curated ones.
    if (words.size() < 3) fail("usage", setModeUsage());
    auto modes = ModeEngine::allModes(display.id);
    auto target = std::find_if(modes.begin(), modes.end(), [&](const DisplayMode& m) { return m.id == words[2]; });
    if (target == modes.end()) fail("usage", setModeUsage());
    auto revert = revertSeconds(words);
    std::optional<std::uint32_t> rest;
    // The revert time is checked before any change, so a refused value leaves the display as it
    // was.
    if (revert) {
        rest = revertWaitMicroseconds(*revert);
        if (!rest)
            fail("revert-too-long", L10n::t("--revert 等待太久：最多 4296 秒。什么都没有改变。",
                         "--revert waits too long: at most 4296 seconds. Nothing was changed."));
    }

    // The mode before the switch is read first. Without it no revert is possible, so the new mode
    // is kept and remembered even with --revert.
    auto previous = ModeEngine::currentMode(display.id);
    if (!ModeEngine::apply(*target, display.id)) fail("refused", L10n::t("切换失败", "Switch failed"));
    auto doc = json::document();
    doc["display"] = json::display(display);
    doc["mode"] = json::mode(*target);
    if (previous) doc["previous"] = json::mode(*previous);
    doc["changed"] = true;
    if (!jsonOutput()) print(L10n::t("已切换到 ", "Switched to ") + target->describe());
    // Only a mode that stays is remembered: with a revert ahead, not yet.
    if (!revert || !previous) {
        rememberMode(display, target->id);
        // With no revert, the document carries no "verified" or "reverted" member.
        if (jsonOutput()) json::emit(doc);
        return;
    }

    auto& clock = os::machine().clock();
    // After the delay the mode is read back and compared by id; a mismatch is reported, but the
    // revert still runs.
    clock.sleep(kVerificationDelay);
    auto now = ModeEngine::currentMode(display.id);
    bool match = now && now->id == target->id;
    doc["verified"] = match;
    if (!jsonOutput())
        print(L10n::t("生效验证: 当前 = ", "Verified: now ") + (now ? now->describe() : "?") + "  " +
          (match ? L10n::t("✓ 匹配", "✓ match") : L10n::t("✗ 不匹配", "✗ mismatch")));
    // The rest of the requested time, so switch and revert lie about the --revert seconds apart.
    clock.sleep(std::chrono::microseconds(*rest));
    bool reverted = ModeEngine::apply(*previous, display.id);
    // The new mode stays after a failed revert: then it is remembered.
    if (!reverted) rememberMode(display, target->id);
    if (jsonOutput()) {
        doc["reverted"] = reverted;
        return json::emit(doc);
    }
    if (reverted) print(L10n::t("已回滚到 ", "Reverted to ") + previous->describe());
    else print(L10n::t("回滚失败！", "Revert failed!"));
}

void rotateProbeCommand() {
    auto display = requireDisplay(displayArgument());
    bool supported = RotationEngine::isSupported(display);
    if (jsonOutput()) {
        auto doc = json::document();
        doc["display"] = json::display(display);
        doc["supported"] = supported;
        doc["rotation"] = static_cast<int>(display.rotation);
        return json::emit(doc);
    }
    auto verdict = supported ? L10n::t("可用（驱动接受了请求）", "available (driver accepted)")
                             : L10n::t("不可用（驱动拒绝）", "unavailable (driver refused)");
    print(L10n::t("旋转通道 ", "Rotation channel ") + verdict + L10n::t("  当前 ", "  now ") +
          Rotations::label(display.rotation));
}

void rotateCommand() {
    auto display = requireDisplay(displayArgument());
    const auto& words = arguments();
    auto target = words.size() >= 3 ? angleArgument(words[2]) : std::nullopt;
    if (!target)
        fail("usage", L10n::t("用法: halvanectl rotate <屏> <0|90|180|270>", "Usage: halvanectl rotate <disp> <0|90|180|270>"));
    auto previous = display.rotation;
    // The document says what became of the request; the prompts stay text
    // (on standard error with --json), since a person answers them.
    auto report = [&](bool accepted, bool kept) {
        // Text output prints only the prompts; the document exists only with --json.
        if (!jsonOutput()) return;
        auto doc = json::document();
        doc["display"] = json::display(display);
        doc["rotation"] = static_cast<int>(*target);
        doc["previous"] = static_cast<int>(previous);
        doc["accepted"] = accepted;
        doc["changed"] = kept;
        json::emit(doc);
    };
    print(L10n::t("旋转 ", "Rotating ") + display.name + " → " + Rotations::label(*target) + " …");
    // A refused rotation changes nothing and is reported as accepted false, changed false.
    if (!RotationEngine::rotate(display, *target)) {
        print(L10n::t("失败：这块屏不接受旋转请求。", "Failed: this display refuses rotation requests."));
        return report(false, false);
    }
    print(L10n::t("成功。15 秒内按 Enter 保留，否则回滚到 ", "Done. Press Enter within 15s to keep, otherwise it reverts to ") +
          Rotations::label(previous) + L10n::t("。", "."));

    // One line of standard input, or its end, keeps the new angle. The reader is
    // abandoned when the window closes first; the flag outlives it either way.
    auto confirmed = std::make_shared<std::atomic<bool>>(false);
    // The thread reads byte by byte until a newline, the end of input or a read error, retrying on
    // EINTR. Each of these endings sets the flag, so a closed standard input keeps the angle.
    std::thread([confirmed] {
        char byte = 0;
        for (;;) {
            auto count = ::read(STDIN_FILENO, &byte, 1);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0 || byte == '\n') break;
        }
        confirmed->store(true);
    }).detach();
    auto& clock = os::machine().clock();
    auto deadline = clock.uptime() + kConfirmationWindow;
    // Polls every 100 ms until the flag is set or 15 seconds of uptime have passed.
    while (clock.uptime() < deadline) {
        if (confirmed->load()) break;
        clock.sleep(kConfirmationPoll);
    }
    if (confirmed->load()) {
        // Only a kept rotation is remembered.
        rememberRotation(display, *target);
        print(L10n::t("已保留。", "Kept."));
        report(true, true);
    } else {
        print(L10n::t("超时，回滚。", "Timed out, reverting."));
        // The result of turning back is not used; the report says accepted but not changed.
        RotationEngine::rotate(display, previous);
        report(true, false);
    }
}

}  // namespace halvane::cli
