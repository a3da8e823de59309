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

// Answers every entry point from another machine; a subclass overrides the
// ones it serves itself (tests put their own I2C links or registry in front of
// the rig).
class ForwardingPrivateServices : public PrivateServices {
public:
    explicit ForwardingPrivateServices(PrivateServices& to) : to_(to) {}
    bool canChangeBrightness(CGDirectDisplayID d) override { return to_.canChangeBrightness(d); }
    CGError getBrightness(CGDirectDisplayID d, float* b) override { return to_.getBrightness(d, b); }
    CGError setBrightness(CGDirectDisplayID d, float b) override { return to_.setBrightness(d, b); }
    CGError modeCount(CGDirectDisplayID d, std::int32_t* n) override { return to_.modeCount(d, n); }
    CGError modeDescription(CGDirectDisplayID d, std::int32_t i, void* r, std::int32_t l) override {
        return to_.modeDescription(d, i, r, l);
    }
    CGError currentModeNumber(CGDirectDisplayID d, std::int32_t* n) override { return to_.currentModeNumber(d, n); }
    CGError configureMode(CGDisplayConfigRef c, CGDirectDisplayID d, std::int32_t n) override {
        return to_.configureMode(c, d, n);
    }
    CGError configureEnabled(CGDisplayConfigRef c, CGDirectDisplayID d, bool e) override {
        return to_.configureEnabled(c, d, e);
    }
    CGError setRotation(CGDirectDisplayID d, std::int32_t degrees) override { return to_.setRotation(d, degrees); }
    HVDictionaryRef createInfoDictionary(CGDirectDisplayID d) override { return to_.createInfoDictionary(d); }
    IOAVServiceRef createAVService(io_service_t s) override { return to_.createAVService(s); }
    kern_return_t writeI2C(IOAVServiceRef s, std::uint32_t c, std::uint32_t a, const void* b,
                           std::uint32_t l) override {
        return to_.writeI2C(s, c, a, b, l);
    }
    kern_return_t readI2C(IOAVServiceRef s, std::uint32_t c, std::uint32_t o, void* b, std::uint32_t l) override {
        return to_.readI2C(s, c, o, b, l);
    }
    CGError serviceForDisplay(CGDirectDisplayID d, io_service_t* s) override { return to_.serviceForDisplay(d, s); }
    io_service_t displayIOServicePort(CGDirectDisplayID d) override { return to_.displayIOServicePort(d); }
    kern_return_t requestProbe(io_service_t s, std::uint32_t o) override { return to_.requestProbe(s, o); }

private:
    PrivateServices& to_;
};

PrivateServices* activePrivateServices();
void setActivePrivateServices(PrivateServices* services);

}  // namespace halvane::os
