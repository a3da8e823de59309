#pragma once
// What the fuzz targets share: a scratch home folder, and a simulated machine
// from a small rig with a clock that never really sleeps, installed for the
// whole run.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "sim/RigMachine.h"

namespace halvane::fuzz {

// A clock that moves only when someone sleeps on it.
class InstantClock final : public os::Clock {
public:
    std::chrono::system_clock::time_point now() override {
        return std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(uptime_));
    }
    std::chrono::nanoseconds uptime() override { return uptime_; }
    void sleep(std::chrono::nanoseconds duration) override { uptime_ += duration; }

private:
    std::chrono::nanoseconds uptime_{std::chrono::hours(24 * 365 * 40)};
};

// A scratch folder made once per process, set as HOME so the suite and the log
// land there.
const std::filesystem::path& scratchHome();

// The machine every target runs on: the embedded default rig unless `rigJson`
// is given (only the first call decides). Installed as os::machine().
sim::RigMachine& machine(std::string_view rigJson = {});
InstantClock& clock();

// Reads fuzz bytes front to back; past the end every read is zero.
class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
    std::size_t left() const { return size_ - at_; }
    // Up to `count` bytes, fewer when the input ends.
    std::string_view take(std::size_t count) {
        count = std::min(count, left());
        std::string_view part(reinterpret_cast<const char*>(data_ + at_), count);
        at_ += count;
        return part;
    }
    std::string_view rest() { return take(left()); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

}  // namespace halvane::fuzz
