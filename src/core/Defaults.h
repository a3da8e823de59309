#pragma once
// The shared defaults suite: one property-list file that the application and the
// command-line tool both read and write. Nothing is cached; every read decodes
// the file afresh and every write replaces it atomically under a lock, so each
// side sees the other's changes and concurrent writers never leave a torn file.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "os/PropertyValue.h"

namespace halvane {

class DefaultsSuite {
public:
    explicit DefaultsSuite(std::filesystem::path file);

    const std::filesystem::path& file() const { return file_; }

    // The whole suite as it is on disk now; an unreadable or missing file reads as empty.
    os::PropertyDictionary snapshot() const;
    std::optional<os::PropertyValue> object(std::string_view key) const;
    std::optional<std::string> string(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;

    bool set(std::string_view key, os::PropertyValue value);
    bool remove(std::string_view key);
    // One read-modify-write of the whole suite, under the suite's file lock.
    // False when the change could not be stored.
    bool update(const std::function<void(os::PropertyDictionary&)>& change);

private:
    std::filesystem::path file_;
};

// Property-list XML, as the suite's file holds it.
std::string encodePropertyList(const os::PropertyValue& root);
std::optional<os::PropertyValue> decodePropertyList(std::string_view bytes);

namespace Defaults {

inline constexpr std::string_view kSuiteName = "com.tarnwick.halvane.settings";

// The suite shared with the application.
DefaultsSuite& shared();
// The process's own standard defaults.
DefaultsSuite& system();

}  // namespace Defaults
}  // namespace halvane
