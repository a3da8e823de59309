// The MCCS capabilities string a monitor sends.
#include "core/ddc/DDCCapabilities.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The fuzz bytes are only viewed as a string, not copied; parse may fail, and only a parsed
    // result is queried.
    auto caps = halvane::DDCCapabilities::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (caps) {
        (void)caps->inputSources();
        (void)caps->supports(halvane::VCP::brightness);
    }
    return 0;
}
