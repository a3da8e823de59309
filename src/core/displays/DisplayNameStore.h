#pragma once
// User-chosen display names, kept in the shared defaults suite under
// "displayNameOverrides", keyed by the display's persistent key.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "os/PropertyValue.h"

namespace halvane {

class DisplayNameStore {
public:
    static DisplayNameStore& shared();
    static constexpr const char* kKey = "displayNameOverrides";

    std::optional<std::string> name(const std::string& key);
    // A name that is empty after trimming spaces and tabs removes the entry;
    // any other is stored as given, as valid UTF-8. False when the change could
    // not be stored.
    bool setName(const std::optional<std::string>& name, const std::string& key);
    // Whether this name would remove the entry rather than be stored.
    static bool restoresSystemName(const std::string& name);
    // Every stored name; empty when the stored value holds anything but strings.
    std::map<std::string, std::string> names();
    // The names a snapshot of the suite holds.
    static std::map<std::string, std::string> namesIn(const os::PropertyDictionary& suite);

private:
    std::mutex mutex_;
};

}  // namespace halvane
