// The window server's 212-byte mode description record.
#include "core/modes/CGSModeTable.h"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Both readers get inputs of any length, not just 212 bytes, so short and overlong records
    // reach them.
    std::span<const std::uint8_t> bytes(data, size);
    (void)halvane::CGSModeTable::selfLength(bytes);
    (void)halvane::CGSModeTable::decode(bytes);
    return 0;
}
