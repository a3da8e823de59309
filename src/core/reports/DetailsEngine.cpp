/*
 * Gathers what is known about one display from its property dictionary, its mode list, the other
 * engines and an EDID block into a DisplayDetails record, and renders that record as a title, an
 * underline and aligned label/value rows. details fills the record in one pass and takes its EDID
 * from rawEDID, which asks the DDC service first and only then searches the I/O registry for a
 * block whose vendor and product match. plainText pads labels with displayWidth, which counts wide
 * East Asian scalars as two columns, so the translated labels and the English ones line up on the
 * same value column. leadingColumns uses the same width rule to cut text to a column budget.
 */
#include "core/reports/DetailsEngine.h"

#include <cmath>

#include <fmt/format.h>

#include "core/ddc/DDCRegistry.h"
#include "core/displays/EDIDSummary.h"
#include "core/displays/ConnectionType.h"
#include "core/displays/IOKitBridge.h"
#include "core/modes/ModeEngine.h"
#include "core/modes/RotationEngine.h"
#include "core/picture/AudioEngine.h"
#include "core/picture/BrightnessEngine.h"
#include "core/picture/ColorEngine.h"
#include "core/services/L10n.h"
#include "os/Machine.h"
#include "os/IORegistry.h"

namespace halvane {
namespace {

// Values start at column 20 when the label is narrower: "Connection" (10 columns) gets 10 spaces,
// "亮度通道" (4 wide scalars, 8 columns) gets 12; a label of 20 or more columns gets a single space.
constexpr std::size_t kLabelColumn = 20;
// A short or empty title still gets an underline of 8 box characters.
constexpr std::size_t kMinimumUnderline = 8;

// The EDID properties a registry service may carry, in the order they are tried.
constexpr const char* kEDIDServiceClasses[] = {"DCPAVServiceProxy", "AppleCLCD2", "IODisplayConnect"};

// The bytes of the scalar that starts at `i`; a malformed byte is one of its own.
std::size_t sequenceLength(std::string_view text, std::size_t i) {
    auto byte = static_cast<unsigned char>(text[i]);
    // The lead byte decides the length: 1 below 0x80, 2 for 110xxxxx, 3 for 1110xxxx, 4 for
    // 11110xxx; a continuation byte or 0xF8 and above yields 0.
    std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
    // A bad lead byte, or a sequence that would run past the end (0xC3 as the last byte), counts
    // as one byte, so the caller always advances. Continuation bytes are not checked.
    return length == 0 || i + length > text.size() ? 1 : length;
}

// Decodes UTF-8 into scalars; a malformed byte counts as one scalar of its own.
std::vector<char32_t> scalars(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        auto length = sequenceLength(text, i);
        // The mask keeps the lead byte's payload bits: 0x1F for 2 bytes, 0x0F for 3, 0x07 for 4.
        // For 0xC3 0xA9, 0x03 shifted by 6 or'd with 0x29 gives 0xE9. A malformed single byte such
        // as 0x80 stays as scalar 0x80.
        char32_t scalar = length == 1 ? byte : byte & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) scalar = scalar << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(scalar);
        i += length;
    }
    return out;
}

