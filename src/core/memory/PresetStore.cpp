#include "core/memory/PresetStore.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <random>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/displays/DisplayRegistry.h"
#include "core/memory/DisplaySettingsStore.h"
#include "core/memory/StoredJson.h"
#include "core/modes/ArrangementEngine.h"
#include "core/picture/AudioEngine.h"
#include "core/picture/BrightnessEngine.h"
#include "core/picture/ColorEngine.h"
#include "core/services/Defaults.h"
#include "core/services/L10n.h"
#include "core/services/Log.h"
#include "os/Machine.h"

namespace halvane {
namespace {

using StoredJson::Json;
using StoredJson::readMember;
using StoredJson::writeMember;

bool readText(const Json& object, const char* name, std::string& field) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return false;
    field = it->get<std::string>();
    return true;
}

// The canonical upper-case form of a UUID written in either case; nothing for
// any other text.
std::optional<std::string> canonicalIdentifier(const std::string& text) {
    if (text.size() != 36) return std::nullopt;
    std::string id = text;
    for (std::size_t i = 0; i < id.size(); ++i) {
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        auto c = static_cast<unsigned char>(id[i]);
        if (hyphen ? c != '-' : !std::isxdigit(c)) return std::nullopt;
        id[i] = static_cast<char>(std::toupper(c));
    }
    return id;
}

bool readSnapshot(const Json& object, DisplaySnapshot& snapshot) {
    return object.is_object() && readText(object, "persistentKey", snapshot.persistentKey) &&
           readText(object, "displayName", snapshot.displayName) &&
           readMember(object, "brightness", snapshot.brightness) && readMember(object, "contrast", snapshot.contrast) &&
           readMember(object, "warmth", snapshot.warmth) && readMember(object, "volume", snapshot.volume) &&
           readMember(object, "modeID", snapshot.modeID) && readMember(object, "rotation", snapshot.rotation) &&
           readMember(object, "colorProfilePath", snapshot.colorProfilePath) &&
           readMember(object, "originX", snapshot.originX) && readMember(object, "originY", snapshot.originY);
}

bool readPreset(const Json& object, Preset& preset) {
    if (!object.is_object()) return false;
    std::string id;
    if (!readText(object, "id", id) || !readText(object, "name", preset.name)) return false;
    auto canonical = canonicalIdentifier(id);
    if (!canonical) return false;
    preset.id = *canonical;
    auto date = object.find("createdAt");
    if (date == object.end() || !date->is_number()) return false;
    preset.createdAt = {date->get<double>()};
    auto displays = object.find("displays");
    if (displays == object.end() || !displays->is_array()) return false;
    for (const auto& element : *displays) {
        DisplaySnapshot snapshot;
        if (!readSnapshot(element, snapshot)) return false;
        preset.displays.push_back(std::move(snapshot));
    }
    return true;
}

std::optional<Json> writeSnapshot(const DisplaySnapshot& snapshot) {
    Json object = {{"persistentKey", snapshot.persistentKey}, {"displayName", snapshot.displayName}};
    bool ok = writeMember(object, "brightness", snapshot.brightness) &&
              writeMember(object, "contrast", snapshot.contrast) && writeMember(object, "warmth", snapshot.warmth) &&
              writeMember(object, "volume", snapshot.volume) && writeMember(object, "modeID", snapshot.modeID) &&
              writeMember(object, "rotation", snapshot.rotation) &&
              writeMember(object, "colorProfilePath", snapshot.colorProfilePath) &&
              writeMember(object, "originX", snapshot.originX) && writeMember(object, "originY", snapshot.originY);
    if (!ok) return std::nullopt;
    return object;
}

// What the suite holds under "presets": the list, and whether stored data was
// there that could not be read (which only a capture replaces).
struct StoredList {
    std::vector<Preset> presets;
    bool unreadable = false;
};

StoredList storedPresets(const os::PropertyDictionary& suite) {
    auto it = suite.find(PresetStore::kPresetsKey);
    if (it == suite.end()) return {};
    auto text = StoredJson::dataText(suite, PresetStore::kPresetsKey);
    auto presets = text ? PresetStore::decode(*text) : std::nullopt;
    if (!presets) return {{}, true};
    return {std::move(*presets), false};
}

// Stores the list; an encoding failure leaves the stored data as it was. The
// refusal when the list would be too long to read back.
std::string store(os::PropertyDictionary& suite, const std::vector<Preset>& presets) {
    if (auto text = PresetStore::encode(presets)) return StoredJson::put(suite, PresetStore::kPresetsKey, *text);
    return {};
}

bool samePresetName(const std::string& a, const std::string& b) {
    return L10n::localizedCaseInsensitiveEquals(a, b, L10n::currentLocaleTag());
}

std::optional<DisplayInfo> firstWithKey(const std::vector<DisplayInfo>& displays, const std::string& key) {
    for (const auto& display : displays)
        if (display.persistentKey() == key) return display;
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<Preset>> PresetStore::decode(std::string_view json) {
    Json document = StoredJson::parse(json);
    if (document.is_discarded() || !document.is_array()) return std::nullopt;
    std::vector<Preset> presets;
    for (const auto& element : document) {
        Preset preset;
        if (!readPreset(element, preset)) return std::nullopt;
        presets.push_back(std::move(preset));
    }
    return presets;
}

std::optional<std::string> PresetStore::encode(const std::vector<Preset>& presets) {
    Json document = Json::array();
    for (const auto& preset : presets) {
        Json displays = Json::array();
        for (const auto& snapshot : preset.displays) {
            auto object = writeSnapshot(snapshot);
            if (!object) return std::nullopt;
            displays.push_back(std::move(*object));
        }
        if (!std::isfinite(preset.createdAt.secondsSinceReferenceDate)) return std::nullopt;
        document.push_back({{"id", preset.id},
                            {"name", preset.name},
                            {"displays", std::move(displays)},
                            {"createdAt", preset.createdAt.secondsSinceReferenceDate}});
    }
    // Text that is not UTF-8 is stored with U+FFFD in place of the bad bytes,
    // as the platform's strings would hold it.
    return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string PresetStore::newIdentifier() {
    std::random_device source;
    std::uint8_t bytes[16];
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(source() & 0xFF);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::string id;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
        id += fmt::format("{:02X}", bytes[i]);
    }
    return id;
}

PresetStore& PresetStore::shared() {
    // Kept until the process ends; never torn down behind a running engine.
    static auto* store = new PresetStore;
    return *store;
}

std::vector<Preset> PresetStore::presets() {
    std::vector<Preset> list;
    {
        std::lock_guard lock(mutex_);
        list = storedPresets(Defaults::shared().snapshot()).presets;
    }
    std::stable_sort(list.begin(), list.end(), [](const Preset& a, const Preset& b) {
        return a.createdAt.secondsSinceReferenceDate < b.createdAt.secondsSinceReferenceDate;
    });
    return list;
}

std::optional<Preset> PresetStore::preset(const std::string& named) {
    for (auto& preset : presets())
        if (samePresetName(preset.name, named)) return std::move(preset);
    return std::nullopt;
}

DisplaySnapshot PresetStore::snapshot(const DisplayInfo& display) {
    DisplaySnapshot snapshot;
    snapshot.persistentKey = display.persistentKey();
    snapshot.displayName = display.name;
    auto& brightness = BrightnessEngine::shared();
    snapshot.brightness = brightness.brightness(display);
    snapshot.contrast = brightness.contrast(display);
    snapshot.warmth = brightness.warmth(display);
    snapshot.volume = AudioEngine::shared().volume(display);
    if (display.currentMode) snapshot.modeID = display.currentMode->id;
    snapshot.rotation = static_cast<std::int64_t>(display.rotation);
    if (auto url = ColorEngine::currentProfileURL(display.id)) snapshot.colorProfilePath = ColorEngine::pathOfURL(*url);
    snapshot.originX = display.bounds.x;
    snapshot.originY = display.bounds.y;
    return snapshot;
}

std::optional<Preset> PresetStore::capture(const std::string& name) {
    Preset preset{newIdentifier(), name, {}, StoredJson::now()};
    for (const auto& display : DisplayRegistry::shared().onlineDisplays()) preset.displays.push_back(snapshot(display));
    {
        std::lock_guard lock(mutex_);
        // The replaced presets and the new one land in one write, so a write
        // that fails loses neither.
        bool saved = Defaults::shared().updateUnlessRefused([&](os::PropertyDictionary& suite) {
            auto stored = storedPresets(suite);
            if (stored.unreadable) StoredJson::setAside(suite, kPresetsKey);
            std::erase_if(stored.presets, [&](const Preset& p) { return samePresetName(p.name, name); });
            stored.presets.push_back(preset);
            return store(suite, stored.presets);
        });
        if (!saved) return std::nullopt;
    }
    Log::info(fmt::format("captured preset '{}' with {} display(s)", name, preset.displays.size()));
    return preset;
}

bool PresetStore::delete_(const std::string& id) {
    std::lock_guard lock(mutex_);
    return Defaults::shared().updateUnlessRefused([&](os::PropertyDictionary& suite) {
        auto stored = storedPresets(suite);
        if (stored.unreadable) return std::string();  // nothing to delete; the data waits for a capture
        std::erase_if(stored.presets, [&](const Preset& p) { return p.id == id; });
        return store(suite, stored.presets);
    });
}

bool PresetStore::rename(const std::string& id, const std::string& name) {
    std::lock_guard lock(mutex_);
    return Defaults::shared().updateUnlessRefused([&](os::PropertyDictionary& suite) {
        auto stored = storedPresets(suite);
        auto it = std::find_if(stored.presets.begin(), stored.presets.end(), [&](const Preset& p) { return p.id == id; });
        if (it == stored.presets.end()) return std::string();
        it->name = name;
        return store(suite, stored.presets);
    });
}

namespace {

// The stored identifiers; anything but strings in an array counts as none.
std::vector<std::string> decodeAutomatic(const os::PropertyValue* stored) {
    std::vector<std::string> ids;
    const auto* array = stored ? stored->get<os::PropertyArray>() : nullptr;
    if (array == nullptr) return ids;
    for (const auto& item : *array)
        if (const auto* id = item.get<std::string>()) ids.push_back(*id);
    return ids;
}

}  // namespace

std::vector<std::string> PresetStore::automaticIDs() {
    auto stored = Defaults::shared().object(kAutomaticKey);
    return decodeAutomatic(stored ? &*stored : nullptr);
}

bool PresetStore::setAutomatic(const std::string& id, bool on) {
    std::lock_guard lock(mutex_);
    return Defaults::shared().update([&](os::PropertyDictionary& suite) {
        auto stored = suite.find(kAutomaticKey);
        auto ids = decodeAutomatic(stored == suite.end() ? nullptr : &stored->second);
        std::erase(ids, id);
        if (on) ids.push_back(id);
        os::PropertyArray array;
        for (const auto& each : ids) array.emplace_back(each);
        suite.insert_or_assign(kAutomaticKey, std::move(array));
    });
}

std::vector<std::string> PresetStore::apply(const Preset& preset) {
    std::vector<std::string> reached;
    auto online = DisplayRegistry::shared().onlineDisplays();

    // Modes first: they change the bounds that the origins are measured in.
    bool switched = false;
    for (const auto& snapshot : preset.displays) {
        auto display = firstWithKey(online, snapshot.persistentKey);
        if (!display) continue;
        reached.push_back(display->name);
        if (!snapshot.modeID) continue;
        if (display->currentMode && display->currentMode->id == *snapshot.modeID) continue;
        if (SettingsRestore::resolution(*snapshot.modeID, *display)) switched = true;
    }
    if (switched) online = DisplayRegistry::shared().onlineDisplays();

    DisplayOrigins origins;
    for (const auto& snapshot : preset.displays) {
        auto display = firstWithKey(online, snapshot.persistentKey);
        if (display && snapshot.originX && snapshot.originY)
            origins.insert_or_assign(display->id, os::Point{*snapshot.originX, *snapshot.originY});
    }
    // The engine refuses origins that are not finite or out of range.
    if (!origins.empty()) ArrangementEngine::applyOrigins(origins);

    for (const auto& snapshot : preset.displays) {
        auto display = firstWithKey(online, snapshot.persistentKey);
        if (!display) continue;
        if (auto degrees = snapshot.rotation; degrees && (*degrees == 0 || *degrees == 90 || *degrees == 180 || *degrees == 270)) {
            auto rotation = static_cast<Rotation>(*degrees);
            if (rotation != display->rotation) SettingsRestore::orientation(rotation, *display);
        }
        if (snapshot.brightness) SettingsRestore::brightness(*snapshot.brightness, *display);
        if (snapshot.contrast) SettingsRestore::contrast(*snapshot.contrast, *display);
        if (snapshot.warmth) SettingsRestore::warmth(*snapshot.warmth, *display);
        if (snapshot.volume) SettingsRestore::volume(*snapshot.volume, *display);
        if (snapshot.colorProfilePath) {
            // The machine's file system, which need not be the one this process sees.
            const auto& path = *snapshot.colorProfilePath;
            if (os::machine().system().fileExists(path)) {
                ColorProfile profile{path, std::filesystem::path(path).filename().string(), ColorEngine::fileURL(path)};
                ColorEngine::apply(profile, display->id);
            }
        }
    }

    Log::info(fmt::format("applied preset '{}' to {} display(s)", preset.name, reached.size()));
    return reached;
}

}  // namespace halvane
