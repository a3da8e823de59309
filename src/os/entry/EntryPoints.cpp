// The private entry points every machine serves. This file is compiled once per
// entry point into a library of its own (HV_ENTRY names which), so that a machine
// withholds an entry point simply by not loading its library: the dynamic
// loader then fails to find it, exactly as on a system that lacks it.
#include "os/PrivateServices.h"

using halvane::os::activePrivateServices;

namespace {
// Each build of this file uses only the one its entry point needs.
[[maybe_unused]] constexpr CGError kCGErrorFailure = 1000;
// Returned by the kern_return_t entry points when no services are active, where the CGError ones
// return kCGErrorFailure instead.
[[maybe_unused]] constexpr kern_return_t kIOReturnNotResponding = static_cast<kern_return_t>(0xe00002ed);
}  // namespace


extern "C" {

#ifdef HV_ENTRY_DisplayServicesCanChangeBrightness
// Exported with default visibility and C linkage, so the dynamic loader finds it under its plain
// name; with no active services it reports that the brightness cannot change.
__attribute__((visibility("default"))) bool DisplayServicesCanChangeBrightness(CGDirectDisplayID d) {
    // The active services are fetched on every call, so a change of services takes effect at the
    // next call.
    auto* s = activePrivateServices();
    return s != nullptr && s->canChangeBrightness(d);
}
#endif
#ifdef HV_ENTRY_DisplayServicesGetBrightness
// With no active services the failure code comes back and *b is left as it was, so callers must
// check the result before they read it.
__attribute__((visibility("default"))) CGError DisplayServicesGetBrightness(CGDirectDisplayID d, float* b) {
    auto* s = activePrivateServices();
    return s != nullptr ? s->getBrightness(d, b) : kCGErrorFailure;
}
#endif
#ifdef HV_ENTRY_DisplayServicesSetBrightness
// No range check happens here; the value goes to the services exactly as given.
__attribute__((visibility("default"))) CGError DisplayServicesSetBrightness(CGDirectDisplayID d, float b) {
    auto* s = activePrivateServices();
    return s != nullptr ? s->setBrightness(d, b) : kCGErrorFailure;
}
#endif
#ifdef HV_ENTRY_CGSGetNumberOfDisplayModes
// With no active services *n is not touched.
__attribute__((visibility("default"))) CGError CGSGetNumberOfDisplayModes(CGDirectDisplayID d, std::int32_t* n) {
    auto* s = activePrivateServices();
    return s != nullptr ? s->modeCount(d, n) : kCGErrorFailure;
}
#endif
#ifdef HV_ENTRY_CGSGetDisplayModeDescriptionOfLength
// This layer reads neither record nor length; both go to the services along with the index.
__attribute__((visibility("default"))) CGError CGSGetDisplayModeDescriptionOfLength(CGDirectDisplayID d,
                                                                                    std::int32_t index,
                                                                                    void* record,
                                                                                    std::int32_t length) {
    auto* s = activePrivateServices();
    return s != nullptr ? s->modeDescription(d, index, record, length) : kCGErrorFailure;
}
#endif
#ifdef HV_ENTRY_CGSGetCurrentDisplayMode
// Reports the current mode as a number through *n, which is left alone when no services are
// active.
__attribute__((visibility("default"))) CGError CGSGetCurrentDisplayMode(CGDirectDisplayID d, std::int32_t* n) {
    auto* s = activePrivateServices();
    return s != nullptr ? s->currentModeNumber(d, n) : kCGErrorFailure;
}
#endif
#ifdef HV_ENTRY_CGSConfigureDisplayMode
// Takes the mode by its number, not by a PublicMode record as WindowServer::configureMode does.
__attribute__((visibility("default"))) CGError CGSConfigureDisplayMode(CGDisplayConfigRef c, CGDirectDisplayID d,
                                                                       std::int32_t n) {
    auto* s = activePrivateServices();
    return s != nullptr ? s->configureMode(c, d, n) : kCGErrorFailure;
}
#endif
#ifdef HV_ENTRY_CGSConfigureDisplayEnabled
// The configuration handle and the flag pass through; nothing here checks that c came from a begun
// configuration.
__attribute__((visibility("default"))) CGError CGSConfigureDisplayEnabled(CGDisplayConfigRef c, CGDirectDisplayID d,
                                                                          bool enabled) {
    auto* s = activePrivateServices();
    return s != nullptr ? s->configureEnabled(c, d, enabled) : kCGErrorFailure;
}
#endif
#ifdef HV_ENTRY_SLSSetDisplayRotation
// The rotation passes in whole degrees, unchanged.
__attribute__((visibility("default"))) CGError SLSSetDisplayRotation(CGDirectDisplayID d, std::int32_t degrees) {
    auto* s = activePrivateServices();
    return s != nullptr ? s->setRotation(d, degrees) : kCGErrorFailure;
}
#endif
#ifdef HV_ENTRY_CoreDisplay_DisplayCreateInfoDictionary
// Yields nullptr both when no services are active and whenever the services return none, so
// callers cannot tell the two apart.
__attribute__((visibility("default"))) HVDictionaryRef CoreDisplay_DisplayCreateInfoDictionary(CGDirectDisplayID d) {
    auto* s = activePrivateServices();
    return s != nullptr ? s->createInfoDictionary(d) : nullptr;
}
#endif
#ifdef HV_ENTRY_IOAVServiceCreateWithService
// The first argument is unnamed and unused; only the IOKit service goes to the services.
__attribute__((visibility("default"))) IOAVServiceRef IOAVServiceCreateWithService(const void*, io_service_t service) {
    auto* s = activePrivateServices();
    return s != nullptr ? s->createAVService(service) : nullptr;
}
#endif
#ifdef HV_ENTRY_IOAVServiceWriteI2C
// chip, dataAddress, the buffer and its length are forwarded as they are; without services the
// failure is kIOReturnNotResponding, matching this function's kern_return_t result.
__attribute__((visibility("default"))) kern_return_t IOAVServiceWriteI2C(IOAVServiceRef service, std::uint32_t chip,
                                                                         std::uint32_t dataAddress,
                                                                         const void* bytes, std::uint32_t length) {
    auto* s = activePrivateServices();
    return s != nullptr ? s->writeI2C(service, chip, dataAddress, bytes, length) : kIOReturnNotResponding;
}
#endif
#ifdef HV_ENTRY_IOAVServiceReadI2C
// The buffer is filled only by the services; with none active it is untouched and
// kIOReturnNotResponding comes back.
__attribute__((visibility("default"))) kern_return_t IOAVServiceReadI2C(IOAVServiceRef service, std::uint32_t chip,
                                                                        std::uint32_t offset, void* bytes,
                                                                        std::uint32_t length) {
    auto* s = activePrivateServices();
    return s != nullptr ? s->readI2C(service, chip, offset, bytes, length) : kIOReturnNotResponding;
}
#endif
#ifdef HV_ENTRY_CGSServiceForDisplayNumber
// With no active services, *service is left unset and kCGErrorFailure comes back.
__attribute__((visibility("default"))) CGError CGSServiceForDisplayNumber(CGDirectDisplayID d, io_service_t* service) {
    auto* s = activePrivateServices();
    return s != nullptr ? s->serviceForDisplay(d, service) : kCGErrorFailure;
}
#endif
#ifdef HV_ENTRY_CGDisplayIOServicePort
// Returns the service itself rather than an error code, so 0 stands for "no service" when nothing
// is active.
__attribute__((visibility("default"))) io_service_t CGDisplayIOServicePort(CGDirectDisplayID d) {
    auto* s = activePrivateServices();
    return s != nullptr ? s->displayIOServicePort(d) : 0;
}
#endif
#ifdef HV_ENTRY_IOServiceRequestProbe
// Forwards the probe request with its options; without active services it fails the same way as
// the I2C calls.
__attribute__((visibility("default"))) kern_return_t IOServiceRequestProbe(io_service_t service, std::uint32_t options) {
    auto* s = activePrivateServices();
    return s != nullptr ? s->requestProbe(service, options) : kIOReturnNotResponding;
}
#endif

}  // extern "C"
