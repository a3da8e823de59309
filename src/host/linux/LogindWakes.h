#pragma once
// Wakes from sleep as logind announces them on the system bus: the signal
// PrepareForSleep of org.freedesktop.login1.Manager, whose argument is false
// once the system has woken. The subscription is made when first asked, on
// the asking thread (a process that forks asks only in the child), and only
// when logind owns its name on the bus; otherwise there is no answer and the
// time asleep tells.
#include <cstdint>
#include <optional>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GVariant GVariant;

namespace halvane::host {

// What the machine asks: made by the logind module (linux/HostModules.h).
class WakeAnnouncements {
public:
    virtual ~WakeAnnouncements() = default;
    // The wakes announced since the subscription; absent without one.
    virtual std::optional<std::uint64_t> wakes() = 0;
};

class LogindWakes final : public WakeAnnouncements {
public:
    LogindWakes() = default;
    LogindWakes(const LogindWakes&) = delete;
    LogindWakes& operator=(const LogindWakes&) = delete;
    ~LogindWakes() override;

    std::optional<std::uint64_t> wakes() override;

private:
    void subscribe();
    static void onSignal(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*, void* self);

    bool tried_ = false;
    GDBusConnection* bus_ = nullptr;
    GMainContext* context_ = nullptr;
    unsigned subscription_ = 0;
    std::uint64_t wakes_ = 0;
};

}  // namespace halvane::host
