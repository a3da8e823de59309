/*
 * Keeps user-chosen display names as one string dictionary in the shared defaults suite. names()
 * and name() read it live under the mutex, namesIn() reads a snapshot the caller already holds,
 * and setName() rewrites the whole dictionary inside one defaults update. decode() turns the
 * stored value into a map, and blank() decides when a name deletes its entry.
 */
#include "core/displays/DisplayNameStore.h"

#include "core/services/Defaults.h"
#include "os/Text.h"

namespace halvane {
namespace {

// An absent value or a non-dictionary yields an empty map; so does a dictionary with even one
// non-string value.
std::map<std::string, std::string> decode(const std::optional<os::PropertyValue>& stored) {
    std::map<std::string, std::string> names;
    auto dict = stored ? stored->get<os::PropertyDictionary>() : nullptr;
    if (dict == nullptr) return names;
    for (const auto& [key, value] : *dict) {
        auto text = value.get<std::string>();
        if (text == nullptr) return {};  // one foreign value voids every override
        names.emplace(key, *text);
    }
    return names;
}

// Also true for the empty string, where find_first_not_of finds nothing; only spaces and tabs
// count, so "\n" is stored.
bool blank(const std::string& text) { return text.find_first_not_of(" \t") == std::string::npos; }

}  // namespace

DisplayNameStore& DisplayNameStore::shared() {
    // Kept until the process ends; never torn down behind a running engine.
    static auto* store = new DisplayNameStore;
    return *store;
}

std::map<std::string, std::string> DisplayNameStore::names() {
    std::lock_guard lock(mutex_);
    return decode(Defaults::shared().object(kKey));
}

std::map<std::string, std::string> DisplayNameStore::namesIn(const os::PropertyDictionary& suite) {
    auto stored = suite.find(kKey);
    return decode(stored == suite.end() ? std::nullopt : std::optional(stored->second));
}

std::optional<std::string> DisplayNameStore::name(const std::string& key) {
    auto all = names();
    if (auto it = all.find(key); it != all.end()) return it->second;
    return std::nullopt;
}

bool DisplayNameStore::restoresSystemName(const std::string& name) { return blank(name); }

// Decoding inside the update works on the suite being written, so a stored dictionary that decode
// rejects is replaced by one holding only this entry.
bool DisplayNameStore::setName(const std::optional<std::string>& name, const std::string& key) {
    std::lock_guard lock(mutex_);
    return Defaults::shared().update([&](os::PropertyDictionary& suite) {
        auto stored = suite.find(kKey);
        auto names = decode(stored == suite.end() ? std::nullopt : std::optional(stored->second));
        if (name && !blank(*name)) names[key] = os::validUTF8(*name);
        else names.erase(key);
        os::PropertyDictionary dict;
        for (auto& [k, v] : names) dict.emplace(k, v);
        suite.insert_or_assign(kKey, std::move(dict));
    });
}

}  // namespace halvane
