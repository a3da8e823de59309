/*
 * Declares the C function types for the private display, brightness and I2C entry points, so code
 * can hold pointers to the symbols it finds by name and call them with the right arguments. The
 * handle types are opaque struct pointers, and HVDictionaryRef points to a PropertyValue that the
 * caller must delete. The path constants name the frameworks that hold some of these entry points.
 */
#pragma once
// The C signatures of the platform's private entry points. The core looks them up
// by name at run time and calls them through these types; a platform provides
// them as exported C functions.
#include <cstdint>

namespace halvane::os {
// Forward-declared so HVDictionaryRef can name the class without its header.
class PropertyValue;
}

extern "C" {

typedef std::uint32_t CGDirectDisplayID;
typedef std::int32_t CGError;
typedef std::int32_t kern_return_t;
typedef std::uint32_t io_service_t;
// Incomplete struct types: callers only pass these handles along and never look inside them.
typedef struct HVDisplayConfiguration* CGDisplayConfigRef;
typedef struct HVAVService* IOAVServiceRef;
// A dictionary handed to the caller, who owns it and deletes it.
typedef halvane::os::PropertyValue* HVDictionaryRef;

// These are function types, not pointer types; a looked-up symbol is held as a pointer to one of
// them.
typedef bool DisplayServicesCanChangeBrightnessFn(CGDirectDisplayID display);
typedef CGError DisplayServicesGetBrightnessFn(CGDirectDisplayID display, float* brightness);
typedef CGError DisplayServicesSetBrightnessFn(CGDirectDisplayID display, float brightness);
typedef CGError CGSGetNumberOfDisplayModesFn(CGDirectDisplayID display, std::int32_t* count);
// The description is written into `record`, whose size `length` gives.
typedef CGError CGSGetDisplayModeDescriptionOfLengthFn(CGDirectDisplayID display, std::int32_t index,
                                                       void* record, std::int32_t length);
typedef CGError CGSGetCurrentDisplayModeFn(CGDirectDisplayID display, std::int32_t* modeNumber);
typedef CGError CGSConfigureDisplayModeFn(CGDisplayConfigRef config, CGDirectDisplayID display,
                                          std::int32_t modeNumber);
typedef CGError CGSConfigureDisplayEnabledFn(CGDisplayConfigRef config, CGDirectDisplayID display,
                                             bool enabled);
typedef CGError SLSSetDisplayRotationFn(CGDirectDisplayID display, std::int32_t degrees);
typedef HVDictionaryRef CoreDisplay_DisplayCreateInfoDictionaryFn(CGDirectDisplayID display);
typedef IOAVServiceRef IOAVServiceCreateWithServiceFn(const void* allocator, io_service_t service);
typedef kern_return_t IOAVServiceWriteI2CFn(IOAVServiceRef service, std::uint32_t chipAddress,
                                            std::uint32_t dataAddress, const void* bytes,
                                            std::uint32_t length);
typedef kern_return_t IOAVServiceReadI2CFn(IOAVServiceRef service, std::uint32_t chipAddress,
                                           std::uint32_t offset, void* bytes, std::uint32_t length);
typedef CGError CGSServiceForDisplayNumberFn(CGDirectDisplayID display, io_service_t* service);
typedef io_service_t CGDisplayIOServicePortFn(CGDirectDisplayID display);
typedef kern_return_t IOServiceRequestProbeFn(io_service_t service, std::uint32_t options);

}  // extern "C"

namespace halvane::os {

// Only the last path component counts once frameworkName is applied, so kDisplayServicesPath names
// "DisplayServices".
inline constexpr const char* kSkyLightPath = "/System/Library/PrivateFrameworks/SkyLight.framework/SkyLight";
inline constexpr const char* kDisplayServicesPath =
    "/System/Library/PrivateFrameworks/DisplayServices.framework/DisplayServices";
inline constexpr const char* kCoreDisplayPath = "/System/Library/Frameworks/CoreDisplay.framework/CoreDisplay";

}  // namespace halvane::os
