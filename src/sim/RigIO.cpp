// The rig's IOKit registry, I2C links and framebuffer probes.
#include "sim/RigServices.h"

namespace halvane::sim {
namespace {
constexpr kern_return_t kIOReturnNotFound = static_cast<kern_return_t>(0xe00002f0);
}

RigIO::RigIO(RigFile& rig) : rig_(rig) {}
RigIO::~RigIO() = default;

std::optional<std::vector<io_service_t>> RigIO::matchingServices(std::string_view) {
    return std::vector<io_service_t>{};
}
std::optional<os::PropertyValue> RigIO::property(io_service_t, std::string_view) { return std::nullopt; }
io_service_t RigIO::entryFromPath(std::string_view) { return 0; }
void RigIO::retain(io_service_t) {}
void RigIO::release(io_service_t) {}
void RigIO::releaseAVService(IOAVServiceRef) {}
IOAVServiceRef RigIO::createAVService(io_service_t) { return nullptr; }
kern_return_t RigIO::writeI2C(IOAVServiceRef, std::uint32_t, std::uint32_t, const void*, std::uint32_t) {
    return kIOReturnNotFound;
}
kern_return_t RigIO::readI2C(IOAVServiceRef, std::uint32_t, std::uint32_t, void*, std::uint32_t) {
    return kIOReturnNotFound;
}
CGError RigIO::serviceForDisplay(CGDirectDisplayID, io_service_t*) { return 1000; }
io_service_t RigIO::displayIOServicePort(CGDirectDisplayID) { return 0; }
kern_return_t RigIO::requestProbe(io_service_t, std::uint32_t) { return kIOReturnNotFound; }

}  // namespace halvane::sim
