#include "core/power/OffDisplayStore.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/memory/StoredJson.h"
#include "core/services/Defaults.h"
#include "core/services/RawValue.h"

namespace halvane {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

using StoredJson::kReferenceDateOffset;

// The widest span of seconds from the Unix epoch the clock's time points hold
// here (the years 1685 to 2255), well inside what its 64-bit count allows.
constexpr double kClockSpan = 9.0e9;

double storedDate(std::chrono::system_clock::time_point date) {
    return std::chrono::duration<double>(date.time_since_epoch()).count() - kReferenceDateOffset;
}

// A stored date as a time point, and the stored seconds when they lie beyond
// what a time point holds: the time point is then the nearest one it can
// hold, and the seconds are what a later write puts back.
std::pair<std::chrono::system_clock::time_point, std::optional<double>> dateFromStored(double seconds) {
    double sinceEpoch = seconds + kReferenceDateOffset;
    std::optional<double> beyond;
    if (!(std::fabs(sinceEpoch) <= kClockSpan)) {
        beyond = seconds;
        sinceEpoch = std::clamp(sinceEpoch, -kClockSpan, kClockSpan);
    }
    auto point = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(sinceEpoch)));
    return {point, beyond};
}

// A whole number that the integer type holds, written as an integer or as a
// real without a fraction.
template <class Integer>
std::optional<Integer> wholeNumber(const Json& value) {
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        return std::in_range<Integer>(n) ? std::optional(static_cast<Integer>(n)) : std::nullopt;
    }
    if (value.is_number_integer()) {
        auto n = value.get<std::int64_t>();
        return std::in_range<Integer>(n) ? std::optional(static_cast<Integer>(n)) : std::nullopt;
    }
    if (!value.is_number_float()) return std::nullopt;
    auto n = value.get<double>();
    // Both limits are powers of two, so exact as doubles.
    constexpr auto low = static_cast<double>(std::numeric_limits<Integer>::min());
    constexpr auto beyond = static_cast<double>(std::numeric_limits<Integer>::max() / 2 + 1) * 2;
    if (!std::isfinite(n) || std::trunc(n) != n || n < low || n >= beyond) return std::nullopt;
    return static_cast<Integer>(n);
}

std::optional<OffRecord> decodeRecord(const Json& object) {
    if (!object.is_object()) return std::nullopt;
    auto member = [&](const char* name) -> const Json* {
        auto it = object.find(name);
        return it != object.end() ? &*it : nullptr;
    };
    auto* key = member("key");
    auto* displayID = member("displayID");
    auto* name = member("name");
    auto* reason = member("reason");
    auto* slot = member("slot");
    auto* keyWasShared = member("keyWasShared");
    auto* date = member("date");
    if (key == nullptr || displayID == nullptr || name == nullptr || reason == nullptr || slot == nullptr ||
        keyWasShared == nullptr || date == nullptr)
        return std::nullopt;
    if (!key->is_string() || !name->is_string() || !reason->is_string() || !keyWasShared->is_boolean() ||
        !date->is_number())
        return std::nullopt;
    auto id = wholeNumber<DisplayID>(*displayID);
    auto slotNumber = wholeNumber<std::int64_t>(*slot);
    auto reasonCase = OffRecordReasons::fromRawValue(reason->get<std::string>());
    if (!id || !slotNumber || !reasonCase) return std::nullopt;
    auto seconds = date->get<double>();
    if (!std::isfinite(seconds)) return std::nullopt;
    auto [point, beyond] = dateFromStored(seconds);
    return OffRecord{key->get<std::string>(), *id,         name->get<std::string>(),
                     *reasonCase,             *slotNumber, keyWasShared->get<bool>(),
                     point,                   beyond};
}

std::vector<OffRecord> decodeStored(const std::optional<os::PropertyValue>& stored) {
    auto* data = stored ? stored->get<os::Bytes>() : nullptr;
    if (data == nullptr) return {};
    auto records = OffDisplayStore::decode(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    return records.value_or(std::vector<OffRecord>{});
}

std::vector<OffRecord> load(const os::PropertyDictionary& suite) {
    auto stored = suite.find(OffDisplayStore::defaultsKey);
    return decodeStored(stored == suite.end() ? std::nullopt : std::optional(stored->second));
}

// Whether a value is stored that does not decode.
bool unreadable(const os::PropertyDictionary& suite) {
    auto text = StoredJson::dataText(suite, OffDisplayStore::defaultsKey);
    return suite.contains(OffDisplayStore::defaultsKey) && !(text && OffDisplayStore::decode(*text));
}

// An empty list removes the value; an unreadable one is set aside first,
// never written over. The refusal when the list would not read back.
std::string save(os::PropertyDictionary& suite, const std::vector<OffRecord>& records) {
    if (unreadable(suite)) StoredJson::setAside(suite, OffDisplayStore::defaultsKey);
    if (records.empty()) {
        suite.erase(std::string(OffDisplayStore::defaultsKey));
        return {};
    }
    return StoredJson::put(suite, OffDisplayStore::defaultsKey, OffDisplayStore::encode(records));
}

}  // namespace

