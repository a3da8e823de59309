#pragma once
// The settings suite as tests look at it: whether a standard property-list
// reader (python's plistlib) takes a file, and the JSON a data value holds.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "os/PropertyListFile.h"

namespace halvane::test {

inline constexpr const char* kSuitePath = "Library/Preferences/com.tarnwick.halvane.settings.plist";

inline bool standardReaderLoads(const std::filesystem::path& file) {
    auto command = "python3 -c 'import plistlib,sys; plistlib.load(open(sys.argv[1],\"rb\"))' '" + file.string() +
                   "' 2>/dev/null";
    return std::system(command.c_str()) == 0;
}

// The JSON text held as data under `key` in the suite's bytes; null when the
// suite or the value is missing or not data.
inline nlohmann::json storedJson(std::string_view suiteBytes, const char* key) {
    auto root = os::decodePropertyList(suiteBytes);
    auto* dict = root ? root->get<os::PropertyDictionary>() : nullptr;
    if (dict == nullptr || !dict->contains(key)) return nullptr;
    auto* data = dict->at(key).get<os::Bytes>();
    return data != nullptr ? nlohmann::json::parse(std::string(data->begin(), data->end())) : nlohmann::json(nullptr);
}

}  // namespace halvane::test
