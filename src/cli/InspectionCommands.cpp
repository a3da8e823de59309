// The inspection commands: diag, details, edid, name, log and compat.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "cli/Commands.h"
#include "cli/Entry.h"
#include "cli/JsonOutput.h"
#include "core/ddc/DDC.h"
#include "core/ddc/DDCRegistry.h"
#include "core/ddc/InputEngine.h"
#include "core/displays/DisplayNameStore.h"
#include "core/displays/DisplayRegistry.h"
#include "core/displays/EDIDSummary.h"
#include "core/modes/ModeEngine.h"
#include "core/modes/RotationEngine.h"
#include "core/picture/AudioEngine.h"
#include "core/picture/BrightnessEngine.h"
#include "core/power/PowerEngine.h"
#include "core/reports/DetailsEngine.h"
#include "core/services/L10n.h"
#include "core/services/Log.h"
#include "core/services/Platform.h"
#include "os/Machine.h"
#include "os/Text.h"

namespace halvane::cli {
namespace {

// Lines the log command shows when no count is given, or when the count is not a plain integer.
constexpr std::int64_t kDefaultLogLines = 40;

// A signed decimal integer with an optional sign and nothing else.
std::optional<std::int64_t> signedInteger(std::string_view text) {
    // One leading "+" is dropped, so "+5" and "5" both give 5; "-5" is left for from_chars, which
    // reads it as -5.
    if (text.starts_with('+')) text.remove_prefix(1);
    // A second "+" ("++5"), or nothing at all ("" or a lone "+"), is refused.
    if (text.empty() || text.front() == '+') return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing text ("5x") or a value outside int64 range is refused, rather than returning the
    // part that parsed.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The check's name padded to 40 columns, with at least two spaces after it.
std::string paddedCheckName(const std::string& name) {
    constexpr std::size_t kWidth = 40;
    // A 10-character name gets 30 spaces and reaches 40 columns; a 39-character name is longer
    // than 38, so it gets exactly 2 spaces and runs to 41 columns.
    std::size_t width = name.size() > kWidth - 2 ? name.size() + 2 : kWidth;
    return name + std::string(width - name.size(), ' ');
}

// The current input: a known source's label, else the code in hexadecimal.
std::string inputText(const DisplayInfo& display) {
    // Gives "—" when the monitor returns no input code; an unknown code 27 shows as "0x1b".
    auto code = InputEngine::currentRawValue(display);
    if (!code) return "—";
    if (auto source = InputSources::fromRawValue(*code)) return InputSources::label(*source);
    return fmt::format("0x{:x}", *code);
}

// Writes the bytes into whatever the path names (a file, created when there is
// none, a device, a pipe), as a shell's redirection would; the error number
// when that fails.
int writeInto(const std::filesystem::path& path, std::string_view bytes) {
    // O_TRUNC drops what a file held before; O_NOCTTY keeps a terminal device from becoming the
    // controlling terminal; 0644 applies only when the file is created, and the umask still
    // applies.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    int error = 0;
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // An interrupted write wrote nothing, so it is retried at the same offset.
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes would loop forever, so it counts as EIO; a short write just moves
        // done forward and the rest is written on the next pass.
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // The first error wins: a close failure is reported only when every write succeeded, and an
    // interrupted close is not counted.
    if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
    return error;
}

// Width and height from a pair of doubles; used for both the physical size in millimetres and the
// native pixel size.
json::Value size(const std::pair<double, double>& size) { return {{"width", size.first}, {"height", size.second}}; }

// What the EDID base block says of the monitor.
json::Value edidSummary(const EDIDSummary& summary) {
    // productCodeHex is padded to four hex digits; modelName is added only when the summary has
    // one.
    json::Value value = {{"manufacturer", summary.manufacturer},
                         {"productCode", summary.productCode},
                         {"productCodeHex", json::hex(summary.productCode, 4)},
                         {"serial", summary.serial},
                         {"week", summary.week},
                         {"year", summary.year},
                         {"version", summary.version}};
    json::setIf(value, "modelName", summary.modelName);
    return value;
}

// Two lowercase hex digits per byte with no separators: the bytes 0x00 and 0xff give "00ff".
std::string hexBytes(const os::Bytes& bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (auto byte : bytes) text += fmt::format("{:02x}", byte);
    return text;
}

// One display's record in diag's document, holding the same facts printDiagnosis prints.
json::Value diagnosis(const DisplayInfo& display) {
    auto value = json::display(display);
    value["connection"] = json::connection(display.connection);
    auto& brightness = BrightnessEngine::shared();
    json::Value level = {{"channel", Channels::rawValue(brightness.channel(display))}};
    json::setLevel(level, "level", brightness.brightness(display));
    value["brightness"] = std::move(level);
    auto& audio = AudioEngine::shared();
    json::Value volume = {{"channel", Channels::rawValue(audio.channel(display))}};
    if (auto device = audio.device(display)) volume["device"] = {{"id", device->id}, {"name", device->name}};
    json::setLevel(volume, "level", audio.volume(display));
    value["volume"] = std::move(volume);
    value["rotation"] = {{"supported", RotationEngine::isSupported(display)},
                         {"degrees", static_cast<int>(display.rotation)}};
    // The input is read only on a connection that can carry DDC, and added only when a code comes
    // back.
    if (display.connection.canCarryDDC())
        if (auto code = InputEngine::currentRawValue(display)) value["input"] = json::inputCode(*code);
    auto modes = ModeEngine::allModes(display.id);
    // Only HiDPI modes usable for the desktop are counted; total counts every mode.
    auto hidpi = std::count_if(modes.begin(), modes.end(),
                               [](const DisplayMode& m) { return m.isHiDPI() && m.usableForDesktop; });
    value["modes"] = {{"total", modes.size()}, {"hiDPI", hidpi}};
    return value;
}

// Built from details already gathered; optional facts are left out of the record rather than
// written as null.
json::Value detailsRecord(const DisplayInfo& display, const DisplayDetails& d) {
    auto value = json::display(display);
    if (!d.connector.empty()) value["connector"] = d.connector;
    if (display.isTwin()) value["twin"] = display.twinLabel;
    value["connection"] = json::connection(d.connection);
    value["vendor"] = d.vendorID;
    value["vendorHex"] = json::hex(d.vendorID, 4);
    value["product"] = d.productID;
    value["productHex"] = json::hex(d.productID, 4);
    value["serial"] = d.serialNumber;
    // Manufactured appears only with both a week and a year, and a year of at least 1.
    if (d.manufactureWeek && d.manufactureYear && *d.manufactureYear >= 1)
        value["manufactured"] = {{"week", *d.manufactureWeek}, {"year", *d.manufactureYear}};
    if (d.physicalSizeMM) value["physicalSizeMM"] = size(*d.physicalSizeMM);
    // The diagonal is added only when a physical size is known and its second value is positive.
    if (d.physicalSizeMM && d.physicalSizeMM->second > 0) json::setIf(value, "diagonalInches", d.diagonalInches());
    if (d.nativePixelSize) value["nativePixelSize"] = size(*d.nativePixelSize);
    json::setIf(value, "pixelsPerInch", d.pixelsPerInch());
    json::setIf(value, "digital", d.isDigital);
    if (d.whitePoint) value["whitePoint"] = {{"x", d.whitePoint->first}, {"y", d.whitePoint->second}};
    if (d.currentMode) value["currentMode"] = json::mode(*d.currentMode);
    value["modes"] = {{"total", d.modeCount}, {"hiDPI", d.hiDPIModeCount}};
    value["brightnessChannel"] = Channels::rawValue(d.brightnessChannel);
    value["volumeChannel"] = Channels::rawValue(d.volumeChannel);
    value["ddc"] = d.hasDDC;
    value["rotationSupported"] = d.rotationSupported;
    json::setIf(value, "colorProfile", d.colorProfile);
    const auto& signal = d.signal;
    json::Value facts = json::Value::object();
    json::setIf(facts, "colorSpace", signal.colorSpaceName);
    if (signal.refreshRange)
        facts["refreshRange"] = {{"lowest", signal.refreshRange->first}, {"highest", signal.refreshRange->second}};
    facts["variableRefresh"] = signal.isVariableRefresh();
    json::setIf(facts, "maximumBitDepth", signal.maximumBitDepth);
    facts["encodings"] = json::Value::array();
    for (auto encoding : signal.encodings) facts["encodings"].push_back(SignalInfo::label(encoding));
    facts["hdr"] = {{"capable", signal.isHDRCapable()},
                    {"active", signal.isHDRActive()},
                    {"signal", signal.supportsHDRSignal},
                    {"referenceDisplay", signal.isReferenceDisplay()}};
    facts["edr"] = {{"headroom", signal.edrHeadroom},
                    {"potential", signal.edrPotential},
                    {"referenceHeadroom", signal.referenceHeadroom}};
    facts["dsc"] = signal.supportsDSC;
    value["signal"] = std::move(facts);
    // present is always written; bytes only when raw EDID exists, and summary only when those
    // bytes also decode.
    json::Value edid = {{"present", d.rawEDID.has_value()}};
    if (d.rawEDID) {
        edid["bytes"] = d.rawEDID->size();
        if (auto summary = EDIDSummary::decode(*d.rawEDID)) edid["summary"] = edidSummary(*summary);
    }
    value["edid"] = std::move(edid);
    return value;
}

// Text form of one display: a header with id, name and persistent key, then rows indented by four
// spaces whose labels are padded to line up within each language.
void printDiagnosis(const DisplayInfo& display) {
    const auto indent = std::string(4, ' ');
    print("[" + std::to_string(display.id) + "] " + display.name + "  key=" + display.persistentKey());
    print(indent + L10n::t("连接   : ", "Connection : ") + display.connection.diagnosticLabel() +
          (display.connector.empty() ? "" : "  " + display.connector));
    auto& brightness = BrightnessEngine::shared();
    print(indent + L10n::t("亮度   : ", "Brightness : ") + Channels::label(brightness.channel(display)) + "  " +
          percent(brightness.brightness(display)));
    auto& audio = AudioEngine::shared();
    auto device = audio.device(display);
    print(indent + L10n::t("音量   : ", "Volume     : ") + Channels::label(audio.channel(display)) + "  " +
          (device ? device->name : std::string("—")) + "  " + percent(audio.volume(display)));
    print(indent + L10n::t("旋转   : ", "Rotation   : ") +
          (RotationEngine::isSupported(display) ? L10n::t("可用", "supported") : L10n::t("不可用", "unsupported")) +
          "  " + Rotations::label(display.rotation));
    if (display.connection.canCarryDDC()) print(indent + L10n::t("输入源 : ", "Input      : ") + inputText(display));
    auto modes = ModeEngine::allModes(display.id);
    auto hidpi = std::count_if(modes.begin(), modes.end(),
                               [](const DisplayMode& m) { return m.isHiDPI() && m.usableForDesktop; });
    print(indent + L10n::t(fmt::format("分辨率 : 共 {} 个模式，其中 HiDPI {} 个", modes.size(), hidpi),
                           fmt::format("Modes      : {} total, {} HiDPI", modes.size(), hidpi)));
}

}  // namespace

void diagCommand() {
    // The external links, counted without a word to any monitor; a machine
    // that adapts to its monitors counts those that answer over DDC/CI, since
    // its links include buses with nothing behind them.
    auto displays = DisplayRegistry::shared().onlineDisplays();
    std::size_t answering = 0;
    if (os::machine().adaptiveDDC())
        answering = static_cast<std::size_t>(std::count_if(displays.begin(), displays.end(), [](const DisplayInfo& d) {
            // Built-in panels are never counted, nor links that cannot carry DDC; of the rest,
            // only those the registry finds responsive.
            return !d.isBuiltin && d.connection.canCarryDDC() && DDCRegistry::shared().isResponsive(d);
        }));
    else
        answering = DDCRegistry::shared().availableChannelCount();
    // ddc and soft are facts of the machine, reported once above the per-display records.
    auto channels = std::to_string(answering);
    bool ddc = DDCService::isSupported();
    bool soft = PowerEngine::supportsSoftDisconnect();
    if (jsonOutput()) {
        auto doc = json::document();
        doc["ddcSupported"] = ddc;
        doc["externalDDCChannels"] = answering;
        doc["softDisconnect"] = soft;
        doc["displays"] = json::Value::array();
        for (const auto& display : displays) doc["displays"].push_back(diagnosis(display));
        return json::emit(doc);
    }
    print(L10n::t("DDC 支持: " + std::string(ddc ? "是" : "否") + "   外接 DDC 通道数: " + channels,
                  "DDC available: " + std::string(ddc ? "yes" : "no") + "   external DDC channels: " + channels));
    print(L10n::t(std::string("软断开支持: ") + (soft ? "是" : "否"),
                  std::string("Soft disconnect: ") + (soft ? "supported" : "unsupported")));
    print("");
    // Every online display gets a block, built-in ones included, though the channel count above
    // leaves them out.
    for (const auto& display : displays) printDiagnosis(display);
}

void detailsCommand() {
    auto display = requireDisplay(displayArgument());
    auto details = DetailsEngine::details(display);
    if (jsonOutput()) {
        auto doc = json::document();
        doc["display"] = detailsRecord(display, details);
        return json::emit(doc);
    }
    printLines(details.plainText());
}

// Three outputs: with a third word, the raw bytes go to that path, or unchanged to standard output
// for "-"; with "--json" and no path, or "-", a document with the bytes in hex; otherwise a
// summary line and a hex dump.
void edidCommand() {
    auto display = requireDisplay(displayArgument());
    auto data = DetailsEngine::rawEDID(display);
    if (!data) fail("no-edid", L10n::t("这块屏没有提供 EDID", "This display exposes no EDID"));
    const auto& args = arguments();
    // A document carries the bytes itself: "-" (the bytes alone) asks for nothing more.
    bool toFile = args.size() >= 3 && !(jsonOutput() && args[2] == "-");
    if (jsonOutput() && !toFile) {
        auto doc = json::document();
        doc["display"] = json::display(display);
        doc["bytes"] = data->size();
        doc["hex"] = hexBytes(*data);
        if (auto summary = EDIDSummary::decode(*data)) doc["summary"] = edidSummary(*summary);
        return json::emit(doc);
    }
    if (toFile) {
        std::string_view bytes(reinterpret_cast<const char*>(data->data()), data->size());
        if (args[2] == "-") {
            // The bytes alone, for a pipe into a decoder.
            if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0) exitWith(1);
            return;
        }
        auto path = expandingTilde(args[2]);
        // writeInto returns 0 on success, so any other value is an error number that strerror
        // turns into text for the message.
        if (auto error = writeInto(path, bytes)) {
            auto reason = std::string(std::strerror(error));
            fail("write-failed", L10n::t("无法写入 " + path.string() + "：" + reason, "Could not write " + path.string() + ": " + reason));
        }
        if (jsonOutput()) {
            auto doc = json::document();
            doc["display"] = json::display(display);
            doc["path"] = path.string();
            doc["bytes"] = data->size();
            return json::emit(doc);
        }
        auto count = std::to_string(data->size());
        print(L10n::t("已写入 " + path.string() + "（" + count + " 字节）", "Wrote " + path.string() + " (" + count + " bytes)"));
        return;
    }
    auto summary = EDIDSummary::decode(*data);
    // Bytes that do not decode as EDID print nothing in this mode.
    if (!summary) return;
    print(fmt::format("{} {} · 0x{:04x} · {}/{} · EDID {} · {} bytes", summary->manufacturer,
                      summary->modelName.value_or(""), summary->productCode, summary->year, summary->week,
                      summary->version, data->size()));
    std::string dump;
    for (std::size_t i = 0; i < data->size(); ++i) {
        // A line feed starts each new row of 16, and every byte is followed by a space: 128 bytes
        // make 8 rows.
        if (i > 0 && i % 16 == 0) dump += '\n';
        dump += fmt::format("{:02x} ", (*data)[i]);
    }
    printLines(dump);
}

// With no third word, the name is shown. "-", or any word restoresSystemName accepts, clears the
// custom name; any other word becomes the new name.
void nameCommand() {
    auto display = requireDisplay(displayArgument());
    const auto& args = arguments();
    auto& store = DisplayNameStore::shared();
    if (args.size() < 3 && jsonOutput()) {
        auto doc = json::document();
        doc["display"] = json::display(display);
        json::setIf(doc, "customName", store.name(display.persistentKey()));
        return json::emit(doc);
    }
    if (args.size() < 3) {
        print(display.name + "  (" + display.persistentKey() + ")");
        if (auto custom = store.name(display.persistentKey()))
            print(L10n::t("自定义名称：", "Custom name: ") + *custom +
                  L10n::t("（用 - 恢复系统名称）", " (pass - to restore the system name)"));
        return;
    }
    const auto& argument = args[2];
    // "-" skips the check because it is never stored as a name.
    if (argument != "-" && os::holdsControlCharacters(argument))
        fail("control-characters", L10n::t("名称不能包含控制字符", "A name cannot hold control characters"));
    bool restores = argument == "-" || DisplayNameStore::restoresSystemName(argument);
    // When storing fails, failNotStored stops the run before anything is printed or emitted.
    if (!store.setName(restores ? std::nullopt : std::optional(argument), display.persistentKey())) failNotStored();
    if (jsonOutput()) {
        // The display under the name it has now.
        auto renamed = display;
        // The online displays are read again so the document shows the new name; if the display is
        // no longer listed, the copy taken before the change is used.
        for (const auto& d : DisplayRegistry::shared().onlineDisplays())
            if (d.id == display.id) renamed = d;
        auto doc = json::document();
        doc["display"] = json::display(renamed);
        json::setIf(doc, "customName", store.name(display.persistentKey()));
        doc["changed"] = true;
        return json::emit(doc);
    }
    if (restores) {
        print(L10n::t("已恢复系统名称", "System name restored"));
        return;
    }
    print(L10n::t("已重命名为「", "Renamed to “") + os::validUTF8(argument) + L10n::t("」", "”"));
}

// The count comes from args[1], since log takes no display; "log abc" falls back to the default.
void logCommand() {
    const auto& args = arguments();
    std::int64_t count = kDefaultLogLines;
    if (args.size() >= 2)
        if (auto parsed = signedInteger(args[1])) count = *parsed;
    // A negative count asks for that many lines from the end, as `tail -5` does.
    std::uint64_t wanted = count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);

