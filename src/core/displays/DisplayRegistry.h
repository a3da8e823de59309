#pragma once
// The registry of online displays: builds a DisplayInfo for each display the
// window server reports, in the order it reports them.
#include <atomic>
#include <optional>
#include <vector>

#include "core/displays/DisplayModel.h"

namespace halvane {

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

private:
    std::atomic<bool> callbackInstalled_{false};
};

}  // namespace halvane
