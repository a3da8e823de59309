#pragma once
// A monitor's MCCS capabilities string: its model, MCCS version, supported VCP
// codes and the values it enumerates for each.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/ddc/DDC.h"

namespace halvane {

struct DDCCapabilities {
    std::string raw;
    std::optional<std::string> model;
    std::optional<std::string> mccsVersion;
    std::set<std::uint8_t> supported;
    std::map<std::uint8_t, std::vector<std::uint8_t>> enumeratedValues;

    // Absent when the text has no balanced vcp(...) section.
    static std::optional<DDCCapabilities> parse(std::string_view raw);

    bool supports(VCP vcp) const { return supported.contains(static_cast<std::uint8_t>(vcp)); }
    std::vector<std::uint8_t> inputSources() const;
};

}  // namespace halvane
