#pragma once
// Remembered per-display settings: the last brightness, contrast, warmth,
// volume, mode and rotation the user chose for each physical display, the
// brightness-following link to the built-in panel, and the protection lock on
// resolution and orientation. Kept in the shared defaults suite, keyed by the
// display's persistent key, in a format the application reads too.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/displays/DisplayModel.h"
#include "os/PropertyValue.h"

namespace halvane {

// What is remembered for one display; an absent field remembers nothing.
struct DisplayPreferences {
    std::optional<double> brightness;
    std::optional<double> contrast;
    std::optional<double> warmth;
    std::optional<bool> followsBuiltIn;
    std::optional<double> followRatio;
    std::optional<double> volume;
    std::optional<std::string> modeID;
    std::optional<std::int64_t> rotation;  // degrees
    std::optional<bool> protected_;        // stored as "protected"
    os::PropertyDate updatedAt;            // time of the last write

    // Nothing of the picture, sound, mode or rotation is remembered (following,
    // protection and the date do not count).
    bool isEmpty() const;

    friend bool operator==(const DisplayPreferences&, const DisplayPreferences&) = default;
};

using DisplayPreferencesMap = std::map<std::string, DisplayPreferences, std::less<>>;

class DisplaySettingsStore {
public:
    static DisplaySettingsStore& shared();
    static constexpr const char* kEnabledKey = "rememberPerDisplay";
    static constexpr const char* kPreferencesKey = "displayPreferences";

    using Change = std::function<void(DisplayPreferences&)>;

    // The remembering switch; off when it was never set.
    bool isEnabled();
    bool setEnabled(bool on);

    std::optional<DisplayPreferences> preferences(const std::string& key);
    // Every stored record, by persistent key.
    DisplayPreferencesMap allPreferences();
    // Read-modify-write of one record while remembering is on; with it off,
    // nothing is read or written. True when the record was stored.
    bool update(const std::string& key, const Change& change);
    // The same read-modify-write whatever the switch says.
    bool writeAlways(const std::string& key, const Change& change);
    bool forget(const std::string& key);
    bool forgetAll();
    std::size_t rememberedCount();
    bool isProtected(const std::string& key);
    // Locks (or unlocks) the display's resolution and orientation; locking
    // records the current mode and rotation with it.
    bool setProtected(bool on, const DisplayInfo& display);

    // Re-applies everything remembered for the display (only while remembering
    // is on); the localised words of the steps that took effect.
    std::vector<std::string> restore(const DisplayInfo& display);
    // Re-applies the resolution and orientation of a protected display.
    std::vector<std::string> enforceProtection(const DisplayInfo& display);

    // The stored form: compact JSON, one member per persistent key, dates as
    // seconds since 2001-01-01. decode gives nothing for text it cannot read;
    // encode gives nothing when a value cannot be written (a non-finite number).
    static std::optional<DisplayPreferencesMap> decode(std::string_view json);
    static std::optional<std::string> encode(const DisplayPreferencesMap& records);

private:
    bool readModifyWrite(const std::string& key, const Change& change);
    std::mutex mutex_;
};

// The steps that re-apply a remembered record, one per engine; each is true
// when the platform reported the change as made. restore and enforceProtection
// run them in this order.
namespace SettingsRestore {
// Switches to the mode with this identifier when the display has it.
bool resolution(const std::string& modeID, const DisplayInfo& display);
// Rotates the display when rotation is supported for it.
bool orientation(Rotation rotation, const DisplayInfo& display);
bool brightness(double level, const DisplayInfo& display);
bool contrast(double level, const DisplayInfo& display);
bool warmth(double amount, const DisplayInfo& display);
bool volume(double level, const DisplayInfo& display);
}  // namespace SettingsRestore

}  // namespace halvane
