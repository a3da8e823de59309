#pragma once
// The shared defaults suite: the application and the command-line tool keep
// their persistent state in one user-defaults domain that both open by name.
// A DefaultsSuite is a light handle on a domain of the platform's store;
// nothing is cached, so each side sees the other's changes at once.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "os/UserDefaults.h"

namespace halvane {

class DefaultsSuite {
public:
    explicit DefaultsSuite(os::UserDefaults& store) : store_(&store) {}

    // The whole suite as it is stored now; unreadable storage reads as empty.
    os::PropertyDictionary snapshot() const { return store_->snapshot(); }
    std::optional<os::PropertyValue> object(std::string_view key) const;
    std::optional<std::string> string(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;

    bool set(std::string_view key, os::PropertyValue value);
    bool remove(std::string_view key);
    // One read-modify-write of the whole suite under the store's lock; false when
    // the change could not be stored (the reason is logged).
    bool update(const std::function<void(os::PropertyDictionary&)>& change);
    // The same, for a change that may refuse (it returns why, in the run's
    // language); a refusal stores nothing, and lastProblem() gives it.
    bool updateUnlessRefused(const os::RefusableChange& change);

private:
    os::UserDefaults* store_;
};

namespace Defaults {

inline constexpr const char* kSuiteName = "com.tarnwick.halvane.settings";

// The suite shared with the application; when it cannot be opened, a store
// that reads as empty and refuses every change (each refusal is logged).
DefaultsSuite shared();
// The process's own standard defaults.
DefaultsSuite system();
// Why the last change this process could not store was refused (English, for
// one line of output); empty when none was.
std::string lastProblem();

}  // namespace Defaults
}  // namespace halvane
