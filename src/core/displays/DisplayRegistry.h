#pragma once
// The registry of online displays: builds a DisplayInfo for each display the
// window server reports, in the order it reports them.
#include <atomic>
#include <optional>
#include <vector>

#include "core/displays/DisplayModel.h"

namespace halvane {

struct OffRecord;

class DisplayRegistry {
public:
    static DisplayRegistry& shared();
    static constexpr const char* didChange = "com.tarnwick.halvane.displaysDidChange";
    static constexpr std::uint32_t kMaxDisplays = 32;

    // A fresh query on every call; the order is the display index.
    std::vector<DisplayInfo> onlineDisplays();
    // Position among the online displays that are not built in.
    std::optional<std::size_t> externalIndex(DisplayID id);
    // Installs the configuration-change callback once.
    void startWatching();

    // Displays that share vendor, model and serial would share one key, and so
    // one name, one set of remembered settings, one preset entry. While two or
    // more such twins are online, each gets the first fact that tells them all
    // apart added to its key (`DisplayInfo::twinKey`); a display that is the
    // only one of its kind keeps the plain key.
    // A twin this program switched off (`switchedOff`) still counts.
    static void tellTwinsApart(std::vector<DisplayInfo>& displays, const std::vector<OffRecord>& switchedOff);

private:
    std::atomic<bool> callbackInstalled_{false};
};

}  // namespace halvane
