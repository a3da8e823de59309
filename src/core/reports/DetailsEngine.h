#pragma once
// Everything known about one display, gathered from the other engines into one
// record, and laid out as aligned label/value lines.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/displays/ConnectionType.h"
#include "core/displays/DisplayModel.h"
#include "core/reports/SignalEngine.h"
#include "os/PropertyValue.h"

namespace halvane {

struct DisplayDetails {
    using Size = std::pair<double, double>;   // width, height
    using Point = std::pair<double, double>;  // x, y

    std::string name;
    DisplayID displayID = 0;
    std::string persistentKey;
    std::string connector;  // where the display is plugged in; empty when unknown
    ConnectionType connection;
    std::uint32_t vendorID = 0, productID = 0, serialNumber = 0;
    std::optional<std::int64_t> manufactureWeek, manufactureYear;
    std::optional<Size> physicalSizeMM;
    std::optional<bool> isDigital;
    std::optional<Point> whitePoint;
    std::optional<DisplayMode> currentMode;
    std::optional<Size> nativePixelSize;
    std::int64_t modeCount = 0, hiDPIModeCount = 0;
    BrightnessChannel brightnessChannel = BrightnessChannel::none;
    VolumeChannel volumeChannel = VolumeChannel::none;
    bool hasDDC = false;
    bool rotationSupported = false;
    std::optional<std::string> colorProfile;
    SignalInfo signal;
    std::optional<os::Bytes> rawEDID;

    std::optional<double> diagonalInches() const;
    std::optional<double> pixelsPerInch() const;
    // The report: the name, an underline, then the rows that have a value.
    std::string plainText() const;
};

namespace DetailsEngine {

// Never fails: missing facts stay absent.
DisplayDetails details(const DisplayInfo& display);
std::optional<os::Bytes> rawEDID(const DisplayInfo& display);

// The native pixel size among a display's modes: the largest by pixel area of
// the native modes (of all modes when none is native); the first of equals wins.
std::optional<DisplayDetails::Size> nativePixelSize(const std::vector<DisplayMode>& modes);
std::optional<DisplayDetails::Size> nativePixelSize(const DisplayInfo& display);

// Columns a label takes on a terminal: 2 for each wide East Asian scalar.
std::size_t displayWidth(std::string_view text);
// The longest start of the text, in whole scalars, that takes at most
// `columns` columns.
std::string leadingColumns(std::string_view text, std::size_t columns);

}  // namespace DetailsEngine
}  // namespace halvane
