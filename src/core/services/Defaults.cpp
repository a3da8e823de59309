#include "core/services/Defaults.h"

#include <atomic>
#include <mutex>

#include "core/services/Log.h"
#include "core/services/MemoryDefaults.h"
#include "os/Machine.h"

namespace halvane {

std::optional<os::PropertyValue> DefaultsSuite::object(std::string_view key) const {
    auto dict = snapshot();
    auto it = dict.find(key);
    if (it == dict.end()) return std::nullopt;
    return std::move(it->second);
}

std::optional<std::string> DefaultsSuite::string(std::string_view key) const {
    auto value = object(key);
    if (!value || !value->is<std::string>()) return std::nullopt;
    return *value->get<std::string>();
}

std::optional<bool> DefaultsSuite::boolean(std::string_view key) const {
    auto value = object(key);
    if (!value) return std::nullopt;
    if (auto s = value->get<std::string>()) {
        // A string answers as a boolean the way the defaults store reads it.
        return *s == "YES" || *s == "yes" || *s == "true" || *s == "1";
    }
    return value->boolValue();
}

bool DefaultsSuite::set(std::string_view key, os::PropertyValue value) {
    return update([&](os::PropertyDictionary& dict) { dict.insert_or_assign(std::string(key), std::move(value)); });
}

bool DefaultsSuite::remove(std::string_view key) {
    return update([&](os::PropertyDictionary& dict) {
        if (auto it = dict.find(key); it != dict.end()) dict.erase(it);
    });
}

bool DefaultsSuite::update(const std::function<void(os::PropertyDictionary&)>& change) {
    auto result = store_->update(change);
    if (!result.problem.empty()) Log::error(result.problem);
    return result.saved;
}

namespace Defaults {

DefaultsSuite system() { return DefaultsSuite(os::machine().standardDefaults()); }

namespace {

// Where settings go when the shared suite cannot be opened: the process's own
// standard defaults live in the same folder and fail alike, so the values are
// kept in memory for the rest of the process and the suite's file is left alone.
using ProcessDefaults = MemoryDefaults;

}  // namespace

DefaultsSuite shared() {
    if (auto* suite = os::machine().defaultsSuite(kSuiteName)) return DefaultsSuite(*suite);
    // Kept until the process ends, like the suite it stands in for.
    static auto* fallback = new ProcessDefaults;
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
        Log::error("could not open the shared defaults suite; keeping changes in memory until the process ends");
    return DefaultsSuite(*fallback);
}

}  // namespace Defaults
}  // namespace halvane
