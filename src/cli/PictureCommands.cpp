// The picture commands: brightness, contrast, warmth and follow over the
// brightness engine; caps, vcp and input over DDC/CI.
#include <charconv>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "cli/Commands.h"
#include "cli/Entry.h"
#include "cli/JsonOutput.h"
#include "core/ddc/DDCRegistry.h"
#include "core/ddc/InputEngine.h"
#include "core/displays/DisplayRegistry.h"
#include "core/memory/DisplaySettingsStore.h"
#include "core/picture/BrightnessEngine.h"
#include "core/services/L10n.h"
#include "os/Machine.h"

namespace halvane::cli {
namespace {

// A hexadecimal number of the given width: hex digits only, an optional "+".
template <class Integer>
std::optional<Integer> hexNumber(std::string_view text) {
    // A leading "+" is dropped here because std::from_chars takes none; a second "+" or a "-"
    // after it is then refused, so "+1F" gives 31 while "++1F" and "-1" give nothing.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    Integer value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // A value too big for Integer fails with out_of_range, and trailing text fails the end check:
    // as uint8_t, "100" (256) and "1G" both give nothing.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Every "0x" removed once, left to right, as a plain replace-all: "00xx10"
// becomes "0x10", which then does not parse.
std::string withoutPrefix(const std::string& text) {
    // Each pass copies the text up to the next "0x" and skips those two characters. The search is
    // case-sensitive, so an upper-case "0X" stays in. Example: "0x1F" appends nothing, jumps to
    // index 2, finds no more and appends "1F".
    std::string result;
    for (std::size_t from = 0;;) {
        auto at = text.find("0x", from);
        result.append(text, from, at == std::string::npos ? std::string::npos : at - from);
        if (at == std::string::npos) return result;
        from = at + 2;
    }
}

// The value word of a command, at index 2 of the arguments. There is nothing when there are fewer
// than three, which the level commands read as a request to show the current value.
std::optional<std::string> thirdArgument() {
    const auto& args = arguments();
    return args.size() >= 3 ? std::optional(args[2]) : std::nullopt;
}

// Each input code the capabilities list is turned into its label and joined with ", ". An empty
// list gives an empty string.
std::string supportedInputs(const DDCCapabilities& caps) {
    std::vector<std::string> labels;
    for (auto code : caps.inputSources()) labels.push_back(InputEngine::label(code));
    return fmt::format("{}", fmt::join(labels, ", "));
}

// The same codes as a JSON array, each in the form json::inputCode gives it.
json::Value inputCodes(const std::vector<std::uint8_t>& codes) {
    auto list = json::Value::array();
    for (auto code : codes) list.push_back(json::inputCode(code));
    return list;
}

// Remembers one changed value of the display, when remembering is on.
void remember(const DisplayInfo& display, const DisplaySettingsStore::Change& change) {
    // The outcome of update is not checked, so a level that could not be remembered still counts
    // as set. Follow, by contrast, uses writeAlways and fails when nothing is stored.
    DisplaySettingsStore::shared().update(display.persistentKey(), change);
}

// A level that was set: the display, the channel when there is one to name,
// and the level asked for.
void reportLevelSet(const DisplayInfo& display, std::optional<std::string> channel, double level) {
    // This is called only after a successful set, so changed is always true. setIf leaves out
    // channel when it is empty, as warmth passes it.
    auto doc = json::document();
    doc["display"] = json::display(display);
    json::setIf(doc, "channel", channel);
    doc["level"] = json::level(level);
    doc["changed"] = true;
    json::emit(doc);
}

// The monitor's capabilities string as received, and what it says: model,
// MCCS version, and every VCP code with the values it lists for it.
void reportCapabilities(const DisplayInfo& display, const std::optional<std::string>& text) {
    auto doc = json::document();
    doc["display"] = json::display(display);
    // With no text at all the document names only the display. With text that does not parse, it
    // carries raw but no parsed object.
    if (text) {
        doc["raw"] = *text;
        if (auto caps = DDCCapabilities::parse(*text)) {
            json::Value parsed = json::Value::object();
            json::setIf(parsed, "model", caps->model);
            json::setIf(parsed, "mccsVersion", caps->mccsVersion);
            parsed["codes"] = json::Value::array();
            for (auto code : caps->supported) {
                json::Value entry = {{"code", code}, {"codeHex", json::hex(code)}};
                // Only codes the string lists values for get a values array. The rest carry just
                // their code in decimal and hex.
                if (auto values = caps->enumeratedValues.find(code); values != caps->enumeratedValues.end()) {
                    entry["values"] = json::Value::array();
                    for (auto value : values->second)
                        entry["values"].push_back({{"value", value}, {"valueHex", json::hex(value)}});
                }
                parsed["codes"].push_back(std::move(entry));
            }
            doc["parsed"] = std::move(parsed);
        }
    }
    json::emit(doc);
}

// Where the display server takes no curves, dimming or warming in software
// is refused before anything is tried or remembered.
void refuseWithoutSoftwareDimming() {
    // fail is treated as ending the command: callers go on to set and remember only when this
    // returns.
    if (BrightnessEngine::softwareDimmingAvailable()) return;
    fail("unavailable", L10n::t("此桌面上没有软件调光", "software dimming is not available on this desktop"));
}

}  // namespace

void brightnessCommand() {
    auto display = requireDisplay(displayArgument());
    auto& engine = BrightnessEngine::shared();
    // The channel is decided once and used both to pick how the level is read or set and to name
    // it in the output.
    auto decided = engine.channel(display);
    auto channel = Channels::label(decided);
    auto argument = thirdArgument();
    if (!argument && jsonOutput()) {
        auto doc = json::document();
        doc["display"] = json::display(display);
        doc["channel"] = Channels::rawValue(decided);
        // Over DDC the document carries the monitor's own VCP reading; any other channel reports
        // the engine's level.
        if (decided == BrightnessChannel::ddc) json::setDDCReading(doc, display, VCP::brightness);
        else json::setLevel(doc, "level", engine.brightness(display));
        return json::emit(doc);
    }
    if (!argument) {
        print(display.name + "  " + L10n::t("亮度 ", "brightness ") + percent(engine.brightness(display)) + "  via " +
              channel);
        return;
    }
    auto level = percentArgument(*argument, L10n::t("亮度", "Brightness"));
    // Only a display with no channel needs the software-dimming check; a DDC or other channel is
    // set directly.
    if (decided == BrightnessChannel::none) refuseWithoutSoftwareDimming();
    if (!engine.setBrightness(level, display))
        fail("refused", display.name + L10n::t(" 不接受亮度调节", " did not accept it"));
    // The level is remembered only after the engine took it, so a refused value is never stored.
    remember(display, [&](DisplayPreferences& p) { p.brightness = level; });
    if (jsonOutput()) return reportLevelSet(display, Channels::rawValue(decided), level);
    print(display.name + "  " + L10n::t("亮度 → ", "brightness → ") + wholePercent(level) + "  via " + channel);
}

void contrastCommand() {
    auto display = requireDisplay(displayArgument());
    // Reading and setting contrast both go only through DDC, so an unresponsive display is refused
    // before either, with the connection's own explanation appended.
    if (!DDCRegistry::shared().isResponsive(display)) {
        auto explanation = display.connection.ddcExplanation();
        fail("no-ddc", display.name + "  " +
             L10n::t("没有 DDC 通道，无法调节对比度。" + explanation,
                     "has no DDC channel, so contrast is unavailable. " + explanation));
    }
    auto& engine = BrightnessEngine::shared();
    auto argument = thirdArgument();
    if (!argument && jsonOutput()) {
        auto doc = json::document();
        doc["display"] = json::display(display);
        // The channel is always DDC here, never the engine's choice.
        doc["channel"] = Channels::rawValue(BrightnessChannel::ddc);
        json::setDDCReading(doc, display, VCP::contrast);
        return json::emit(doc);
    }
    if (!argument) {
        print(display.name + "  " + L10n::t("对比度 ", "contrast ") + percent(engine.contrast(display)) + "  via DDC");
        return;
    }
    auto level = percentArgument(*argument, L10n::t("对比度", "Contrast"));
    if (!engine.setContrast(level, display)) fail("refused", L10n::t("设置失败", "Failed"));
    remember(display, [&](DisplayPreferences& p) { p.contrast = level; });
    if (jsonOutput()) return reportLevelSet(display, Channels::rawValue(BrightnessChannel::ddc), level);
    print(display.name + "  " + L10n::t("对比度 → ", "contrast → ") + wholePercent(level) + "  via DDC");
}

void warmthCommand() {
    auto display = requireDisplay(displayArgument());
    // This is checked before reading as well as setting, so even showing warmth fails where
    // software dimming is unavailable.
    refuseWithoutSoftwareDimming();
    auto& engine = BrightnessEngine::shared();
    auto argument = thirdArgument();
    if (!argument && jsonOutput()) {
        auto doc = json::document();
        doc["display"] = json::display(display);
        doc["level"] = json::level(engine.warmth(display));
        return json::emit(doc);
    }
    if (!argument) {
        print(display.name + "  " + L10n::t("色温 ", "warmth ") + percent(engine.warmth(display)));
        return;
    }
    auto amount = percentArgument(*argument, L10n::t("色温", "Warmth"));
    if (!engine.setWarmth(amount, display)) fail("refused", L10n::t("设置失败", "Failed"));
    remember(display, [&](DisplayPreferences& p) { p.warmth = amount; });
    // Warmth has no channel, so the document leaves channel out.
    if (jsonOutput()) return reportLevelSet(display, std::nullopt, amount);
    print(display.name + "  " + L10n::t("色温 → ", "warmth → ") + wholePercent(amount));
}

void followCommand() {
    auto display = requireDisplay(displayArgument());
    // Following is relative to the built-in panel, so the built-in panel itself cannot follow.
    if (display.isBuiltin) fail("built-in", L10n::t("内建屏就是被跟随的那一块", "The built-in panel is the one being followed"));
    // No word means show, and any word other than on or off shows too.
    auto mode = thirdArgument().value_or("show");
    auto& store = DisplaySettingsStore::shared();
    auto report = [&](bool follows, std::optional<double> ratio, bool changed) {
        auto doc = json::document();
        doc["display"] = json::display(display);
        doc["following"] = follows;
        json::setIf(doc, "ratio", ratio);
        if (changed) doc["changed"] = true;
        json::emit(doc);
    };
    if (mode == "on") {
        auto& engine = BrightnessEngine::shared();
        double builtinLevel = 1.0;
        // The first online built-in display gives the reference level. With none, or one whose
        // level is empty, it counts as 1.0.
        for (const auto& d : DisplayRegistry::shared().onlineDisplays()) {
            if (!d.isBuiltin) continue;
            builtinLevel = engine.brightness(d).value_or(1.0);
            break;
        }
        double level = engine.brightness(display).value_or(1.0);
        // The ratio keeps the current relation between the two: external 0.6 against built-in 0.8
        // stores 0.75. A built-in level of 0.01 or less would make the division blow up, so the
        // ratio falls back to 1.0.
        double ratio = builtinLevel > 0.01 ? level / builtinLevel : 1.0;
        // writeAlways is checked, unlike remember: a follow setting that cannot be stored ends in
        // failNotStored rather than a success message.
        bool stored = store.writeAlways(display.persistentKey(), [&](DisplayPreferences& p) {
            p.followsBuiltIn = true;
            p.followRatio = ratio;
        });
        if (!stored) failNotStored();
        if (jsonOutput()) return report(true, ratio, true);
        print(display.name + L10n::t(" 将按当前比例跟随内建屏", " will follow the built-in display at the current ratio"));
    } else if (mode == "off") {
        // Only followsBuiltIn is cleared. The old followRatio stays in the preferences, but show
        // ignores it while not following.
        if (!store.writeAlways(display.persistentKey(), [](DisplayPreferences& p) { p.followsBuiltIn = false; }))
            failNotStored();
        if (jsonOutput()) return report(false, std::nullopt, true);
        print(L10n::t("已关闭跟随", "Following off"));
    } else {
        auto stored = store.preferences(display.persistentKey());
        // A display with no stored preferences, or a flag not set to true, is not following. A
        // follower with no stored ratio shows 1.0.
        bool follows = stored && stored->followsBuiltIn == true;
        if (jsonOutput()) return report(follows, follows ? std::optional(stored->followRatio.value_or(1.0)) : std::nullopt, false);
        auto line = display.name + L10n::t("：", ": ") +
                    (follows ? L10n::t("跟随中", "following") : L10n::t("未跟随", "not following"));
        if (follows) line += fmt::format("  ratio {:.2f}", stored->followRatio.value_or(1.0));
        print(line);
    }
}

void capsCommand() {
    auto display = requireDisplay(displayArgument());
    auto& registry = DDCRegistry::shared();
    auto ddc = registry.service(display);
    if (!ddc) fail("no-ddc", L10n::t("这块屏没有 DDC 通道", "No DDC channel for this display"));
    // Always the monitor's own answer, bypassing what the registry holds; a
    // machine that adapts keeps a whole string it read ("--refresh" is
    // accepted and changes nothing).
    std::optional<std::string> text;
    if (os::machine().adaptiveDDC()) {
        auto read = registry.capabilitiesText(display, /*refresh=*/true);
        // An empty string from the registry counts as no answer, so text stays empty and the
        // no-capabilities message is shown.
        if (read && !read->text.empty()) text = read->text;
    } else {
        text = ddc->capabilities();
    }
    if (jsonOutput()) return reportCapabilities(display, text);
    if (text) print(*text);
    else print(L10n::t("显示器没有返回 capabilities", "The monitor returned no capabilities string"));
}

void vcpCommand() {
    auto display = requireDisplay(displayArgument());
    auto ddc = DDCRegistry::shared().service(display);
    auto argument = thirdArgument();
    // The prefix is stripped before parsing. As a uint8_t the code must fit in 0x00–0xFF, so
    // "0x1F" gives 31 and "0x100" fails.
    auto code = argument ? hexNumber<std::uint8_t>(withoutPrefix(*argument)) : std::nullopt;
    auto usageLine = L10n::t("用法: halvanectl vcp <屏> <十六进制码>", "Usage: halvanectl vcp <disp> <hex code>");
    // The text is the usage line either way; a document says which it was.
    if (!ddc) fail("no-ddc", usageLine);
    if (!code) fail("usage", usageLine);
    // A code that parses but is not among the known VCPs is refused before anything is read.
    auto vcp = VCPs::fromRawValue(*code);
    if (!vcp) fail("unknown-vcp", L10n::t("不在已知 VCP 列表中", "Not a VCP code Halvane knows"));
    // A failed read is not an error. The document then has no current, maximum or level, and the
    // text form says the read failed.
    auto reading = ddc->read(*vcp);
    if (jsonOutput()) {
        auto doc = json::document();
        doc["display"] = json::display(display);
        doc["code"] = *code;
        doc["codeHex"] = json::hex(*code);
        doc["feature"] = VCPs::name(*vcp);
        if (reading) {
            doc["current"] = reading->current;
            doc["maximum"] = reading->maximum;
            doc["level"] = json::level(reading->percent());
        }
        return json::emit(doc);
    }
    if (!reading) {
        print(L10n::t("读取失败（显示器可能不支持这个功能）", "Read failed — the monitor may not support this feature"));
        return;
    }
    char line[128];
    // The percentage is the reading's percent() times 100, rounded to a whole number by %.0f.
    std::snprintf(line, sizeof line, "VCP 0x%02X: current=%d max=%d (%.0f%%)", *code, reading->current,
                  reading->maximum, reading->percent() * 100);
    print(line);
}

void inputCommand() {
    auto display = requireDisplay(displayArgument());
    auto& registry = DDCRegistry::shared();
    // The monitor's capabilities, parsed from what arrived even when the read
    // was cut short. The rig asks for them first, as the protocol's command
    // does; a machine that adapts asks only when it lists the inputs, since
    // selecting one needs no capabilities.
    std::optional<DDCCapabilities> caps;
    bool cutShort = false;
    bool asked = false;
    // The read and parse happen at most once. asked is set before the read, so a read that fails
    // or returns empty text is not retried and caps stays empty.
    auto capabilities = [&]() -> const std::optional<DDCCapabilities>& {
        if (asked) return caps;
        asked = true;
        if (auto read = registry.capabilitiesText(display); read && !read->text.empty()) {
            caps = DDCCapabilities::parse(read->text);
            // cutShort is set only from a read that returned text. It marks a list parsed from an
            // incomplete string.
            cutShort = !read->complete;
        }
        return caps;
    };
    if (!os::machine().adaptiveDDC()) capabilities();
    // Listed from part of a string: said once, on standard error.
    auto noteCutShort = [&] {
        // This is called after each listing, so the note appears only where inputs were listed
        // from an incomplete string.
        if (!cutShort) return;
        auto line = L10n::t("halvanectl: 显示器的 capabilities 没有读完整，只列出读到的部分",
                            "halvanectl: the monitor's capabilities string was cut short; only what arrived is listed");
        std::fprintf(stderr, "%s\n", line.c_str());
    };
    auto argument = thirdArgument();
    if (!argument && jsonOutput()) {
        auto doc = json::document();
        doc["display"] = json::display(display);
        if (auto code = InputEngine::currentRawValue(display)) doc["current"] = json::inputCode(*code);
        // The supported list is included only when the capabilities parsed; the current input is
        // asked of the monitor regardless.
        if (capabilities()) doc["supported"] = inputCodes(caps->inputSources());
        noteCutShort();
        return json::emit(doc);
    }
    if (!argument) {
        auto code = InputEngine::currentRawValue(display);
        print(L10n::t("当前输入源：", "Current input: ") + (code ? InputEngine::label(*code) : "—"));
        if (capabilities() && !caps->inputSources().empty())
            print(L10n::t("显示器支持：", "Monitor supports: ") + supportedInputs(*caps));
        noteCutShort();
        return;
    }
    std::string lowered = *argument;
    // The argument is lowered so names match in any case and an upper-case "0X" prefix is stripped
    // too.
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::optional<std::uint16_t> code;
    // A known input name wins. A word no name matches, such as "0x11", is read as a hex code of up
    // to 16 bits: 17.
    if (auto source = InputSources::matching(lowered)) code = InputSources::id(*source);
    else code = hexNumber<std::uint16_t>(withoutPrefix(lowered));
    if (!code) {
        // The capabilities are read here if not yet, so the refusal can list what the monitor
        // supports, or "—" when nothing parsed.
        auto message = L10n::t("未知输入源。这台显示器支持：", "Unknown input. This monitor supports: ") +
                       (capabilities() ? supportedInputs(*caps) : "—");
        noteCutShort();
        // The JSON failure carries the supported codes as data when capabilities parsed, and an
        // empty object otherwise.
        if (jsonOutput())
            json::fail("unknown-input", message, caps ? json::Value{{"supported", inputCodes(caps->inputSources())}} : json::Value::object());
        fail("unknown-input", message);
    }
    bool switched = InputEngine::select(*code, display);
    // A failed switch is reported to the registry through capabilitiesMisled, whether the code
    // came from a name or a hex number.
    if (!switched) registry.capabilitiesMisled(display);
    if (jsonOutput()) {
        auto doc = json::document();
        doc["display"] = json::display(display);
        doc["input"] = json::inputCode(*code);
        doc["changed"] = switched;
        return json::emit(doc);
    }
    if (switched) print(L10n::t("输入源 → ", "Input → ") + InputEngine::label(*code));
    else print(L10n::t("切换失败（需要 DDC）", "Failed (requires DDC)"));
}

}  // namespace halvane::cli