std::string OffRecord::id() const { return key + "#" + std::to_string(displayID); }

std::string OffRecordReasons::rawValue(OffRecord::Reason reason) {
    switch (reason) {
        case OffRecord::Reason::manual: return "manual";
        case OffRecord::Reason::automatic: return "automatic";
        case OffRecord::Reason::commandLine: return "commandLine";
    }
    return "";
}

std::optional<OffRecord::Reason> OffRecordReasons::fromRawValue(std::string_view raw) {
    return caseWithRawValue(all, raw, [](OffRecord::Reason r) { return rawValue(r); });
}

std::string OffDisplayStore::encode(const std::vector<OffRecord>& records) {
    auto array = OrderedJson::array();
    for (const auto& r : records)
        array.push_back(OrderedJson{{"key", r.key},
                                    {"displayID", r.displayID},
                                    {"name", r.name},
                                    {"reason", OffRecordReasons::rawValue(r.reason)},
                                    {"slot", r.slot},
                                    {"keyWasShared", r.keyWasShared},
                                    {"date", r.storedDate ? *r.storedDate : storedDate(r.date)}});
    // Names are the system's own text; bytes that are not UTF-8 are replaced, never fatal.
    return array.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::vector<OffRecord>> OffDisplayStore::decode(std::string_view text) {
    auto json = StoredJson::parse(text);
    if (json.is_discarded() || !json.is_array()) return std::nullopt;
    std::vector<OffRecord> records;
    for (const auto& item : json) {
        auto record = decodeRecord(item);
        if (!record) return std::nullopt;
        records.push_back(std::move(*record));
    }
    return records;
}

OffDisplayStore& OffDisplayStore::shared() {
    // Kept until the process ends; never torn down behind a running engine.
    static auto* store = new OffDisplayStore;
    return *store;
}

std::vector<OffRecord> OffDisplayStore::records() {
    std::lock_guard lock(lock_);
    return decodeStored(Defaults::shared().object(defaultsKey));
}

bool OffDisplayStore::add(const OffRecord& record) {
    std::lock_guard lock(lock_);
    return Defaults::shared().updateUnlessRefused([&](os::PropertyDictionary& suite) {
        auto records = load(suite);
        std::erase_if(records, [&](const OffRecord& r) { return r.displayID == record.displayID || r.id() == record.id(); });
        records.push_back(record);
        return save(suite, records);
    });
}

bool OffDisplayStore::remove(const OffRecord& record) {
    std::lock_guard lock(lock_);
    return Defaults::shared().updateUnlessRefused([&](os::PropertyDictionary& suite) {
        if (unreadable(suite)) return std::string();  // nothing to remove; the value is kept as it is
        auto records = load(suite);
        std::erase_if(records, [&](const OffRecord& r) { return r.id() == record.id(); });
        return save(suite, records);
    });
}

bool OffDisplayStore::removeAll() {
    std::lock_guard lock(lock_);
    return Defaults::shared().updateUnlessRefused([](os::PropertyDictionary& suite) { return save(suite, {}); });
}

std::vector<OffRecord> OffDisplayStore::recordsIn(const os::PropertyDictionary& suite) { return load(suite); }

std::vector<OffRecord> OffDisplayStore::stillOff(std::vector<OffRecord> records, const std::vector<DisplayInfo>& active) {
    std::set<DisplayID> ids;
    std::set<std::string> keys;
    for (const auto& d : active) {
        ids.insert(d.id);
        keys.insert(d.persistentKey());
    }
    std::erase_if(records, [&](const OffRecord& r) {
        return ids.contains(r.displayID) || (!r.keyWasShared && keys.contains(r.key));
    });
    return records;
}

std::vector<OffRecord> OffDisplayStore::reconcile(const std::vector<DisplayInfo>& active) {
    std::lock_guard lock(lock_);
    auto records = decodeStored(Defaults::shared().object(defaultsKey));
    auto off = stillOff(records, active);
    // Nothing came back: the stored value is left exactly as it is, even one
    // this version cannot read.
    if (off.size() == records.size()) return off;
    Defaults::shared().updateUnlessRefused([&](os::PropertyDictionary& suite) {
        off = stillOff(load(suite), active);
        return save(suite, off);
    });
    return off;
}

}  // namespace halvane