// Listed East Asian wide and fullwidth blocks take two columns; every other scalar, combining
// marks and malformed bytes included, takes one.
bool isWide(char32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE6F) || (c >= 0xFF00 && c <= 0xFF60) ||
           (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

// A key counts only when its value is a number.
std::optional<double> realKey(const os::PropertyDictionary& info, const char* key) {
    auto it = info.find(key);
    // A string-typed value yields absent instead of being handed to realValue, so only numeric
    // properties become numbers.
    if (it == info.end() || it->second.is<std::string>()) return std::nullopt;
    return it->second.realValue();
}

std::optional<std::int64_t> integerKey(const os::PropertyDictionary& info, const char* key) {
    auto it = info.find(key);
    if (it == info.end()) return std::nullopt;
    return it->second.integerValue();
}

std::optional<bool> boolKey(const os::PropertyDictionary& info, const char* key) {
    auto it = info.find(key);
    if (it == info.end()) return std::nullopt;
    return it->second.boolValue();
}

// Whether an EDID block names this display's vendor and product: a registry
// entry's block is taken only when it belongs to the display asked about.
bool describes(const os::Bytes& block, const DisplayInfo& display) {
    if (block.size() < EDIDLayout::baseBlockSize) return false;
    // EDID stores the manufacturer big-endian and the product code little-endian: bytes 0x34, 0x12
    // at productCode give 0x1234. Blocks shorter than the base block are rejected before any byte
    // is read.
    std::uint32_t vendor = block[EDIDLayout::manufacturer] << 8 | block[EDIDLayout::manufacturer + 1];
    std::uint32_t product = block[EDIDLayout::productCode] | block[EDIDLayout::productCode + 1] << 8;
    return vendor == display.vendor && product == display.model;
}

std::optional<os::Bytes> registryEDID(const DisplayInfo& display) {
    // The display's own framebuffer first: a search by vendor and product
    // cannot tell twins apart, so a twin's EDID is only ever its own.
    if (auto own = IOKitBridge::ownEDID(display.id); own && describes(*own, display)) return own;
    // A twin whose own framebuffer gives no matching block gets no EDID at all rather than a
    // twin's.
    if (display.isTwin()) return std::nullopt;
    auto& registry = os::machine().ioRegistry();
    // Classes are tried in order and the first class with a matching block wins; later classes are
    // not searched.
    for (const char* className : kEDIDServiceClasses) {
        auto services = registry.matchingServices(className);
        if (!services) continue;
        std::optional<os::Bytes> found;
        for (auto service : *services) {
            for (const char* key : IOKitBridge::kEDIDProperties) {
                // Only the key loop stops after a match; the service loop keeps going so that
                // every service in the list is still released.
                if (found) break;
                auto value = registry.property(service, key);
                if (const auto* bytes = value ? value->get<os::Bytes>() : nullptr;
                    bytes != nullptr && describes(*bytes, display))
                    found = *bytes;
            }
            registry.release(service);
        }
        if (found) return found;
    }
    return std::nullopt;
}

void row(std::vector<std::string>& lines, const std::string& label, const std::optional<std::string>& value) {
    // An absent or empty value drops the whole row, so an unknown connector or an empty encoding
    // list leaves no line.
    if (!value || value->empty()) return;
    auto width = DetailsEngine::displayWidth(label);
    lines.push_back(label + std::string(width < kLabelColumn ? kLabelColumn - width : 1, ' ') +
                    escapeControlCharacters(*value));
}

std::string edidValue(const std::optional<os::Bytes>& raw, const std::optional<EDIDSummary>& summary) {
    // Three states: no block at all, a block that EDIDSummary could not decode, and a decoded
    // block with its byte count and version.
    if (!raw) return L10n::t("该显示器未提供", "not exposed by this display");
    if (!summary) return L10n::t("已读取但无法解析", "read but could not be parsed");
    auto count = std::to_string(raw->size());
    return L10n::t(count + " 字节 · 版本 " + summary->version + "（可导出）",
                   count + " bytes · version " + summary->version + " (exportable)");
}

}  // namespace

std::optional<double> DisplayDetails::diagonalInches() const {
    if (!physicalSizeMM || physicalSizeMM->first <= 0 || physicalSizeMM->second <= 0) return std::nullopt;
    // Millimetres to inches along the diagonal: 600 × 340 mm gives about 689.6 mm, so about 27.2
    // inches. A missing or non-positive side gives absent.
    return std::hypot(physicalSizeMM->first, physicalSizeMM->second) / 25.4;
}

std::optional<double> DisplayDetails::pixelsPerInch() const {
    auto diagonal = diagonalInches();
    if (!diagonal || !nativePixelSize) return std::nullopt;
    // Pixel diagonal over inch diagonal: 3840 × 2160 on 27.2 inches gives about 4406 / 27.2, so
    // about 162.
    return std::hypot(nativePixelSize->first, nativePixelSize->second) / *diagonal;
}

