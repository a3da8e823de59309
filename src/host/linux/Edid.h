#pragma once
// What the window server reads from a display's EDID: its identity, name,
// manufacture date, image size and white point (VESA E-EDID base block).
#include <cstdint>
#include <optional>
#include <string>

#include "os/PropertyValue.h"

namespace halvane::host {

struct EdidIdentity {
    std::uint32_t vendor = 0;  // the manufacturer ID, as its two bytes read big-endian
    std::uint32_t model = 0;   // the product code
    std::uint32_t serial = 0;  // the serial number field
    std::string name;          // the monitor name descriptor; empty when it has none
    std::string serialText;    // the serial number descriptor; empty when it has none
    int week = 0, year = 0;
    std::optional<bool> digital;  // whether its input is digital; unknown without an EDID
    int widthCm = 0, heightCm = 0;
    std::optional<double> whiteX, whiteY;
};

// Absent when the bytes are not an EDID base block.
std::optional<EdidIdentity> parseEdid(const os::Bytes& edid);

// What the identity adds to the window server's info dictionary of a display:
// its name (as "en_US"), vendor, product and serial IDs, week and year of
// manufacture, whether its input is digital (when known), and its white point.
void addIdentity(const EdidIdentity& edid, os::PropertyDictionary& info);

// A display UUID, the same in every process: built from the EDID's identity
// when it names the unit (a serial number), else from it and the output name.
std::string displayUUID(const std::optional<EdidIdentity>& edid, const std::string& outputName);

}  // namespace halvane::host
