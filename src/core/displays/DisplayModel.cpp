/*
 * Formats display modes, rotations, and brightness and volume channels for display and storage,
 * and builds the persistent key that names a display across connections. DisplayMode's whole scale
 * is pixels over points. A fractional scale stated in the record is used only when it agrees with
 * the pixel and point widths. Each channel's raw value is its stored form and is parsed back
 * through the same function, so renaming one changes what is read back.
 */
#include "core/displays/DisplayModel.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/services/L10n.h"
#include "core/services/RawValue.h"

namespace halvane {
namespace {

std::string hertz(double rate) {
    char buffer[64];
    // "%.0f" rounds, so 59.94 shows as "60 Hz".
    std::snprintf(buffer, sizeof buffer, "%.0f Hz", rate);
    return buffer;
}

// Truncated toward zero and saturated at the 64-bit range; not a number gives 0.
std::int64_t truncatedDimension(double value) {
    if (std::isnan(value)) return 0;
    // The literal rounds to exactly 2^63 as a double, so any value that reaches the cast is within
    // the 64-bit range.
    constexpr double limit = 9223372036854775807.0;  // 2^63
    if (value >= limit) return std::numeric_limits<std::int64_t>::max();
    if (value <= -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

}  // namespace

std::int64_t DisplayMode::scaleFactor() const {
    // Widths under one point give 1 rather than dividing by zero.
    if (width < 1) return 1;
    // Integer division: 2880 pixels over 1440 points gives 2, and 1920 over 1440 truncates to 1.
    return std::max<std::int64_t>(1, pixelWidth / width);
}

double DisplayMode::scale() const {
    // A desktop that scales by fractions (1.25, 1.5) states the scale in the
    // record; the points are then the pixels divided by it, to the nearest point.
    double stated = std::round(recordScale * 1000) / 1000;
    // Rounding to three decimals keeps noise such as 2.0000001 from looking fractional. Example:
    // 3840 pixels, record scale 1.5 and 2560 points give 3840 / 1.5 = 2560, within one point, so
    // the scale is 1.5. With 1920 points it is off by 640, and the result falls back to 3840 /
    // 1920 = 2.
    if (std::isfinite(stated) && stated > 1 && stated != std::round(stated) && width >= 1 &&
        std::abs(static_cast<double>(pixelWidth) / stated - static_cast<double>(width)) <= 1)
        return stated;
    return static_cast<double>(scaleFactor());
}

bool DisplayMode::hasWholeScale() const { return scale() == std::round(scale()); }

std::string DisplayMode::pointsLabel() const { return fmt::format("{} × {}", width, height); }
std::string DisplayMode::pixelsLabel() const { return fmt::format("{} × {}", pixelWidth, pixelHeight); }
std::string DisplayMode::refreshLabel() const { return refreshRate > 0 ? hertz(refreshRate) : "—"; }

std::string DisplayMode::describe() const {
    std::vector<std::string> parts = {pointsLabel()};
    // A whole scale prints as the integer factor, a fractional one as the double, for example
    // "1.5".
    auto factor = hasWholeScale() ? fmt::format("{}", scaleFactor()) : fmt::format("{}", scale());
    // A mode no narrower in points than in pixels is 1x; otherwise it reads, for example, "HiDPI
    // 2x → 2880 × 1800".
    parts.push_back(width >= pixelWidth ? std::string("1x") : fmt::format("HiDPI {}x → {}", factor, pixelsLabel()));
    if (refreshRate > 0) parts.push_back(hertz(refreshRate));
    if (dpi) parts.push_back(fmt::format("{} dpi", *dpi));
    if (isNative()) parts.push_back(L10n::t("原生", "Native"));
    if (isStretched()) parts.push_back(L10n::t("拉伸", "Stretched"));
    // The parts are joined by two spaces.
    return fmt::format("{}", fmt::join(parts, "  "));
}

namespace Rotations {

std::string label(Rotation rotation) {
    switch (rotation) {
        case Rotation::zero: return L10n::t("标准", "Standard");
        case Rotation::ninety: return "90°";
        case Rotation::oneEighty: return "180°";
        case Rotation::twoSeventy: return "270°";
    }
    return {};
}

std::string symbol(Rotation rotation) {
    switch (rotation) {
        case Rotation::zero: return "rectangle";
        case Rotation::ninety: return "rectangle.portrait.rotate";
        case Rotation::oneEighty: return "rectangle.rotate";
        // Shares its symbol with ninety.
        case Rotation::twoSeventy: return "rectangle.portrait.rotate";
    }
    return {};
}

Rotation from(double degrees) {
    double rounded = std::round(degrees);
    // Non-finite angles, or angles beyond the 64-bit range, give zero before the cast.
    if (!std::isfinite(rounded) || std::fabs(rounded) >= 9.2e18) return Rotation::zero;
    // Example: 450 leaves 90 and gives ninety. The remainder keeps the sign, so -90 stays -90 and
    // falls to zero.
    switch (static_cast<std::int64_t>(rounded) % 360) {
        case 90: return Rotation::ninety;
        case 180: return Rotation::oneEighty;
        case 270: return Rotation::twoSeventy;
        default: return Rotation::zero;
    }
}

}  // namespace Rotations

namespace Channels {

std::string rawValue(BrightnessChannel channel) {
    switch (channel) {
        // These strings are the stored raw values; brightnessChannel parses them back through this
        // same function.
        case BrightnessChannel::displayServices: return "displayServices";
        case BrightnessChannel::ddc: return "ddc";
        case BrightnessChannel::gamma: return "gamma";
        case BrightnessChannel::none: return "none";
    }
    return "none";
}

std::optional<BrightnessChannel> brightnessChannel(std::string_view raw) {
    // Matches raw against the rawValue of each case in allBrightnessChannels.
    return caseWithRawValue(allBrightnessChannels, raw, [](BrightnessChannel c) { return rawValue(c); });
}

std::string label(BrightnessChannel channel) {
    switch (channel) {
        case BrightnessChannel::displayServices: return L10n::t("系统", "System");
        case BrightnessChannel::ddc: return "DDC";
        case BrightnessChannel::gamma: return L10n::t("软件", "Software");
        case BrightnessChannel::none: return L10n::t("不可用", "Unavailable");
    }
    return {};
}

std::string explanation(BrightnessChannel channel) {
    switch (channel) {
        case BrightnessChannel::displayServices:
            return L10n::t("走系统亮度接口，和键盘亮度键同一条路径。",
                           "Uses the system brightness path — the same one the keyboard keys drive.");
        case BrightnessChannel::ddc:
            return L10n::t("通过 DDC/CI 直接调节显示器背光。", "Drives the monitor's own backlight over DDC/CI.");
        case BrightnessChannel::gamma:
            return L10n::t("显示器不接受硬件调节，改用软件色彩曲线变暗；背光本身没有变化。",
                           "The monitor accepts no hardware control, so this dims the colour curve in software — "
                           "the backlight itself does not change.");
        case BrightnessChannel::none:
            return L10n::t("这块屏没有可用的亮度通道。", "No brightness channel is available for this display.");
    }
    return {};
}

std::string rawValue(VolumeChannel channel) {
    switch (channel) {
        case VolumeChannel::coreAudio: return "coreAudio";
        case VolumeChannel::ddc: return "ddc";
        case VolumeChannel::none: return "none";
    }
    return "none";
}

std::optional<VolumeChannel> volumeChannel(std::string_view raw) {
    return caseWithRawValue(allVolumeChannels, raw, [](VolumeChannel c) { return rawValue(c); });
}

std::string label(VolumeChannel channel) {
    switch (channel) {
        case VolumeChannel::coreAudio: return L10n::t("音频设备", "Audio device");
        case VolumeChannel::ddc: return "DDC";
        case VolumeChannel::none: return L10n::t("不可用", "Unavailable");
    }
    return {};
}

std::string explanation(VolumeChannel channel) {
    switch (channel) {
        case VolumeChannel::coreAudio:
            return L10n::t("控制这块屏对应的系统音频输出设备。",
                           "Controls the system audio output device this display carries.");
        case VolumeChannel::ddc:
            return L10n::t("通过 DDC/CI 调节显示器内置扬声器。", "Drives the monitor's built-in speakers over DDC/CI.");
        case VolumeChannel::none:
            return L10n::t("这块屏没有可控的音频输出。", "This display carries no controllable audio output.");
    }
    return {};
}

}  // namespace Channels

std::string persistentKey(bool builtin, std::uint32_t vendor, std::uint32_t model, std::uint32_t serial) {
    // Every built-in display gets the same key whatever its IDs; any other display gets decimal
    // vendor-model-serial.
    return builtin ? std::string("builtin") : fmt::format("{}-{}-{}", vendor, model, serial);
}

std::string DisplayInfo::persistentKey() const {
    // twinKey is appended as it stands to the base key.
    return halvane::persistentKey(isBuiltin, vendor, model, serial) + twinKey;
}

std::string DisplayInfo::resolutionSummary() const {
    // Without a current mode the bounds are truncated, so 1440.0 by 900.0 gives "1440 × 900".
    if (!currentMode) return fmt::format("{} × {}", truncatedDimension(bounds.width), truncatedDimension(bounds.height));
    const auto& mode = *currentMode;
    // Example: a 1440 × 900 mode over 2880 pixels at 60 Hz reads "1440 × 900 HiDPI · 60 Hz"; a
    // mode with no refresh rate shows "—" instead.
    return fmt::format("{} × {}{}{}", mode.width, mode.height, mode.width < mode.pixelWidth ? " HiDPI · " : " · ",
                       mode.refreshRate > 0 ? hertz(mode.refreshRate) : "—");
}

}  // namespace halvane
