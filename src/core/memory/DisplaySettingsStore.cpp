#include "core/memory/DisplaySettingsStore.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "core/memory/StoredJson.h"
#include "core/modes/ModeEngine.h"
#include "core/modes/RotationEngine.h"
#include "core/picture/AudioEngine.h"
#include "core/picture/BrightnessEngine.h"
#include "core/services/Defaults.h"
#include "core/services/L10n.h"
#include "core/services/Log.h"
#include "os/Machine.h"

namespace halvane {
namespace {

using StoredJson::Json;
using StoredJson::now;
using StoredJson::readMember;
using StoredJson::writeMember;

enum class RecordRead { ok, skipped, voidsAll };

RecordRead readRecord(const Json& object, DisplayPreferences& record) {
    if (!object.is_object()) return RecordRead::skipped;
    auto date = object.find("updatedAt");
    if (date == object.end() || date->is_null()) return RecordRead::voidsAll;
    if (!date->is_number()) return RecordRead::skipped;
    record.updatedAt = {date->get<double>()};
    bool ok = readMember(object, "brightness", record.brightness) && readMember(object, "contrast", record.contrast) &&
              readMember(object, "warmth", record.warmth) &&
              readMember(object, "followsBuiltIn", record.followsBuiltIn) &&
              readMember(object, "followRatio", record.followRatio) && readMember(object, "volume", record.volume) &&
              readMember(object, "modeID", record.modeID) && readMember(object, "rotation", record.rotation) &&
              readMember(object, "protected", record.protected_);
    return ok ? RecordRead::ok : RecordRead::skipped;
}

std::optional<Json> writeRecord(const DisplayPreferences& record) {
    Json object = Json::object();
    bool ok = writeMember(object, "brightness", record.brightness) && writeMember(object, "contrast", record.contrast) &&
              writeMember(object, "warmth", record.warmth) &&
              writeMember(object, "followsBuiltIn", record.followsBuiltIn) &&
              writeMember(object, "followRatio", record.followRatio) && writeMember(object, "volume", record.volume) &&
              writeMember(object, "modeID", record.modeID) && writeMember(object, "rotation", record.rotation) &&
              writeMember(object, "protected", record.protected_) &&
              writeMember(object, "updatedAt", std::optional(record.updatedAt.secondsSinceReferenceDate));
    if (!ok) return std::nullopt;
    return object;
}

// The records in the suite; anything unreadable counts as none, and says so
// in `unreadable` (a value there that does not decode).
DisplayPreferencesMap storedRecords(const os::PropertyDictionary& suite, bool* unreadable = nullptr) {
    auto text = StoredJson::dataText(suite, DisplaySettingsStore::kPreferencesKey);
    auto records = text ? DisplaySettingsStore::decode(*text) : std::nullopt;
    if (unreadable != nullptr) *unreadable = !records && suite.contains(DisplaySettingsStore::kPreferencesKey);
    return records ? std::move(*records) : DisplayPreferencesMap{};
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) text += (text.empty() ? "" : ",") + word;
    return text;
}

}  // namespace

bool DisplayPreferences::isEmpty() const {
    return !brightness && !contrast && !warmth && !volume && !modeID && !rotation;
}

std::optional<DisplayPreferencesMap> DisplaySettingsStore::decode(std::string_view json) {
    Json document = StoredJson::parse(json);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    DisplayPreferencesMap records;
    for (const auto& [key, value] : document.items()) {
        DisplayPreferences record;
        switch (readRecord(value, record)) {
        case RecordRead::ok: records.insert_or_assign(key, std::move(record)); break;
        case RecordRead::skipped: break;
        case RecordRead::voidsAll: return std::nullopt;
        }
    }
    return records;
}

std::optional<std::string> DisplaySettingsStore::encode(const DisplayPreferencesMap& records) {
    Json document = Json::object();
    for (const auto& [key, record] : records) {
        auto object = writeRecord(record);
        if (!object) return std::nullopt;
        document[key] = std::move(*object);
    }
    try {
        return document.dump();
    } catch (const Json::exception&) {
        return std::nullopt;  // text that is not UTF-8
    }
}

DisplaySettingsStore& DisplaySettingsStore::shared() {
    // Kept until the process ends; never torn down behind a running engine.
    static auto* store = new DisplaySettingsStore;
    return *store;
}

bool DisplaySettingsStore::isEnabled() { return Defaults::shared().boolean(kEnabledKey).value_or(false); }

bool DisplaySettingsStore::setEnabled(bool on) { return Defaults::shared().set(kEnabledKey, on); }

DisplayPreferencesMap DisplaySettingsStore::allPreferences() {
    std::lock_guard lock(mutex_);
    return storedRecords(Defaults::shared().snapshot());
}

std::optional<DisplayPreferences> DisplaySettingsStore::preferences(const std::string& key) {
    auto records = allPreferences();
    if (auto it = records.find(key); it != records.end()) return it->second;
    return std::nullopt;
}

std::size_t DisplaySettingsStore::rememberedCount() { return allPreferences().size(); }

bool DisplaySettingsStore::isProtected(const std::string& key) {
    auto record = preferences(key);
    return record && record->protected_.value_or(false);
}

