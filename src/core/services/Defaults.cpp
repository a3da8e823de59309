#include "core/services/Defaults.h"

#include <mutex>

#include "core/services/Log.h"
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

namespace {
std::mutex problemMutex;
std::string lastRefusal;
}  // namespace

bool DefaultsSuite::update(const std::function<void(os::PropertyDictionary&)>& change) {
    return updateUnlessRefused([&](os::PropertyDictionary& suite) {
        change(suite);
        return std::string();
    });
}

bool DefaultsSuite::updateUnlessRefused(const os::RefusableChange& change) {
    auto result = store_->updateUnlessRefused(change);
    if (!result.problem.empty()) Log::error(result.problem);
    if (!result.saved) {
        std::lock_guard lock(problemMutex);
        lastRefusal = result.problem.empty() ? "the settings could not be written" : result.problem;
    }
    return result.saved;
}

namespace Defaults {

DefaultsSuite system() { return DefaultsSuite(os::machine().standardDefaults()); }

std::string lastProblem() {
    std::lock_guard lock(problemMutex);
    return lastRefusal;
}

namespace {

// The suite when its folder cannot be made or written: it reads as empty, and
// every change fails, so a command that should store something says it could
// not instead of reporting a change that ends with the process.
class UnavailableDefaults final : public os::UserDefaults {
public:
    os::PropertyDictionary snapshot() override { return {}; }
    os::DefaultsUpdate updateUnlessRefused(const os::RefusableChange&) override {
        return {false, "the shared defaults suite cannot be opened: its folder cannot be made or written"};
    }
};

}  // namespace

DefaultsSuite shared() {
    if (auto* suite = os::machine().defaultsSuite(kSuiteName)) return DefaultsSuite(*suite);
    // Kept until the process ends, like the suite it stands in for.
    static auto* unavailable = new UnavailableDefaults;
    return DefaultsSuite(*unavailable);
}

}  // namespace Defaults
}  // namespace halvane
