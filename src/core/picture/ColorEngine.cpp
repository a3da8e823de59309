/*
 * Lists the display colour profiles installed on the machine, finds the one a display uses, and
 * assigns or clears one, through the machine's colour-sync service keyed by the display's UUID
 * from the window server. Installed profiles come from a platform enumeration callback, are
 * filtered to the display class, and are sorted with a locale collator. The current profile is
 * looked up in the display's device info, in its custom profiles first and then its factory
 * profiles. Names fall back to the file stem, or to the colour space name without its prefix.
 */
#include "core/picture/ColorEngine.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "core/services/Log.h"
#include "core/services/Unicode.h"
#include "os/FileURL.h"
#include "os/Machine.h"

namespace halvane::ColorEngine {
namespace {

// Null when the key is missing; otherwise whatever the value's typed get hands back. Every caller
// tests the result before using it.
const std::string* text(const os::PropertyDictionary& dict, std::string_view key) {
    auto it = dict.find(key);
    return it == dict.end() ? nullptr : it->second.get<std::string>();
}

const os::PropertyDictionary* dictionary(const os::PropertyDictionary& dict, std::string_view key) {
    auto it = dict.find(key);
    return it == dict.end() ? nullptr : it->second.get<os::PropertyDictionary>();
}

// Falls back to "en" when the system lists no preferred language, so the collator always receives
// a tag.
std::string preferredLocale() {
    auto languages = os::machine().system().preferredLanguages();
    return languages.empty() ? std::string("en") : languages.front();
}

}  // namespace

bool precedesInFinderOrder(const std::string& a, const std::string& b, const std::string& localeTag) {
    return Unicode::Collator(localeTag).compare(a, b) < 0;
}

std::string pathOfURL(const std::string& url) { return os::pathOfFileURL(url); }

std::string fileURL(const std::string& path) { return os::fileURL(path); }

// Trailing slashes are stripped first so the last component is still found: "/a/b.icc/" becomes
// "/a/b.icc", whose stem is "b". A lone "/" is kept.
std::string fileStem(const std::string& url) {
    auto path = pathOfURL(url);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return std::filesystem::path(path).stem().string();
}

std::vector<ColorProfile> installedDisplayProfiles() {
    // The enumeration runs inside the platform; the profiles it hands over are
    // collected in a holder that outlives each call.
    auto collected = std::make_shared<std::vector<ColorProfile>>();
    // The callback returns true for every entry, whatever that entry held.
    os::machine().colorSync().iterateInstalledProfiles([collected](const os::PropertyDictionary& info) {
        auto* profileClass = text(info, "kColorSyncProfileClass");
        auto* url = text(info, "kColorSyncProfileURL");
        // Entries lacking a class or a URL, or of any class but the display one, are skipped.
        if (profileClass != nullptr && *profileClass == kDisplayClass && url != nullptr) {
            auto* description = text(info, "kColorSyncProfileDescription");
            // The id is the URL's path, and the name is the description or else the file stem.
            collected->push_back({pathOfURL(*url), description ? *description : fileStem(*url), *url});
        }
        return true;
    });
    // The Finder's order: case and accents count only to break ties, digits
    // compare as numbers.
    Unicode::Collator collator(preferredLocale());
    // The sort is stable, so profiles with equal names keep the order in which the enumeration
    // delivered them.
    std::stable_sort(collected->begin(), collected->end(), [&](const ColorProfile& a, const ColorProfile& b) {
        return collator.compare(a.name, b.name) < 0;
    });
    return std::move(*collected);
}

// Any missing step (the UUID, the device info, the default profile ID, or a URL for that ID) gives
// absent. Custom profiles map the ID straight to a URL, while factory ones map it to a dictionary
// holding the URL, and custom ones are consulted first.
std::optional<std::string> currentProfileURL(DisplayID display) {
    auto uuid = os::machine().windowServer().displayUUID(display);
    if (!uuid) return std::nullopt;
    auto info = os::machine().colorSync().copyDisplayDeviceInfo(display, kDisplayClass, *uuid);
    if (!info) return std::nullopt;
    auto* profileID = text(*info, "kColorSyncDeviceDefaultProfileID");
    if (profileID == nullptr) return std::nullopt;
    if (auto* custom = dictionary(*info, "kColorSyncCustomProfiles"))
        if (auto* url = text(*custom, *profileID)) return *url;
    if (auto* factory = dictionary(*info, "kColorSyncFactoryProfiles"))
        if (auto* entry = dictionary(*factory, *profileID))
            if (auto* url = text(*entry, "kColorSyncDeviceProfileURL")) return *url;
    return std::nullopt;
}

std::optional<std::string> currentProfileName(DisplayID display) {
    if (auto url = currentProfileURL(display)) {
        if (auto description = os::machine().colorSync().profileDescription(*url)) return description;
        return fileStem(*url);
    }
    auto space = os::machine().windowServer().colorSpaceName(display);
    if (!space) return std::nullopt;
    std::string name = *space;
    constexpr std::string_view prefix = "kCGColorSpace";
    // The loop searches again from the start after each erase, so every occurrence of the prefix
    // goes: "kCGColorSpaceSRGB" becomes "SRGB".
    for (auto at = name.find(prefix); at != std::string::npos; at = name.find(prefix)) name.erase(at, prefix.size());
    return name;
}

// Writes a custom-profile dictionary whose default profile ID is the profile's URL. The result is
// logged as well as returned.
bool apply(const ColorProfile& profile, DisplayID display) {
    auto uuid = os::machine().windowServer().displayUUID(display);
    if (!uuid) return false;
    bool ok = os::machine().colorSync().setDisplayCustomProfiles(
        display, kDisplayClass, *uuid, os::PropertyDictionary{{"kColorSyncDeviceDefaultProfileID", profile.url}});
    Log::info(fmt::format("colour profile {} → display {}: {}", profile.name, display, ok));
    return ok;
}

bool resetToFactory(DisplayID display) {
    auto uuid = os::machine().windowServer().displayUUID(display);
    if (!uuid) return false;
    // Passes no custom dictionary at all rather than an empty one.
    bool ok = os::machine().colorSync().setDisplayCustomProfiles(display, kDisplayClass, *uuid, std::nullopt);
    Log::info(fmt::format("colour profile reset to factory for display {}: {}", display, ok));
    return ok;
}

std::optional<std::string> serviceUnavailable() { return os::machine().colorSync().unavailable(); }

std::optional<std::string> lastRefusal() { return os::machine().colorSync().lastRefusal(); }

}  // namespace halvane::ColorEngine
