// The property-list reader behind the shared settings suite, which another
// program writes too: whatever it decodes must encode and decode again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "os/PropertyListFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = halvane::os::decodePropertyList(std::string_view(reinterpret_cast<const char*>(data), size));
    if (value) {
        auto text = halvane::os::encodePropertyList(*value);
        if (!halvane::os::decodePropertyList(text)) __builtin_trap();  // what we write we must read back
    }
    return 0;
}
