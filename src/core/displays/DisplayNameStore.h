#pragma once
// User-chosen display names, kept in the shared defaults suite under
// "displayNameOverrides", keyed by the display's persistent key.
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace halvane {

class DisplayNameStore {
public:
    static DisplayNameStore& shared();
    static constexpr const char* kKey = "displayNameOverrides";

    std::optional<std::string> name(const std::string& key);
    // A name that is empty after trimming spaces and tabs removes the entry;
    // any other is stored exactly as given.
    void setName(const std::optional<std::string>& name, const std::string& key);
    // Every stored name; empty when the stored value holds anything but strings.
    std::map<std::string, std::string> names();

private:
    std::mutex mutex_;
};

}  // namespace halvane
