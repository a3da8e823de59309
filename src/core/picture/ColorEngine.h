#pragma once
// The colour profiles installed for displays, the profile a display uses, and
// assigning one, through the system's colour management keyed by the display's
// UUID.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/displays/DisplayModel.h"

namespace halvane {

struct ColorProfile {
    std::string id;    // the profile file's path (the URL's path)
    std::string name;  // its description, or its file name without extension
    std::string url;   // a file URL

    friend bool operator==(const ColorProfile&, const ColorProfile&) = default;
};

namespace ColorEngine {

// ColorSync's display class, as text.
inline constexpr const char* kDisplayClass = "mntr";

// Display profiles, sorted by name in the Finder's order (numbers by value,
// in the user's locale); equal names keep the order the system gave them.
std::vector<ColorProfile> installedDisplayProfiles();
std::optional<std::string> currentProfileURL(DisplayID display);
std::optional<std::string> currentProfileName(DisplayID display);
bool apply(const ColorProfile& profile, DisplayID display);
bool resetToFactory(DisplayID display);
// Where the machine's colour management cannot be asked at all: one line
// saying why (in the run's language). Absent where it answers.
std::optional<std::string> serviceUnavailable();
// Why the last `apply` or `resetToFactory` was refused, when the machine said.
std::optional<std::string> lastRefusal();

// Whether `a` sorts before `b` in the Finder's order for the given locale.
bool precedesInFinderOrder(const std::string& a, const std::string& b, const std::string& localeTag);
// The path of a file URL ("file:///Library/My%20Profile.icc" → "/Library/My Profile.icc").
std::string pathOfURL(const std::string& url);
// The file URL of a path, the inverse of pathOfURL.
std::string fileURL(const std::string& path);
// The URL's last path component without its extension.
std::string fileStem(const std::string& url);

}  // namespace ColorEngine
}  // namespace halvane

template <>
struct std::hash<halvane::ColorProfile> {
    std::size_t operator()(const halvane::ColorProfile& p) const noexcept {
        std::hash<std::string> h;
        return h(p.id) ^ (h(p.name) * 31) ^ (h(p.url) * 131);
    }
};
