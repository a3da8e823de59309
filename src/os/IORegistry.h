#pragma once
// The IOKit registry: service matching and iteration, properties, registry paths,
// retain and release. Services are integer handles; every handle returned is
// owned by the caller, who releases it.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/EntryPoints.h"
#include "os/PropertyValue.h"

namespace halvane::os {

// What a bus's lock file carries from one process to the next: when the last
// request went onto the bus, whichever process sent it, and the margin beyond
// the protocol's spacing that this process had learnt for the monitor then.
struct AVLinkRecord {
    std::optional<std::chrono::nanoseconds> lastRequest;  // the machine clock's uptime
    std::chrono::microseconds margin{0};
};

// One process's hold on the bus of an AV service, for one DDC/CI transaction,
// against every other process on the machine, so the next transaction keeps
// the monitor's spacing whoever sent the last request. Released when
// destroyed.
class AVLinkHold {
public:
    virtual ~AVLinkHold() = default;
    virtual AVLinkRecord record() = 0;
    // A request was just written (the write call has returned).
    virtual void requestSent(std::chrono::nanoseconds at, std::chrono::microseconds margin) = 0;
};

struct AVLinkTurn {
    // Null when the machine does not share the bus between processes, or
    // when it could not be held (then `busy` says why, in the run's language).
    std::unique_ptr<AVLinkHold> hold;
    std::optional<std::string> busy;
};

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
    // Holds the service's bus against other processes, waiting at most
    // `patience` for a process that holds it. The rig shares nothing.
    virtual AVLinkTurn holdAVLink(IOAVServiceRef, std::chrono::milliseconds /*patience*/) { return {}; }
};

}  // namespace halvane::os
