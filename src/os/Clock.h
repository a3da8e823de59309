#pragma once
#include <chrono>
#include <cstdint>
#include <optional>

namespace halvane::os {

// Time and sleeping. Everything in the core that waits or stamps a time asks
// this interface, so tests can run the core on a virtual clock.
class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock time, for log stamps and stored dates.
    virtual std::chrono::system_clock::time_point now() = 0;
    // Monotonic time since an arbitrary origin, for intervals.
    virtual std::chrono::nanoseconds uptime() = 0;
    virtual void sleep(std::chrono::nanoseconds duration) = 0;
    // How long the machine has been suspended since it started: it grows
    // across each sleep of the system, while `uptime` stands still.
    virtual std::chrono::nanoseconds timeAsleep() { return {}; }
    // How many times the system has announced that it woke from sleep since
    // this clock was first asked; absent where nothing announces it (the time
    // asleep tells then).
    virtual std::optional<std::uint64_t> wakesAnnounced() { return std::nullopt; }
};

// The machine's real clock.
class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() override;
    std::chrono::nanoseconds uptime() override;
    void sleep(std::chrono::nanoseconds duration) override;
    // CLOCK_BOOTTIME less CLOCK_MONOTONIC.
    std::chrono::nanoseconds timeAsleep() override;
};

}  // namespace halvane::os
