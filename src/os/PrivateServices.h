#pragma once
// What a machine serves behind the private entry points. The entry-point
// libraries (src/os/entry) export each one as a C function that forwards to the
// active instance; with none active they answer as a machine that refuses every
// request. The rig and the Linux machine each install themselves here.
#include "os/EntryPoints.h"

namespace halvane::os {

class PrivateServices {
public:
    virtual ~PrivateServices() = default;
    virtual bool canChangeBrightness(CGDirectDisplayID) = 0;
    virtual CGError getBrightness(CGDirectDisplayID, float*) = 0;
    virtual CGError setBrightness(CGDirectDisplayID, float) = 0;
    virtual CGError modeCount(CGDirectDisplayID, std::int32_t*) = 0;
    virtual CGError modeDescription(CGDirectDisplayID, std::int32_t index, void* record, std::int32_t length) = 0;
    virtual CGError currentModeNumber(CGDirectDisplayID, std::int32_t*) = 0;
    virtual CGError configureMode(CGDisplayConfigRef, CGDirectDisplayID, std::int32_t) = 0;
    virtual CGError configureEnabled(CGDisplayConfigRef, CGDirectDisplayID, bool) = 0;
    virtual CGError setRotation(CGDirectDisplayID, std::int32_t) = 0;
    virtual HVDictionaryRef createInfoDictionary(CGDirectDisplayID) = 0;
    virtual IOAVServiceRef createAVService(io_service_t) = 0;
    virtual kern_return_t writeI2C(IOAVServiceRef, std::uint32_t chip, std::uint32_t dataAddress, const void*,
                                   std::uint32_t length) = 0;
    virtual kern_return_t readI2C(IOAVServiceRef, std::uint32_t chip, std::uint32_t offset, void*,
                                  std::uint32_t length) = 0;
    virtual CGError serviceForDisplay(CGDirectDisplayID, io_service_t*) = 0;
    virtual io_service_t displayIOServicePort(CGDirectDisplayID) = 0;
    virtual kern_return_t requestProbe(io_service_t, std::uint32_t options) = 0;
};

PrivateServices* activePrivateServices();
void setActivePrivateServices(PrivateServices* services);

}  // namespace halvane::os
