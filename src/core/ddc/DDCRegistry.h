#pragma once
// Decides which DDC/CI link drives which display: the k-th online display that
// can have a link (not built in, not AirPlay, not virtual) gets the k-th
// external link, unless the user stored an override. Keeps the bound services and caches responsiveness and parsed
// capabilities per display.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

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
    std::optional<DDCCapabilities> capabilities(const DisplayInfo& display);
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
    std::map<std::string, std::optional<DDCCapabilities>> capabilityCache_;
};

}  // namespace halvane
