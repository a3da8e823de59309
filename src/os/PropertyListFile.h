#pragma once
// User defaults kept as an XML property-list file, the form every property-list
// reader understands. Writes replace the file atomically under a lock beside
// it; a file that cannot be decoded is set aside, never silently replaced.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "os/UserDefaults.h"

namespace halvane::os {

std::string encodePropertyList(const PropertyValue& root);
std::optional<PropertyValue> decodePropertyList(std::string_view bytes);

class PropertyListDefaults final : public UserDefaults {
public:
    explicit PropertyListDefaults(std::filesystem::path file) : file_(std::move(file)) {}
    const std::filesystem::path& file() const { return file_; }

    PropertyDictionary snapshot() override;
    // Refuses a change whose file would be larger than a reader takes
    // (kMaxPropertyListBytes) or that the reader's screen would turn away.
    DefaultsUpdate updateUnlessRefused(const RefusableChange& change) override;
    // Deletes the file and its lock file.
    bool removePersistentDomain() override;

private:
    std::filesystem::path file_;
};

// The domain `name` in a preferences folder (made when missing); absent when
// the folder cannot be made or written.
std::optional<std::filesystem::path> preferencesFile(const std::filesystem::path& folder, const std::string& name);

// The user's defaults domains: property-list files in the real home folder,
// shared with whatever else on this machine reads them. Each domain is opened
// once and kept for the life of the process.
class PreferenceDomains {
public:
    // Domains in the folder `folder` names when first asked (by default
    // Library/Preferences under the home folder).
    explicit PreferenceDomains(std::function<std::filesystem::path()> folder = {});
    // Null when the preferences folder cannot be made or written.
    UserDefaults* suite(const std::string& name);
    // The process's own standard defaults (halvanectl.plist).
    UserDefaults& standard();

private:
    std::filesystem::path folder();
    std::function<std::filesystem::path()> folder_;
    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<PropertyListDefaults>> suites_;
    std::unique_ptr<PropertyListDefaults> standard_;
};

}  // namespace halvane::os
