// DDC/CI reply packets: Get VCP Feature replies and Capabilities Reply chunks.
// The first three bytes choose the VCP code and the offset asked for.
#include "core/ddc/DDC.h"

#include <cstddef>
#include <cstdint>
#include <span>

#include "FuzzMachine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvane::fuzz::Bytes input(data, size);
    auto code = input.byte();
    auto offset = input.u16();
    auto reply = input.rest();
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size());
    (void)halvane::DDCWire::parse(bytes, code);
    (void)halvane::DDCWire::parseCapabilityChunk(bytes, offset);
    return 0;
}
