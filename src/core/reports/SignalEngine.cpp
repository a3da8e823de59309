/*
 * Gathers what is known about one display's signal from two sources. The screen whose
 * NSScreenNumber equals the display ID gives the refresh intervals, the EDR values and the colour
 * space name. The framebuffer's ColorElements give the bit depth, the pixel encodings and the HDR
 * and DSC flags, once virtual elements are dropped. The SignalInfo methods turn these numbers into
 * labels and yes-or-no answers against one shared headroom threshold.
 */
#include "core/reports/SignalEngine.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/displays/IOKitBridge.h"
#include "core/services/L10n.h"
#include "os/Machine.h"

namespace halvane {
namespace {

// Some headroom, as opposed to none.
constexpr double kHeadroomThreshold = 1.001;
// Only the first twelve non-virtual elements, in registry order, become raw lines; the rest still
// count towards depth, encodings and flags.
constexpr std::size_t kMaxRawElements = 12;

// Screens whose description has no NSScreenNumber are skipped; nullopt when no screen's number
// equals the ID.
std::optional<os::Screen> screenOf(DisplayID id) {
    for (auto& screen : os::machine().screens().screens()) {
        auto number = screen.deviceDescription.find("NSScreenNumber");
        if (number == screen.deviceDescription.end()) continue;
        if (auto value = number->second.integerValue(); value && static_cast<std::uint32_t>(*value) == id)
            return std::move(screen);
    }
    return std::nullopt;
}

// Empty when there is no framebuffer service or ColorElements array, or when any entry is not a
// dictionary, so one odd entry discards the whole list.
std::vector<os::PropertyDictionary> colorElements(DisplayID id) {
    std::vector<os::PropertyDictionary> elements;
    auto service = IOKitBridge::framebufferService(id);
    if (!service) return elements;
    auto& registry = os::machine().ioRegistry();
    if (auto property = registry.property(*service, "ColorElements")) {
        if (const auto* list = property->get<os::PropertyArray>()) {
            bool allDictionaries = std::all_of(list->begin(), list->end(),
                                               [](const os::PropertyValue& v) { return v.is<os::PropertyDictionary>(); });
            if (allDictionaries)
                for (const auto& element : *list) elements.push_back(*element.get<os::PropertyDictionary>());
        }
    }
    registry.release(*service);
    return elements;
}

// A key's value when it is a number.
const os::PropertyValue* number(const os::PropertyDictionary& element, const char* key) {
    auto it = element.find(key);
    if (it == element.end() || !it->second.realValue()) return nullptr;
    return &it->second;
}

// The fallback answers for a missing key, a value that is not a number, and a number with no
// integer value.
std::int64_t integerOr(const os::PropertyDictionary& element, const char* key, std::int64_t fallback) {
    const auto* value = number(element, key);
    auto integer = value ? value->integerValue() : std::nullopt;
    return integer.value_or(fallback);
}

// False unless the key holds a number whose boolean reading is true.
bool flag(const os::PropertyDictionary& element, const char* key) {
    const auto* value = number(element, key);
    return value != nullptr && value->boolValue().value_or(false);
}

}  // namespace

std::string_view SignalInfo::label(Encoding encoding) {
    switch (encoding) {
        case Encoding::rgb: return "RGB";
        case Encoding::ycbcr444: return "YCbCr 4:4:4";
        case Encoding::ycbcr422: return "YCbCr 4:2:2";
        case Encoding::ycbcr420: return "YCbCr 4:2:0";
    }
    return "";
}

bool SignalInfo::isVariableRefresh() const {
    // A span of more than 1 Hz counts as variable, so a range of 59.94 to 60 Hz reads as fixed.
    return refreshRange && refreshRange->second - refreshRange->first > 1.0;
}

std::optional<std::string> SignalInfo::refreshLabel() const {
    if (!refreshRange) return std::nullopt;
    // A fixed rate shows the highest end, rounded: a range of 60 to 60.2 gives "60 Hz".
    if (isVariableRefresh()) return fmt::format("{:.0f}–{:.0f} Hz", refreshRange->first, refreshRange->second);
    return fmt::format("{:.0f} Hz", refreshRange->second);
}

bool SignalInfo::isHDRActive() const { return edrHeadroom > kHeadroomThreshold; }
bool SignalInfo::isHDRCapable() const { return edrPotential > kHeadroomThreshold || supportsHDRSignal; }
bool SignalInfo::isReferenceDisplay() const { return referenceHeadroom > kHeadroomThreshold; }

std::string SignalInfo::hdrDescription() const {
    if (isHDRActive()) {
        auto headroom = fmt::format("{:.1f}", edrHeadroom);
        return L10n::t("已开启，余量 " + headroom + "×", "active, " + headroom + "× headroom");
    }
    if (edrPotential > kHeadroomThreshold) {
        auto potential = fmt::format("{:.1f}", edrPotential);
        return L10n::t("可用，当前未开启（最高 " + potential + "×）", "available, not in use (up to " + potential + "×)");
    }
    if (supportsHDRSignal)
        return L10n::t("显示器链路支持 HDR 信号，但 macOS 没有给出 EDR 余量，实际用不上",
                       "the link can carry an HDR signal, but macOS grants no EDR headroom, so it is not usable");
    return L10n::t("不支持", "not supported");
}

namespace SignalEngine {

SignalInfo info(const DisplayInfo& display) {
    SignalInfo info;
    auto screen = screenOf(display.id);
    // Intervals are seconds per frame and both must be positive to divide by. Example: intervals
    // 1/48 and 1/120 s give 48 to 120 Hz; min and max keep the pair ordered.
    if (screen && screen->maximumRefreshInterval > 0 && screen->minimumRefreshInterval > 0) {
        double a = 1 / screen->maximumRefreshInterval, b = 1 / screen->minimumRefreshInterval;
        info.refreshRange = std::pair(std::min(a, b), std::max(a, b));
    }

    std::vector<os::PropertyDictionary> remaining;
    for (auto& element : colorElements(display.id))
        if (!flag(element, "IsVirtual")) remaining.push_back(std::move(element));

    std::set<std::int64_t> encodings;
    for (const auto& element : remaining) {
        // The first depth read sets the maximum and later ones only raise it: depths 8, 10, 8 give
        // 10.
        if (const auto* depth = number(element, "Depth"); depth && depth->integerValue())
            info.maximumBitDepth = std::max(info.maximumBitDepth.value_or(*depth->integerValue()), *depth->integerValue());
        if (const auto* encoding = number(element, "PixelEncoding"); encoding && encoding->integerValue())
            encodings.insert(*encoding->integerValue());
        // A DynamicRange of 1 on any non-virtual element marks the link as able to carry HDR.
        if (integerOr(element, "DynamicRange", -1) == 1) info.supportsHDRSignal = true;
        if (flag(element, "SupportsDSC")) info.supportsDSC = true;
    }
    // Only the numbers 0 to 3 map to an Encoding; others are dropped here but still show in the
    // raw lines, where missing fields print as -1.
    for (auto raw : encodings)
        if (raw >= 0 && raw <= 3) info.encodings.push_back(static_cast<SignalInfo::Encoding>(raw));
    for (std::size_t i = 0; i < std::min(remaining.size(), kMaxRawElements); ++i) {
        const auto& e = remaining[i];
        info.rawElements.push_back(fmt::format("encoding {} · {}-bit · colorimetry {} · range {} · eotf {}",
                                               integerOr(e, "PixelEncoding", -1), integerOr(e, "Depth", -1),
                                               integerOr(e, "Colorimetry", -1), integerOr(e, "DynamicRange", -1),
                                               integerOr(e, "EOTF", -1)));
    }

    // The window server is asked only when there is no screen or it gives no name.
    if (screen && screen->colorSpaceLocalizedName) info.colorSpaceName = screen->colorSpaceLocalizedName;
    else info.colorSpaceName = os::machine().windowServer().colorSpaceName(display.id);

    // Without a screen the EDR values keep their defaults, 1.0, 1.0 and 0, which all count as no
    // headroom.
    if (screen) {
        info.edrHeadroom = screen->maximumExtendedDynamicRangeColorComponentValue;
        info.edrPotential = screen->maximumPotentialExtendedDynamicRangeColorComponentValue;
        info.referenceHeadroom = screen->maximumReferenceExtendedDynamicRangeColorComponentValue;
    }
    return info;
}

}  // namespace SignalEngine
}  // namespace halvane
