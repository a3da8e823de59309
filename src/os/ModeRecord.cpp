/*
 * Builds the window server's 212-byte mode record from Fields: it zeroes the buffer, then stores
 * each field as a little-endian 32-bit word at its Layout offset.
 */
#include "os/ModeRecord.h"

#include <cstring>

namespace halvane::os::ModeRecord {
namespace {

void putU32(std::uint8_t* record, std::size_t offset, std::uint32_t value) {
    // Lowest byte first: 60 at offset 36 becomes 3C 00 00 00.
    for (std::size_t i = 0; i < 4; ++i) record[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

void encode(const Fields& f, std::uint8_t* record) {
    // Zeroing first keeps the unnamed gaps, such as bytes 16 to 35, zero.
    std::memset(record, 0, Layout::size);
    putU32(record, Layout::number, static_cast<std::uint32_t>(f.number));
    putU32(record, Layout::flags, f.flags);
    putU32(record, Layout::width, f.width);
    putU32(record, Layout::height, f.height);
    putU32(record, Layout::refreshRate, f.refreshRate);
    putU32(record, Layout::dpi, f.dpi);
    putU32(record, Layout::selfLength, f.selfLength);
    putU32(record, Layout::pixelWidth, f.pixelWidth);
    putU32(record, Layout::pixelHeight, f.pixelHeight);
    std::uint32_t scaleBits = 0;
    // The float's bit pattern is stored, not its numeric value.
    std::memcpy(&scaleBits, &f.scale, 4);
    putU32(record, Layout::scale, scaleBits);
}

}  // namespace halvane::os::ModeRecord
