#pragma once
// Named presets of the whole display setup: for every online display its
// picture, sound, mode, rotation, colour profile and place in the arrangement.
// Kept in the shared defaults suite as a list the application reads too;
// applied back to whatever displays are online, matched by persistent key.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/displays/DisplayModel.h"
#include "os/PropertyValue.h"

namespace halvane {

// The state of one display when a preset was captured.
struct DisplaySnapshot {
    std::string persistentKey;
    std::string displayName;
    std::optional<double> brightness;
    std::optional<double> contrast;
    std::optional<double> warmth;
    std::optional<double> volume;
    std::optional<std::string> modeID;
    std::optional<std::int64_t> rotation;  // degrees
    std::optional<std::string> colorProfilePath;
    std::optional<double> originX;
    std::optional<double> originY;

    friend bool operator==(const DisplaySnapshot&, const DisplaySnapshot&) = default;
};

struct Preset {
    std::string id;  // upper-case hyphenated UUID
    std::string name;
    std::vector<DisplaySnapshot> displays;  // in the registry's order at capture
    os::PropertyDate createdAt;

    friend bool operator==(const Preset&, const Preset&) = default;
};

class PresetStore {
public:
    static PresetStore& shared();
    static constexpr const char* kPresetsKey = "presets";

    // Every preset, oldest first (presets of the same instant in stored order).
    std::vector<Preset> presets();
    // The first preset, oldest first, whose name equals `name` ignoring case in
    // the user's locale.
    std::optional<Preset> preset(const std::string& named);
    // Captures the online displays under `name`, replacing every preset of that
    // name in any letter case; the new preset goes to the end. Absent when it
    // could not be stored.
    std::optional<Preset> capture(const std::string& name);
    // Removes every preset with this identifier; false when that could not be stored.
    bool delete_(const std::string& id);
    // Renames the first preset with this identifier; false when that could not be stored.
    bool rename(const std::string& id, const std::string& name);
    // The presets that the watcher applies by itself when the displays they
    // were saved with are the ones connected: their identifiers, kept under a
    // suite key of their own so the preset records keep their format.
    static constexpr const char* kAutomaticKey = "presetsAppliedAutomatically";
    std::vector<std::string> automaticIDs();
    bool setAutomatic(const std::string& id, bool on);
    // Applies the preset to the online displays that have its snapshots; the
    // names of the displays it reached.
    std::vector<std::string> apply(const Preset& preset);

    // One display's snapshot, read from the engines now.
    static DisplaySnapshot snapshot(const DisplayInfo& display);
    // A new random identifier: 36 characters, upper case, 8-4-4-4-12.
    static std::string newIdentifier();

    // The stored form: a compact JSON array of presets. decode gives nothing for
    // text of any other shape (a missing required member, a member of the
    // wrong kind, an identifier that is not a UUID); encode gives nothing when
    // a number cannot be written (not finite).
    static std::optional<std::vector<Preset>> decode(std::string_view json);
    static std::optional<std::string> encode(const std::vector<Preset>& presets);

private:
    std::mutex mutex_;
};

}  // namespace halvane
