/*
 * Maps the eight known input codes to labels and back, and reads or writes the input source VCP
 * through the display's DDC service from DDCRegistry. Codes outside the known cases still pass
 * through as raw numbers, both when read and when switched.
 */
#include "core/ddc/InputEngine.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/ddc/DDCRegistry.h"
#include "core/services/L10n.h"
#include "core/services/RawValue.h"
#include "core/services/Log.h"

namespace halvane {

namespace InputSources {

// Finds the case in allCases whose id equals code.
std::optional<InputSource> fromRawValue(std::uint16_t code) { return caseWithRawValue(allCases, code, id); }

std::string label(InputSource source) {
    switch (source) {
        case InputSource::vga1: return "VGA";
        case InputSource::dvi1: return "DVI 1";
        case InputSource::dvi2: return "DVI 2";
        case InputSource::displayPort1: return "DisplayPort 1";
        case InputSource::displayPort2: return "DisplayPort 2";
        case InputSource::hdmi1: return "HDMI 1";
        case InputSource::hdmi2: return "HDMI 2";
        case InputSource::usbC: return "USB-C";
    }
    return {};
}

// Only the label loses its spaces. "DisplayPort1" or "displayport1" match DisplayPort 1, but "hdmi
// 1" keeps its space and matches nothing. "usb-c" matches USB-C because the hyphen stays on both
// sides.
std::optional<InputSource> matching(const std::string& argument) {
    auto lower = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    auto wanted = lower(argument);
    for (auto source : allCases) {
        auto name = lower(label(source));
        std::erase(name, ' ');
        if (name == wanted) return source;
    }
    return std::nullopt;
}

}  // namespace InputSources

namespace InputEngine {

std::string label(std::uint16_t rawValue) {
    if (auto source = InputSources::fromRawValue(rawValue)) return InputSources::label(*source);
    // Example: 0x05 is no known case, so it gives "Input 0x05" in English, with two upper-case hex
    // digits.
    return fmt::format("{} 0x{:02X}", L10n::t("输入", "Input"), rawValue);
}

std::optional<std::uint16_t> currentRawValue(const DisplayInfo& display) {
    auto ddc = DDCRegistry::shared().service(display);
    if (!ddc) return std::nullopt;
    auto reading = ddc->read(VCP::inputSource);
    if (!reading) return std::nullopt;
    // Only the current value is returned; the reading's other fields are dropped.
    return reading->current;
}

std::optional<InputSource> current(const DisplayInfo& display) {
    auto code = currentRawValue(display);
    return code ? InputSources::fromRawValue(*code) : std::nullopt;
}

bool select(std::uint16_t rawValue, const DisplayInfo& display) {
    auto ddc = DDCRegistry::shared().service(display);
    if (!ddc) return false;
    Log::info(fmt::format("switching {} to input 0x{:x}", display.name, rawValue));
    // The code is sent as given, whether or not it is a known case.
    return ddc->write(VCP::inputSource, rawValue);
}

bool select(InputSource source, const DisplayInfo& display) {
    auto ddc = DDCRegistry::shared().service(display);
    if (!ddc) return false;
    Log::info(fmt::format("switching {} to input {}", display.name, InputSources::label(source)));
    return ddc->write(VCP::inputSource, InputSources::id(source));
}

}  // namespace InputEngine
}  // namespace halvane
