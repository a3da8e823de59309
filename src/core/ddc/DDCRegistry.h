#pragma once
// Decides which DDC/CI link drives which display: the k-th online display that
// can have a link (not built in, not AirPlay, not virtual) gets the k-th
// external link, unless the user stored an override. Keeps the bound services
// and caches responsiveness and parsed capabilities per display. What a
// monitor with an EDID on its link has shown (its whole capabilities string and
// its timing) is also kept between runs (DDCMonitorCache).
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/ddc/DDC.h"
#include "core/ddc/DDCCapabilities.h"
#include "core/displays/DisplayModel.h"

namespace halvane {

class DDCRegistry {
public:
    static DDCRegistry& shared();
    static constexpr const char* kOverridesKey = "ddcChannelOverrides";

    std::shared_ptr<DDCService> service(const DisplayInfo& display);
    bool isResponsive(const DisplayInfo& display);
    // The parsed capabilities: of whatever text the monitor gave on the rig,
    // of a whole string only on a machine that adapts to its monitors.
    std::optional<DDCCapabilities> capabilities(const DisplayInfo& display);
    // What a machine that adapts to its monitors knows of the display's
    // capabilities without asking the monitor: this run's whole string, else
    // the one kept between runs. None on the rig unless it adapts.
    std::optional<DDCCapabilities> keptCapabilities(const DisplayInfo& display);
    // The string itself: from this run's cache, else (on a machine that
    // adapts) the cache kept between runs, else the monitor; `refresh` reads
    // the monitor in any case. A whole string that was read is kept; one that
    // ended early never is.
    std::optional<CapabilitiesRead> capabilitiesText(const DisplayInfo& display, bool refresh = false);
    // Whether the last read of the display's capabilities ended early.
    bool capabilitiesIncomplete(const DisplayInfo& display);
    // A command that acted on the kept capabilities failed on the monitor: the
    // string is read again next time.
    void capabilitiesMisled(const DisplayInfo& display);
    std::optional<std::int64_t> channel(const std::string& key);
    void setChannel(std::int64_t index, const std::string& key);
    void invalidate();
    std::size_t availableChannelCount();

    // A registry that reads its overrides from the suite now (tests).
    DDCRegistry();

private:
    std::mutex lock_;
    std::map<DisplayID, std::shared_ptr<DDCService>> services_;
    std::set<DisplayID> probed_;
    std::map<std::string, std::int64_t> channelOverrides_;
    std::map<std::string, bool> responsive_;
    struct KnownCapabilities {
        std::optional<CapabilitiesRead> read;
        std::optional<DDCCapabilities> parsed;
        bool kept = false;                      // came from the cache kept between runs
    };
    KnownCapabilities remember(const DisplayInfo& display, std::optional<CapabilitiesRead> read, bool kept);
    std::map<std::string, KnownCapabilities> capabilityCache_;
    // The EDID on each bound display's link, which keys what is kept between runs.
    std::map<DisplayID, std::vector<std::uint8_t>> edids_;
};

}  // namespace halvane