    const auto& path = Log::fileURL();
    // Only the last kMaxTailBytes of the file are read, so no more text than that is shown,
    // however many lines are asked for.
    auto tail = Log::readTail(path, Log::kMaxTailBytes);
    if (!tail && jsonOutput()) {
        auto doc = json::document();
        doc["path"] = path.string();
        doc["exists"] = false;
        doc["lines"] = json::Value::array();
        return json::emit(doc);
    }
    if (!tail) {
        print(L10n::t("还没有日志：", "No log yet: ") + path.string());
        return;
    }
    const std::string& text = *tail;

    // The pieces between line feeds, empty ones kept: find where the last
    // `wanted` of them begin.
    std::size_t start = text.size() + 1;
    std::uint64_t taken = 0;
    // Reaching 0 means the whole text is taken, so asking for more pieces than exist shows all of
    // them.
    while (taken < wanted && start > 0) {
        auto feed = start >= 2 ? text.rfind('\n', start - 2) : std::string::npos;
        start = feed == std::string::npos ? 0 : feed + 1;
        ++taken;
    }
    // A count of 0 leaves start at size + 1, which substr would reject, so it gets an empty view
    // instead.
    auto shown = wanted == 0 ? std::string_view() : std::string_view(text).substr(start);
    if (jsonOutput()) {
        auto doc = json::document();
        doc["path"] = path.string();
        doc["exists"] = true;
        // The pieces the text prints, one string each; none for a count of 0.
        doc["lines"] = json::Value::array();
        // "b\n" gives the strings "b" and "", matching the two pieces counted above.
        for (; wanted > 0;) {
            auto feed = shown.find('\n');
            doc["lines"].push_back(std::string(shown.substr(0, feed)));
            if (feed == std::string_view::npos) break;
            shown.remove_prefix(feed + 1);
        }
        return json::emit(doc);
    }
    // The chosen pieces, then a line naming the log's path.
    printLines(shown);
    print("— " + path.string());
}

