#pragma once
// Monitor input sources (VCP 0x60): the eight known MCCS codes with their
// labels, and reading and switching a display's input over DDC.
#include <cstdint>
#include <optional>
#include <string>

#include "core/displays/DisplayModel.h"

namespace halvane {

enum class InputSource : std::uint16_t {
    vga1 = 0x01,
    dvi1 = 0x03,
    dvi2 = 0x04,
    displayPort1 = 0x0F,
    displayPort2 = 0x10,
    hdmi1 = 0x11,
    hdmi2 = 0x12,
    usbC = 0x1B,
};

namespace InputSources {
inline constexpr InputSource allCases[] = {InputSource::vga1,         InputSource::dvi1,  InputSource::dvi2,
                                           InputSource::displayPort1, InputSource::displayPort2,
                                           InputSource::hdmi1,        InputSource::hdmi2, InputSource::usbC};
std::optional<InputSource> fromRawValue(std::uint16_t code);
std::string label(InputSource source);
inline std::uint16_t id(InputSource source) { return static_cast<std::uint16_t>(source); }
// The first source whose label, lower-cased without spaces, equals the
// lower-cased argument.
std::optional<InputSource> matching(const std::string& argument);
}  // namespace InputSources

namespace InputEngine {
// A known code's label, else "Input 0x05" / "输入 0x05".
std::string label(std::uint16_t rawValue);
std::optional<std::uint16_t> currentRawValue(const DisplayInfo& display);
std::optional<InputSource> current(const DisplayInfo& display);
bool select(std::uint16_t rawValue, const DisplayInfo& display);
bool select(InputSource source, const DisplayInfo& display);
}  // namespace InputEngine

}  // namespace halvane
