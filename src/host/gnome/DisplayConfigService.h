#pragma once
// GNOME's display configuration service as the GNOME machine uses it: the
// current state, and applying a whole configuration at once. The real one is
// the compositor's org.gnome.Mutter.DisplayConfig on the session bus; tests
// serve a recorded state instead.
#include <glib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace halvane::host {

// A GVariant reference, released when it goes.
struct VariantRelease {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantRelease>;

class DisplayConfigService {
public:
    virtual ~DisplayConfigService() = default;

    enum class Result { applied, stale, refused };

    // Reaches the service now if not yet; false, with the reason, when there is
    // none on the session bus.
    virtual bool reach(std::string& error) = 0;
    // The reply of GetCurrentState, of type (ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv}).
    virtual Variant currentState() = 0;
    // ApplyMonitorsConfig with parameters of type (uua(iiduba(ssa{sv}))a{sv}); the
    // service's reason in `error` when it refuses.
    virtual Result apply(GVariant* parameters, std::string& error) = 0;
    // Sets the power saving of every monitor (the PowerSaveMode property: 0
    // on, 3 off) and reads it back: the mode the service has then; absent,
    // with the service's reason in `error`, when it refuses.
    virtual std::optional<std::int32_t> setPowerSaveMode(std::int32_t mode, std::string& error) = 0;
    // Waits up to `milliseconds` for the service to say its monitors changed
    // (true) or the time to pass (false).
    virtual bool waitForChange(int milliseconds) = 0;
    // What the compositor calls itself on the bus, for the readiness report.
    virtual std::string describe() = 0;
};

// The compositor's service on the session bus. A bus or service that cannot
// be reached when first needed, or goes away while a command runs, ends the
// process with one line (in the run's language) and status 1.
std::unique_ptr<DisplayConfigService> sessionDisplayConfig();

// Whether the session bus has a display configuration service now (asked
// with the bus's own NameHasOwner, without starting anything).
bool displayConfigOnSessionBus();

}  // namespace halvane::host
