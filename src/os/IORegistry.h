#pragma once
// The IOKit registry: service matching and iteration, properties, registry paths,
// retain and release. Services are integer handles; every handle returned is
// owned by the caller, who releases it.
#include <optional>
#include <string_view>
#include <vector>

#include "os/EntryPoints.h"
#include "os/PropertyValue.h"

namespace halvane::os {

class IORegistry {
public:
    virtual ~IORegistry() = default;
    // The services of a class in the registry's iteration order; absent when the
    // match request itself fails.
    virtual std::optional<std::vector<io_service_t>> matchingServices(std::string_view className) = 0;
    virtual std::optional<PropertyValue> property(io_service_t service, std::string_view key) = 0;
    // 0 when the path names no entry.
    virtual io_service_t entryFromPath(std::string_view path) = 0;
    virtual void retain(io_service_t service) = 0;
    virtual void release(io_service_t service) = 0;
    // Releases an AV service returned by IOAVServiceCreateWithService.
    virtual void releaseAVService(IOAVServiceRef service) = 0;
};

}  // namespace halvane::os
