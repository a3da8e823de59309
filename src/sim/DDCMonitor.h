#pragma once
// A simulated DDC/CI monitor on the far end of one I2C link: it parses real
// request packets and answers with real reply packets, with the timing of a
// real monitor when asked for ("strictTiming"). Its description is one entry of
// a rig's "monitors" table (docs/rig-format.md); the rig serves it behind its
// AV service proxies, and the i2c-dev test harness serves it on /dev/i2c-N.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sim/RigFile.h"

namespace halvane::sim {

class DDCMonitor {
public:
    enum class Answer { ok, noResponse, error };

    struct Host {
        // Appends one line to the trace.
        std::function<void(std::string_view)> trace;
        // Keeps a new current value of a VCP feature in the description; false
        // when it cannot be kept (the write then fails).
        std::function<bool(std::uint8_t vcp, std::uint16_t value)> store;
    };

    // `link` is the number the trace calls the link by.
    DDCMonitor(std::size_t link, Host host) : link_(link), host_(std::move(host)), random_(0x5EED + link) {}

    // A write to `chip` with the data address the host sends ahead of the
    // bytes (0x51 for DDC/CI requests), at monotonic time `now`.
    Answer write(const Json& monitor, std::uint32_t chip, std::uint32_t dataAddress, const std::uint8_t* bytes,
                 std::uint32_t length, std::chrono::nanoseconds now);
    // A read of `length` bytes from `chip` at `offset` (0x51 for DDC/CI replies,
    // the EDID offset for chip 0x50).
    Answer read(const Json& monitor, std::uint32_t chip, std::uint32_t offset, std::uint8_t* out,
                std::uint32_t length, std::chrono::nanoseconds now);

private:
    // False when the monitor could not keep what the request set.
    bool handleRequest(const Json& monitor, const std::vector<std::uint8_t>& packet, std::chrono::nanoseconds now);

    std::size_t link_;
    Host host_;
    // What the monitor is doing right now: a reply waiting to be read, and the
    // times its requests arrived.
    std::vector<std::uint8_t> reply_;
    std::chrono::nanoseconds replyReadyAt_{0};
    std::optional<std::chrono::nanoseconds> lastRequest_;
    // With "jitterMicroseconds", each accepted request draws how long this
    // monitor needs before it takes the next one (30 ms ± the jitter) and
    // before its reply is ready (40 or 60 ms ± the jitter); the same sequence
    // in every run.
    std::minstd_rand random_;
    std::chrono::nanoseconds nextGap_{std::chrono::milliseconds(30)};
    std::map<std::uint16_t, int> chunkFailures_;
};

// The bytes of a hex text such as "00 ff ff" or "00ffff".
std::vector<std::uint8_t> bytesFromHex(const std::string& text);

}  // namespace halvane::sim