bool DisplaySettingsStore::readModifyWrite(const std::string& key, const Change& change) {
    std::lock_guard lock(mutex_);
    bool encoded = false;
    bool saved = Defaults::shared().updateUnlessRefused([&](os::PropertyDictionary& suite) {
        bool unreadable = false;
        auto records = storedRecords(suite, &unreadable);
        auto& record = records[key];
        change(record);
        record.updatedAt = now();
        auto text = encode(records);
        if (!text) return std::string();  // the stored data keeps what it had
        encoded = true;
        if (unreadable) StoredJson::setAside(suite, kPreferencesKey);
        return StoredJson::put(suite, kPreferencesKey, *text);
    });
    return saved && encoded;
}

bool DisplaySettingsStore::update(const std::string& key, const Change& change) {
    if (!isEnabled()) return false;
    return readModifyWrite(key, change);
}

bool DisplaySettingsStore::writeAlways(const std::string& key, const Change& change) {
    return readModifyWrite(key, change);
}

bool DisplaySettingsStore::forget(const std::string& key) {
    std::lock_guard lock(mutex_);
    return Defaults::shared().updateUnlessRefused([&](os::PropertyDictionary& suite) {
        bool unreadable = false;
        auto records = storedRecords(suite, &unreadable);
        if (unreadable) return std::string();  // nothing to forget; the value is kept as it is
        records.erase(key);
        if (auto text = encode(records)) return StoredJson::put(suite, kPreferencesKey, *text);
        return std::string();
    });
}

bool DisplaySettingsStore::forgetAll() {
    std::lock_guard lock(mutex_);
    return Defaults::shared().update([&](os::PropertyDictionary& suite) {
        std::string empty = "{}";
        suite.insert_or_assign(kPreferencesKey, os::Bytes(empty.begin(), empty.end()));
    });
}

bool DisplaySettingsStore::setProtected(bool on, const DisplayInfo& display) {
    return writeAlways(display.persistentKey(), [&](DisplayPreferences& record) {
        record.protected_ = on;
        if (!on) return;
        record.modeID = display.currentMode ? std::optional(display.currentMode->id) : std::nullopt;
        record.rotation = static_cast<std::int64_t>(display.rotation);
    });
}

namespace {

// The resolution and orientation steps, shared by restore and enforceProtection.
void reapplyGeometry(const DisplayPreferences& record, const DisplayInfo& display, std::vector<std::string>& words) {
    if (record.modeID) {
        bool differs = !display.currentMode || display.currentMode->id != *record.modeID;
        if (differs && SettingsRestore::resolution(*record.modeID, display)) words.push_back(L10n::t("分辨率", "resolution"));
    }
    if (record.rotation) {
        auto degrees = *record.rotation;
        bool valid = degrees == 0 || degrees == 90 || degrees == 180 || degrees == 270;
        auto rotation = static_cast<Rotation>(degrees);
        if (valid && rotation != display.rotation && SettingsRestore::orientation(rotation, display))
            words.push_back(L10n::t("方向", "orientation"));
    }
}

}  // namespace

std::vector<std::string> DisplaySettingsStore::restore(const DisplayInfo& display) {
    if (!isEnabled()) return {};
    auto record = preferences(display.persistentKey());
    if (!record) return {};
    std::vector<std::string> words;
    reapplyGeometry(*record, display, words);
    if (record->brightness && SettingsRestore::brightness(*record->brightness, display))
        words.push_back(L10n::t("亮度", "brightness"));
    if (record->contrast && SettingsRestore::contrast(*record->contrast, display))
        words.push_back(L10n::t("对比度", "contrast"));
    if (record->warmth && *record->warmth > 0.001 && SettingsRestore::warmth(*record->warmth, display))
        words.push_back(L10n::t("色温", "colour temperature"));
    if (record->volume && SettingsRestore::volume(*record->volume, display))
        words.push_back(L10n::t("音量", "volume"));
    if (!words.empty()) Log::info("restored " + joined(words) + " for " + display.name);
    return words;
}

std::vector<std::string> DisplaySettingsStore::enforceProtection(const DisplayInfo& display) {
    auto record = preferences(display.persistentKey());
    if (!record || !record->protected_.value_or(false)) return {};
    std::vector<std::string> words;
    reapplyGeometry(*record, display, words);
    if (!words.empty()) Log::info("protection restored " + joined(words) + " on " + display.name);
    return words;
}

// ---------------------------------------------------------------------------
// Re-applying one remembered value through its engine.

namespace SettingsRestore {

bool resolution(const std::string& modeID, const DisplayInfo& display) {
    for (const auto& mode : ModeEngine::allModes(display.id)) {
        if (mode.id == modeID) return ModeEngine::apply(mode, display.id);
    }
    return false;  // the mode no longer exists
}

bool orientation(Rotation rotation, const DisplayInfo& display) {
    return RotationEngine::isSupported(display) && RotationEngine::rotate(display, rotation);
}

bool brightness(double level, const DisplayInfo& display) {
    return BrightnessEngine::shared().setBrightness(level, display);
}

bool contrast(double level, const DisplayInfo& display) {
    return BrightnessEngine::shared().setContrast(level, display);
}

bool warmth(double amount, const DisplayInfo& display) { return BrightnessEngine::shared().setWarmth(amount, display); }

bool volume(double level, const DisplayInfo& display) { return AudioEngine::shared().setVolume(level, display); }

}  // namespace SettingsRestore
}  // namespace halvane