std::string DisplayDetails::plainText() const {
    // The report is printed line by line: outside text is escaped here, so a
    // name or an EDID string cannot start a line of its own.
    auto title = escapeControlCharacters(name);
    std::vector<std::string> lines{title};
    std::string underline;
    // The underline length counts scalars, not columns: an 11-scalar title gets 11 characters, and
    // a title of 4 CJK scalars gets the minimum of 8.
    for (std::size_t i = 0; i < std::max(scalars(title).size(), kMinimumUnderline); ++i) underline += "─";
    lines.push_back(underline);

    row(lines, L10n::t("连接", "Connection"), connection.diagnosticLabel());
    row(lines, L10n::t("标识", "Identity"),
        fmt::format("vendor 0x{:x} · product 0x{:x} · serial {}", vendorID, productID, serialNumber));
    row(lines, L10n::t("持久标识", "Persistent key"), persistentKey);
    row(lines, L10n::t("接口", "Connector"), connector);
    // A zero or negative year skips the row, as does a missing week.
    if (manufactureWeek && manufactureYear && *manufactureYear >= 1)
        row(lines, L10n::t("生产", "Manufactured"),
            L10n::t(fmt::format("{} 年第 {} 周", *manufactureYear, *manufactureWeek),
                    fmt::format("week {} of {}", *manufactureWeek, *manufactureYear)));
    if (physicalSizeMM) {
        auto size = fmt::format("{:.0f} × {:.0f} mm", physicalSizeMM->first, physicalSizeMM->second);
        if (auto diagonal = diagonalInches(); diagonal && physicalSizeMM->second > 0)
            size += fmt::format("  ({:.1f}\")", *diagonal);
        row(lines, L10n::t("面板尺寸", "Panel size"), size);
    }
    if (nativePixelSize)
        row(lines, L10n::t("原生分辨率", "Native resolution"),
            fmt::format("{:.0f} × {:.0f}", nativePixelSize->first, nativePixelSize->second));
    if (auto ppi = pixelsPerInch()) row(lines, "PPI", fmt::format("{:.0f}", *ppi));
    // Only a known signal kind prints; an absent isDigital leaves the row out.
    if (isDigital) row(lines, L10n::t("信号", "Signal"), *isDigital ? L10n::t("数字", "Digital") : L10n::t("模拟", "Analogue"));
    if (whitePoint)
        row(lines, L10n::t("白点", "White point"), fmt::format("x {:.4f}  y {:.4f}", whitePoint->first, whitePoint->second));
    if (currentMode) row(lines, L10n::t("当前模式", "Current mode"), currentMode->describe());
    row(lines, L10n::t("模式数", "Modes"),
        L10n::t(fmt::format("{} 个，HiDPI {} 个", modeCount, hiDPIModeCount),
                fmt::format("{} total, {} HiDPI", modeCount, hiDPIModeCount)));
    row(lines, L10n::t("亮度通道", "Brightness channel"), Channels::label(brightnessChannel));
    row(lines, L10n::t("音量通道", "Volume channel"), Channels::label(volumeChannel));
    row(lines, "DDC", hasDDC ? L10n::t("可用", "available") : L10n::t("不可用", "unavailable"));
    row(lines, L10n::t("旋转", "Rotation"), rotationSupported ? L10n::t("支持", "supported") : L10n::t("不支持", "unsupported"));
    row(lines, L10n::t("颜色配置", "Colour profile"), colorProfile);
    row(lines, L10n::t("色彩空间", "Colour space"), signal.colorSpaceName);
    if (auto refresh = signal.refreshLabel()) {
        // The variable marker is added only when a refresh label exists.
        if (signal.isVariableRefresh()) *refresh += L10n::t("（可变）", " (variable)");
        row(lines, L10n::t("刷新率", "Refresh rate"), refresh);
    }
    if (signal.maximumBitDepth)
        row(lines, L10n::t("最高位深", "Max bit depth"),
            L10n::t(std::to_string(*signal.maximumBitDepth) + " bit", std::to_string(*signal.maximumBitDepth) + "-bit"));
    std::vector<std::string_view> encodings;
    for (auto encoding : signal.encodings) encodings.push_back(SignalInfo::label(encoding));
    row(lines, L10n::t("信号编码", "Signal encodings"), fmt::format("{}", fmt::join(encodings, ", ")));
    row(lines, "HDR", signal.hdrDescription());
    if (signal.isReferenceDisplay()) {
        auto headroom = fmt::format("{:.1f}", signal.referenceHeadroom);
        row(lines, "XDR", L10n::t("参考模式余量 " + headroom + "×", "reference headroom " + headroom + "×"));
    }
    row(lines, "DSC", signal.supportsDSC ? L10n::t("支持", "supported") : L10n::t("不支持", "not supported"));
    // The summary is decoded only when a raw block exists; edidValue then tells a missing block
    // from an unparsable one.
    auto summary = rawEDID ? EDIDSummary::decode(*rawEDID) : std::nullopt;
    row(lines, "EDID", edidValue(rawEDID, summary));
    if (summary) {
        row(lines, L10n::t("EDID 厂商", "EDID vendor"), fmt::format("{}  0x{:04x}", summary->manufacturer, summary->productCode));
        row(lines, L10n::t("EDID 型号", "EDID model"), summary->modelName);
    }
    // Rows are joined with newlines and no trailing newline.
    return fmt::format("{}", fmt::join(lines, "\n"));
}

