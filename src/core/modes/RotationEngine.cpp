/*
 * Reads a display's rotation from the window server and sets it through a SkyLight symbol loaded
 * at run time. `isSupported` probes a display once by asking for the rotation its `DisplayInfo`
 * already holds, and caches the answer under the display's persistent key behind a mutex. `rotate`
 * sets the target, then polls the reported rotation until it matches or the polls run out.
 * `invalidateSupportCache` clears every cached answer.
 */
#include "core/modes/RotationEngine.h"

#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "core/services/Dyn.h"
#include "core/services/Log.h"
#include "os/EntryPoints.h"
#include "os/Machine.h"

namespace halvane::RotationEngine {
namespace {

// Created on first use and kept until the process ends.
std::mutex& cacheLock() {
    static auto* lock = new std::mutex;
    return *lock;
}
std::map<std::string, bool>& supportCache() {
    static auto* cache = new std::map<std::string, bool>;
    return *cache;
}

SLSSetDisplayRotationFn* setDisplayRotation() {
    // The library is loaded before every lookup, since the symbol cannot be found until it is.
    Dyn::load(os::kSkyLightPath);
    return Dyn::symbol<SLSSetDisplayRotationFn>("SLSSetDisplayRotation");
}

}  // namespace

Rotation current(DisplayID display) { return Rotations::from(os::machine().windowServer().rotation(display)); }

bool isSupported(const DisplayInfo& display) {
    auto key = display.persistentKey();
    {
        std::lock_guard lock(cacheLock());
        // The cache is keyed by `persistentKey` rather than `display.id`.
        if (auto hit = supportCache().find(key); hit != supportCache().end()) return hit->second;
    }
    // The probe runs outside the lock: two callers may both probe, the later answer stays.
    auto set = setDisplayRotation();
    // The probe requests `display.rotation`, the value the caller already holds; a missing symbol
    // or a nonzero status both mean unsupported.
    bool supported = set != nullptr && set(display.id, static_cast<std::int32_t>(display.rotation)) == 0;
    {
        std::lock_guard lock(cacheLock());
        supportCache()[key] = supported;
    }
    Log::info(fmt::format("rotation support for {}: {}", display.name, supported));
    return supported;
}

bool rotate(const DisplayInfo& display, Rotation target) {
    // No call is made when the display already reports the target.
    if (current(display.id) == target) return true;
    auto set = setDisplayRotation();
    if (set == nullptr) return false;
    auto degrees = static_cast<std::int32_t>(target);
    auto result = set(display.id, degrees);
    Log::info(fmt::format("SLSSetDisplayRotation({}, {}) → {}", display.id, degrees, result));
    if (result != 0) return false;
    auto& clock = os::machine().clock();
    // Sleeps before each check, so it waits at most `kConfirmationPolls` × `kPollInterval` before
    // reporting failure.
    for (int poll = 0; poll < kConfirmationPolls; ++poll) {
        clock.sleep(kPollInterval);
        if (current(display.id) == target) return true;
    }
    Log::error(fmt::format("rotation to {}° did not take effect on {}", degrees, display.name));
    return false;
}

void invalidateSupportCache() {
    std::lock_guard lock(cacheLock());
    // Every display is probed again on its next `isSupported` call.
    supportCache() = {};
}

}  // namespace halvane::RotationEngine
