/*
 * Fills the IO interface with fixed answers. Service matching gives an empty list, property and
 * EDID lookups give nothing, and handles are 0 or null. The I2C reads and writes, the probe and
 * the brightness calls all report failure. Retain and release do nothing. The constructor ignores
 * the output list and the clock and holds an empty State.
 */
#include "host/LinuxIO.h"

namespace halvane::host {
namespace {
// The single failure code every display-style call here returns.
constexpr CGError kCGErrorFailure = 1000;
// Both I2C directions and the probe return this code.
constexpr kern_return_t kIOReturnNotResponding = static_cast<kern_return_t>(0xe00002ed);
}  // namespace

struct LinuxIO::State {};

LinuxIO::LinuxIO(OutputList&, os::Clock&) : state_(std::make_unique<State>()) {}
LinuxIO::~LinuxIO() = default;
// Returns an engaged empty list, not nullopt: the match succeeds and finds no services.
std::optional<std::vector<io_service_t>> LinuxIO::matchingServices(std::string_view) { return std::vector<io_service_t>{}; }
std::optional<os::PropertyValue> LinuxIO::property(io_service_t, std::string_view) { return std::nullopt; }
io_service_t LinuxIO::entryFromPath(std::string_view) { return 0; }
void LinuxIO::retain(io_service_t) {}
void LinuxIO::release(io_service_t) {}
void LinuxIO::releaseAVService(IOAVServiceRef) {}
IOAVServiceRef LinuxIO::createAVService(io_service_t) { return nullptr; }
kern_return_t LinuxIO::writeI2C(IOAVServiceRef, std::uint32_t, std::uint32_t, const void*, std::uint32_t) {
    return kIOReturnNotResponding;
}
kern_return_t LinuxIO::readI2C(IOAVServiceRef, std::uint32_t, std::uint32_t, void*, std::uint32_t) {
    return kIOReturnNotResponding;
}
CGError LinuxIO::serviceForDisplay(CGDirectDisplayID, io_service_t*) { return kCGErrorFailure; }
io_service_t LinuxIO::displayIOServicePort(CGDirectDisplayID) { return 0; }
kern_return_t LinuxIO::requestProbe(io_service_t, std::uint32_t) { return kIOReturnNotResponding; }
// Reports brightness as unchangeable, in line with `getBrightness` and `setBrightness` failing.
bool LinuxIO::canChangeBrightness(CGDirectDisplayID) { return false; }
CGError LinuxIO::getBrightness(CGDirectDisplayID, float*) { return kCGErrorFailure; }
CGError LinuxIO::setBrightness(CGDirectDisplayID, float) { return kCGErrorFailure; }
// No EDID is read for any output.
std::optional<os::Bytes> LinuxIO::connectorEDID(const Output&) { return std::nullopt; }

}  // namespace halvane::host