namespace DetailsEngine {

std::size_t displayWidth(std::string_view text) {
    std::size_t width = 0;
    // "显示器 A" has three wide scalars, a space and a letter: 8 columns.
    for (auto scalar : scalars(text)) width += isWide(scalar) ? 2 : 1;
    return width;
}

std::string leadingColumns(std::string_view text, std::size_t columns) {
    std::size_t width = 0, end = 0;
    for (auto scalar : scalars(text)) {
        width += isWide(scalar) ? 2 : 1;
        if (width > columns) break;
        // The byte end moves by the same sequenceLength that scalars used, so it stays on scalar
        // boundaries. For "ab中" with 3 columns, a and b bring end to 2, and 中 would reach 4
        // columns, so the result is "ab".
        end += sequenceLength(text, end);
    }
    return std::string(text.substr(0, end));
}

std::optional<DisplayDetails::Size> nativePixelSize(const std::vector<DisplayMode>& modes) {
    std::vector<const DisplayMode*> candidates;
    for (const auto& mode : modes)
        if (mode.isNative()) candidates.push_back(&mode);
    // With no native mode, every mode is a candidate.
    if (candidates.empty())
        for (const auto& mode : modes) candidates.push_back(&mode);
    const DisplayMode* kept = nullptr;
    double keptArea = 0;
    for (const auto* mode : candidates) {
        // The area is computed in double so that large pixel sizes cannot overflow an integer
        // product.
        double area = static_cast<double>(mode->pixelWidth) * static_cast<double>(mode->pixelHeight);
        // The strict comparison keeps the first of equal areas.
        if (kept == nullptr || area > keptArea) {
            kept = mode;
            keptArea = area;
        }
    }
    // Only an empty mode list leaves nothing kept.
    if (kept == nullptr) return std::nullopt;
    return DisplayDetails::Size{static_cast<double>(kept->pixelWidth), static_cast<double>(kept->pixelHeight)};
}

DisplayDetails details(const DisplayInfo& display) {
    DisplayDetails d;
    // With no dictionary, every key lookup below is absent instead of failing.
    auto info = CoreDisplayInfo::dictionary(display.id).value_or(os::PropertyDictionary{});
    double horizontal = realKey(info, "DisplayHorizontalImageSize").value_or(0);
    double vertical = realKey(info, "DisplayVerticalImageSize").value_or(0);
    auto modes = ModeEngine::allModes(display.id);

    d.name = display.name;
    d.displayID = display.id;
    d.persistentKey = display.persistentKey();
    d.connector = display.connector;
    d.manufactureWeek = integerKey(info, "DisplayWeekManufacture");
    d.manufactureYear = integerKey(info, "DisplayYearManufacture");
    // The size is kept only when the width is positive; a zero height survives here, and
    // diagonalInches then rejects it.
    if (horizontal > 0) d.physicalSizeMM = DisplayDetails::Size{horizontal, vertical};
    d.isDigital = boolKey(info, "IODisplayIsDigital");
    if (auto x = realKey(info, "DisplayWhitePointX"))
        d.whitePoint = DisplayDetails::Point{*x, realKey(info, "DisplayWhitePointY").value_or(0)};
    d.currentMode = display.currentMode;
    d.nativePixelSize = nativePixelSize(modes);
    d.modeCount = static_cast<std::int64_t>(modes.size());
    // HiDPI modes are counted only when also usable for the desktop, while modeCount counts every
    // mode.
    d.hiDPIModeCount = std::count_if(modes.begin(), modes.end(),
                                     [](const DisplayMode& m) { return m.isHiDPI() && m.usableForDesktop; });
    d.connection = display.connection;
    d.vendorID = display.vendor;
    d.productID = display.model;
    d.serialNumber = display.serial;
    d.brightnessChannel = BrightnessEngine::shared().channel(display);
    d.volumeChannel = AudioEngine::shared().channel(display);
    d.hasDDC = DDCRegistry::shared().isResponsive(display);
    d.rotationSupported = RotationEngine::isSupported(display);
    d.colorProfile = ColorEngine::currentProfileName(display.id);
    d.signal = SignalEngine::info(display);
    d.rawEDID = rawEDID(display);
    return d;
}

std::optional<DisplayDetails::Size> nativePixelSize(const DisplayInfo& display) {
    return nativePixelSize(ModeEngine::allModes(display.id));
}

std::optional<os::Bytes> rawEDID(const DisplayInfo& display) {
    // Built-in displays never report an EDID here.
    if (display.isBuiltin) return std::nullopt;
    // An EDID read over DDC is preferred; the registry search is the fallback when there is no
    // service or it returns no block.
    if (auto ddc = DDCRegistry::shared().service(display))
        if (auto block = ddc->edid()) return os::Bytes(block->begin(), block->end());
    return registryEDID(display);
}

}  // namespace DetailsEngine
}  // namespace halvane
