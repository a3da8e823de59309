// A monitor's EDID block, as read over I2C or from the registry.
#include "core/displays/EDIDSummary.h"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto summary = halvane::EDIDSummary::decode(std::span<const std::uint8_t>(data, size));
    if (summary) (void)(summary->manufacturer.size() + summary->version.size());
    return 0;
}