// Failures only change the closing summary line and the failures count; the command returns
// normally either way and sets no exit status.
void compatCommand() {
    int failures = 0;
    if (jsonOutput()) {
        auto doc = json::document();
        doc["checks"] = json::Value::array();
        for (const auto& check : Platform::compatibilityReport()) {
            if (!check.ok) ++failures;
            doc["checks"].push_back({{"name", check.name}, {"ok", check.ok}, {"detail", check.detail}});
        }
        doc["failures"] = failures;
        return json::emit(doc);
    }
    for (const auto& check : Platform::compatibilityReport()) {
        if (!check.ok) ++failures;
        // The details start in one column unless a check's name is longer than 38 characters.
        print(std::string(check.ok ? "✅" : "❌") + "  " + paddedCheckName(check.name) + check.detail);
    }
    print("");
    if (failures == 0)
        print(L10n::t("全部通过 —— 这台机器上 Halvane 的所有通道都可用。",
                      "All clear — every channel Halvane depends on is available on this machine."));
    else
        print(std::to_string(failures) +
              L10n::t(" 项不可用。对应功能会自动降级，不会崩溃；把这份输出贴进 issue 即可。",
                      " unavailable. The matching features degrade rather than crash — paste this output into an issue."));
}

}  // namespace halvane::cli
