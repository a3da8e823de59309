#pragma once
// Finds IOKit services behind displays: the framebuffer that drives one, and the
// AV services of external ports through which DDC/CI talks. Every service
// returned is owned by the caller, who releases it.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/displays/DisplayModel.h"
#include "os/EntryPoints.h"
#include "os/PropertyValue.h"

namespace halvane::IOKitBridge {

inline constexpr const char* kFramebufferClasses[] = {"AppleCLCD2", "IOMobileFramebufferShim", "IOFramebuffer"};
// The properties that may hold a service's EDID, in the order they are tried.
inline constexpr const char* kEDIDProperties[] = {"EDID", "IODisplayEDID", "EDID UUID", "DisplayEDID"};

std::optional<io_service_t> framebufferService(DisplayID display);
// The framebuffer the platform names for this display itself, never one
// guessed from the vendor and product, which a twin shares.
std::optional<io_service_t> ownFramebufferService(DisplayID display);
// The first EDID property of at least a base block on the display's own
// framebuffer.
std::optional<os::Bytes> ownEDID(DisplayID display);
std::optional<os::PropertyDictionary> productAttributes(io_service_t service);
std::vector<io_service_t> externalAVServices();
std::optional<kern_return_t> probeRotation(Rotation rotation, DisplayID display);
bool requestRotation(Rotation rotation, DisplayID display);

// The set-transform probe option for a rotation: 0x400 + index × 65536.
std::uint32_t rotationProbeOptions(Rotation rotation);

}  // namespace halvane::IOKitBridge
