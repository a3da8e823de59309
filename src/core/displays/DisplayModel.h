#pragma once
// The picture of a display that every engine and command shares: the value
// record DisplayInfo, the DisplayMode record, and the small enumerations with
// their user-facing labels.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/displays/ConnectionType.h"
#include "os/WindowServer.h"
#include "os/Text.h"

namespace halvane {

using DisplayID = std::uint32_t;

// IOKit's display-mode flag bits.
namespace ModeFlags {
inline constexpr std::uint32_t valid = 0x1;
inline constexpr std::uint32_t safe = 0x2;
inline constexpr std::uint32_t defaultMode = 0x4;
inline constexpr std::uint32_t interlaced = 0x40;
inline constexpr std::uint32_t neverShow = 0x80;
inline constexpr std::uint32_t stretched = 0x800;
inline constexpr std::uint32_t native = 0x2000000;
}  // namespace ModeFlags

struct DisplayMode {
    std::string id;  // "cgs:<number>" or "cg:<IO display mode ID>"
    std::optional<std::int32_t> cgsNumber;
    os::PublicModeRef cgMode;
    std::int64_t width = 0, height = 0;
    std::int64_t pixelWidth = 0, pixelHeight = 0;
    double refreshRate = 0;
    std::uint32_t ioFlags = 0;
    std::optional<std::int64_t> dpi;
    bool usableForDesktop = false;
    // The scale the window server's mode record states (0 when it states none).
    double recordScale = 0;

    bool isHiDPI() const { return width < pixelWidth; }
    std::int64_t scaleFactor() const;
    // The scale shown: a fractional scale the record states (1.5) where the
    // sizes bear it out, to three decimals; else scaleFactor().
    double scale() const;
    // Whether scale() is a whole number, as every macOS mode's is.
    bool hasWholeScale() const;
    bool isNative() const { return (ioFlags & ModeFlags::native) != 0; }
    bool isDefault() const { return (ioFlags & ModeFlags::defaultMode) != 0; }
    bool isSafe() const { return (ioFlags & ModeFlags::safe) != 0; }
    bool isStretched() const { return (ioFlags & ModeFlags::stretched) != 0; }
    bool isInterlaced() const { return (ioFlags & ModeFlags::interlaced) != 0; }
    std::string pointsLabel() const;
    std::string pixelsLabel() const;
    std::string refreshLabel() const;
    // One line: size, scale, refresh, dpi, native, stretched, joined by two spaces.
    std::string describe() const;

    // Modes are the same mode when their IDs are.
    friend bool operator==(const DisplayMode& a, const DisplayMode& b) { return a.id == b.id; }
};

enum class Rotation { zero = 0, ninety = 90, oneEighty = 180, twoSeventy = 270 };

namespace Rotations {
inline constexpr Rotation all[] = {Rotation::zero, Rotation::ninety, Rotation::oneEighty, Rotation::twoSeventy};
std::string label(Rotation rotation);
std::string symbol(Rotation rotation);
// Rounded to whole degrees (halves away from zero), remainder by 360 with the
// sign of the dividend; anything but 90, 180, 270 is zero (non-finite too).
Rotation from(double degrees);
}  // namespace Rotations

enum class BrightnessChannel { displayServices, ddc, gamma, none };
enum class VolumeChannel { coreAudio, ddc, none };

namespace Channels {
inline constexpr BrightnessChannel allBrightnessChannels[] = {BrightnessChannel::displayServices, BrightnessChannel::ddc,
                                                              BrightnessChannel::gamma, BrightnessChannel::none};
inline constexpr VolumeChannel allVolumeChannels[] = {VolumeChannel::coreAudio, VolumeChannel::ddc,
                                                      VolumeChannel::none};
std::string rawValue(BrightnessChannel channel);
std::optional<BrightnessChannel> brightnessChannel(std::string_view raw);
std::string label(BrightnessChannel channel);
std::string explanation(BrightnessChannel channel);
std::string rawValue(VolumeChannel channel);
std::optional<VolumeChannel> volumeChannel(std::string_view raw);
std::string label(VolumeChannel channel);
std::string explanation(VolumeChannel channel);
}  // namespace Channels

struct DisplayInfo {
    DisplayID id = 0;
    std::string name;
    bool isBuiltin = false;
    bool isMain = false;
    std::uint32_t vendor = 0, model = 0, serial = 0, unitNumber = 0;
    os::Rect bounds;
    Rotation rotation = Rotation::zero;
    double backingScale = 1.0;
    std::optional<DisplayMode> currentMode;
    DisplayID mirrorSource = 0;
    ConnectionType connection;
    // Where the display is plugged in ("DP-1"); empty when the machine cannot tell.
    std::string connector;
    // Set only while another online display shares this one's vendor, model
    // and serial (a twin): what the key adds to tell the two apart
    // ("#<EDID serial text>", "@<connector>", "@unit<n>", "@display<id>"), and
    // the same fact as people read it ("DP-1", "serial 7A3B").
    std::string twinKey;
    std::string twinLabel;

    // "builtin", or vendor-model-serial in decimal; a twin's adds `twinKey`.
    std::string persistentKey() const;
    bool isTwin() const { return !twinKey.empty(); }
    bool isMirrored() const { return mirrorSource != 0; }
    std::string resolutionSummary() const;

    friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

// Outside text is escaped where it is printed or logged (os/Text.h).
using os::escapeControlCharacters;

// The key a display with these facts is stored under.
std::string persistentKey(bool builtin, std::uint32_t vendor, std::uint32_t model, std::uint32_t serial);

}  // namespace halvane
