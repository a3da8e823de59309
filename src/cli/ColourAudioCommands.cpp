// The colour, audio and update-check commands: color, audio, updatecheck.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>

#include <fmt/format.h>

#include "cli/Commands.h"
#include "cli/Entry.h"
#include "cli/JsonOutput.h"
#include "core/displays/DisplayModel.h"
#include "core/displays/DisplayRegistry.h"
#include "core/picture/AudioEngine.h"
#include "core/picture/ColorEngine.h"
#include "core/services/Defaults.h"
#include "core/services/L10n.h"
#include "core/services/Log.h"
#include "core/services/MemoryDefaults.h"
#include "core/services/Unicode.h"
#include "core/update/UpdateCheck.h"
#include "os/Machine.h"

namespace halvane::cli {
namespace {

// Shapes one colour profile for the JSON documents; the profile's id goes out under the key
// "path".
json::Value profileRecord(const ColorProfile& profile) {
    return {{"name", profile.name}, {"path", profile.id}, {"url", profile.url}};
}

// Builds one audio device's JSON record: uid and transport appear only when they carry something,
// while the raw transport number and its eight-digit hex form are always present.
json::Value deviceRecord(const AudioEngine& engine, const AudioEngine::Device& device) {
    json::Value value = {{"id", device.id}, {"name", device.name}};
    if (!device.uid.empty()) value["uid"] = device.uid;
    if (auto code = transportCode(device.transport); code != "????") value["transport"] = code;
    value["transportCode"] = device.transport;
    value["transportCodeHex"] = json::hex(device.transport, 8);
    // The first matching test wins, so a device that is both built in and Bluetooth is reported as
    // builtIn; a device no test claims is external.
    auto kind = device.isBuiltin()          ? "builtIn"
                : device.isDisplayAttached() ? "display"
                : device.isVirtual()         ? "virtual"
                : device.isAirPlay()         ? "airPlay"
                : device.isBluetooth()       ? "bluetooth"
                                             : "external";
    value["kind"] = kind;
    json::setLevel(value, "volume", engine.volume(device));
    return value;
}

}  // namespace

// Reads the four bytes from the most significant down (shift 24, 16, 8, 0) and appends each as a
// character, so 0x41424344 gives "ABCD"; the first byte outside 0x20–0x7E abandons the whole code.
std::string transportCode(std::uint32_t transport) {
    std::string code;
    for (int shift = 24; shift >= 0; shift -= 8) {
        auto byte = static_cast<char>((transport >> shift) & 0xFF);
        // Printable ASCII only: anything else would reach the terminal raw.
        if (byte < 0x20 || byte > 0x7E) return "????";
        code += byte;
    }
    return code;
}

// Fills sixteen bytes from std::random_device, keeping the low eight bits of each draw, then sets
// the version and variant bits before formatting; checkThrottling uses it to give each self-test
// run its own suite name.
std::string newUUIDString() {
    std::random_device source;
    std::uint8_t bytes[16];
    for (auto& b : bytes) b = static_cast<std::uint8_t>(source() & 0xFF);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::string text;
    for (int i = 0; i < 16; ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10, giving groups of 8-4-4-4-12 hex digits, 36
        // characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += fmt::format("{:02X}", bytes[i]);
    }
    return text;
}

// Takes arguments()[2], the word after the display, as a profile name: without it the command
// lists the current profile and the installed ones; with it the command assigns the first
// installed profile whose name contains that word.
void colorCommand() {
    // requireDisplay ends the run itself when the argument is absent or matches nothing, so
    // display is always an online display below.
    auto display = requireDisplay(displayArgument());
    // Nothing to list or assign without the colour management service.
    if (auto why = ColorEngine::serviceUnavailable()) fail("unavailable", *why);
    auto profiles = ColorEngine::installedDisplayProfiles();
    const auto& args = arguments();
    // Fewer than three words means no profile name was given: both the JSON branch and the text
    // branch below list rather than assign.
    if (args.size() < 3 && jsonOutput()) {
        auto doc = json::document();
        doc["display"] = json::display(display);
        json::setIf(doc, "current", ColorEngine::currentProfileName(display.id));
        json::setIf(doc, "currentURL", ColorEngine::currentProfileURL(display.id));
        doc["profiles"] = json::Value::array();
        for (const auto& profile : profiles) doc["profiles"].push_back(profileRecord(profile));
        return json::emit(doc);
    }
    if (args.size() < 3) {
        // An unknown current profile prints as a dash instead of failing.
        print(L10n::t("当前：", "Current: ") + ColorEngine::currentProfileName(display.id).value_or("—"));
        print(L10n::t("已安装的显示器配置文件（", "Installed display profiles (") + std::to_string(profiles.size()) +
              L10n::t("）：", "):"));
        for (const auto& profile : profiles) print("  " + profile.name);
        return;
    }
    // An empty name would match every profile; it matches none instead.
    auto wanted = Unicode::lowercased(args[2]);
    // find_if keeps the first match in the order installedDisplayProfiles returns, so a fragment
    // shared by several names picks the earliest; "srgb" finds any name containing those letters
    // in any case.
    auto match = std::find_if(profiles.begin(), profiles.end(), [&](const ColorProfile& profile) {
        return !wanted.empty() && Unicode::lowercased(profile.name).find(wanted) != std::string::npos;
    });
    // fail does not return, so *match below always names an installed profile.
    if (match == profiles.end()) fail("no-profile", L10n::t("没有匹配的配置文件", "No matching profile"));
    bool applied = ColorEngine::apply(*match, display.id);
    // lastRefusal is read only after a failed apply, so a success never carries a refusal message.
    auto refusal = applied ? std::nullopt : ColorEngine::lastRefusal();
    if (jsonOutput()) {
        auto doc = json::document();
        doc["display"] = json::display(display);
        doc["profile"] = profileRecord(*match);
        // A refused profile still produces a document: changed is false, and message holds the
        // refusal when one is known.
        doc["changed"] = applied;
        json::setIf(doc, "message", refusal);
        return json::emit(doc);
    }
    if (applied) {
        print(L10n::t("已应用：", "Applied: ") + match->name);
        return;
    }
    print(L10n::t("应用失败", "Failed to apply"));
    if (refusal) print(*refusal);
}

// Lists the output devices with their volumes, marks the default one, then says who owns the
// volume keys; JSON and text carry the same facts.
void audioCommand() {
    const auto& engine = AudioEngine::shared();
    auto devices = engine.outputDevices();
    // current is empty when no default output can be identified; every comparison below checks it
    // first.
    auto current = engine.defaultOutputDevice(devices);
    if (jsonOutput()) {
        auto doc = json::document();
        doc["devices"] = json::Value::array();
        for (const auto& device : devices) {
            auto record = deviceRecord(engine, device);
            record["current"] = current && *current == device;
            doc["devices"].push_back(std::move(record));
        }
        // Who has the volume keys: a display whose speakers are the output, else the system.
        json::Value keys = json::Value::object();
        // A display whose speakers are the output takes precedence over the system; the pair holds
        // the display (first) and its audio device (second).
        if (auto owner = engine.displayOwningOutput(DisplayRegistry::shared().onlineDisplays())) {
            keys["owner"] = "display";
            keys["display"] = json::display(owner->first);
            keys["device"] = owner->second.id;
        } else {
            keys["owner"] = "system";
            if (current) keys["device"] = current->id;
        }
        doc["volumeKeys"] = std::move(keys);
        return json::emit(doc);
    }
    for (const auto& device : devices) {
        // Device names come from the sound server (a Bluetooth device names
        // itself): control characters are shown, never sent to the terminal.
        auto line = "[" + std::to_string(device.id) + "] " + device.name + "  transport=" +
                    transportCode(device.transport) + "  " + device.kindLabel() + "  " + percent(engine.volume(device));
        if (current && *current == device) line += "  <- " + L10n::t("当前输出", "current output");
        print(line);
    }
    print("");
    // Who has the volume keys when this tool does not.
    std::string system = os::machine().system().isMacOS() ? L10n::t(" macOS", "macOS") : L10n::t("桌面", "the desktop");
    // Three outcomes: a display's speakers own the keys, the system keeps them with a known
    // current output, or the system keeps them with no output identified.
    if (auto owner = engine.displayOwningOutput(DisplayRegistry::shared().onlineDisplays()))
        print(L10n::t("音量键：接管（当前输出是 ", "Volume keys: taken over (the current output is ") +
              owner->first.name + L10n::t(" 的扬声器）", "'s speakers)"));
    else if (current)
        print(L10n::t("音量键：交还" + system + "（当前输出是 ", "Volume keys: handed back to " + system + " (current output is ") +
              current->name + L10n::t("，", ", ") + current->kindLabel() + L10n::t("）", ")"));
    else
        print(L10n::t("音量键：交还" + system + "（没有可识别的输出设备）",
                      "Volume keys: handed back to " + system + " (no output device could be identified)"));
}

namespace {

// The self-test's verdicts: printed one by one, or gathered for the document.
struct Verdicts {
    // Counted in both modes, so updateCheckCommand decides its outcome from this number alone.
    int failures = 0;
    // Filled only in JSON mode; in text mode each verdict is printed at once and this stays empty.
    json::Value checks = json::Value::array();
    void expect(bool ok, std::string_view label) {
        // The qualified name reaches the free cli::expect, which prints a tick or cross and counts
        // the failure; unqualified, the call would name this member.
        if (!jsonOutput()) return cli::expect(ok, label, failures);
        if (!ok) ++failures;
        checks.push_back({{"name", label}, {"ok", ok}});
    }
};

// Builds the payload for a fixed version and checks its key set exactly: sorting makes the
// comparison independent of the order the payload yields its keys, and a missing, extra or renamed
// key fails the first check.
void checkPayload(Verdicts& verdicts) {
    auto payload = UpdateCheck::payload("1.0.0");
    std::vector<std::string> keys;
    for (const auto& entry : payload) keys.push_back(entry.first);
    std::sort(keys.begin(), keys.end());
    verdicts.expect(keys == std::vector<std::string>{"os", "product", "version"}, "sends exactly product, version, os");
    verdicts.expect(payload["product"] == "halvane", "names this product");
    // Each forbidden key gets its own verdict, so a failure names the word that was sent.
    for (const char* word : {"machine", "serial", "edid", "displays", "order", "state", "user"})
        verdicts.expect(!payload.contains(word), std::string("never sends ") + word);
}

void checkVersions(Verdicts& verdicts) {
    // As text "1.1" sorts before "1.9", so this pair catches a comparison made on characters
    // instead of numeric parts.
    verdicts.expect(UpdateCheck::isNewer("1.10.0", "1.9.0"), "1.10 is newer than 1.9, not older");
    verdicts.expect(UpdateCheck::isNewer("1.1.0", "1.0.0"), "1.1 is newer than 1.0");
    verdicts.expect(!UpdateCheck::isNewer("1.0.0", "1.0.0"), "the same version is not an update");
    verdicts.expect(!UpdateCheck::isNewer("0.9.9", "1.0.0"), "an older answer is not an update");
    // An empty answer must never count as an update, whatever the current version.
    verdicts.expect(!UpdateCheck::isNewer("", "1.0.0"), "an empty answer is not an update");
}

// Runs an UpdateCheck against a fresh store, a clock it controls and a transport that counts
// requests and never answers, then steps through off, on and an hour later; each verdict reads the
// running count, so the calls must stay in this order.
void checkThrottling(Verdicts& verdicts) {
    // A random suite name keeps this run's throttling state apart from the user's settings and
    // from other self-test runs.
    auto suiteName = "HalvaneSelfTest." + newUUIDString();
    auto* suite = os::machine().defaultsSuite(suiteName);
    MemoryDefaults memory;
    if (suite == nullptr)
        Log::error("updatecheck: could not open the throwaway suite " + suiteName + "; the checks record in memory");
    // store refers either to the opened suite or to the local memory store; both live until the
    // function returns.
    os::UserDefaults& store = suite != nullptr ? *suite : memory;

    // A fixed starting instant makes the run independent of the real clock; the lambda captures
    // now by reference, so advancing it below moves the check's clock too.
    auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    int requests = 0;
    UpdateCheck check(
        DefaultsSuite(store), [&] { return now; },
        [&](const UpdateCheck::Request&) -> std::optional<UpdateCheck::Response> {
            ++requests;
            return std::nullopt;  // never answers
        });
    auto version = UpdateCheck::currentVersion();

    check.checkIfDue(false, version);
    verdicts.expect(requests == 0, "off means no request");
    check.checkIfDue(true, version);
    verdicts.expect(requests == 1, "on means a request");
    // An hour is well inside a day, so a second request here shows the failed first check did not
    // start the daily wait.
    now += std::chrono::seconds(3600);
    check.checkIfDue(true, version);
    verdicts.expect(requests == 2, "a failed check is retried rather than parked for a day");

    // Only an opened suite is removed; the memory store goes away with the function.
    if (suite != nullptr && !suite->removePersistentDomain())
        Log::error("updatecheck: could not remove the throwaway suite " + suiteName);
}

}  // namespace

// Runs the three groups in order against one Verdicts, then turns the failure count into success
// or a self-test-failed error in the chosen output mode.
void updateCheckCommand() {
    Verdicts verdicts;
    checkPayload(verdicts);
    checkVersions(verdicts);
    checkThrottling(verdicts);
    auto failures = verdicts.failures;
    if (jsonOutput()) {
        auto doc = json::document();
        doc["checks"] = std::move(verdicts.checks);
        doc["failures"] = failures;
        if (failures == 0) return json::emit(doc);
        // The verdicts come with the error: a script sees which check failed.
        json::fail("self-test-failed", std::to_string(failures) + L10n::t(" 项不符。", " failed."),
                   {{"checks", doc["checks"]}});
    }
    print("");
    if (failures == 0)
        print(L10n::t("全部通过 —— 更新检查只发它说好要发的三样东西。",
                      "All clear — the update check sends only the three things it says it does."));
    else
        fail("self-test-failed", std::to_string(failures) + L10n::t(" 项不符。", " failed."));
}

}  // namespace halvane::cli
