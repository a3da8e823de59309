#pragma once
// How a display is attached, and the CoreDisplay facts it is derived from.
#include <cstdint>
#include <optional>
#include <string>

#include "os/PropertyValue.h"

namespace halvane {

struct ConnectionType {
    enum class Kind { wired, builtIn, airPlay, virtualDevice, unknown };
    Kind kind = Kind::unknown;
    std::optional<std::int64_t> transport;  // only for wired links

    static ConnectionType wired(std::optional<std::int64_t> transport) { return {Kind::wired, transport}; }
    static ConnectionType builtIn() { return {Kind::builtIn, std::nullopt}; }
    static ConnectionType airPlay() { return {Kind::airPlay, std::nullopt}; }
    static ConnectionType virtualDevice() { return {Kind::virtualDevice, std::nullopt}; }
    static ConnectionType unknown() { return {Kind::unknown, std::nullopt}; }

    std::string label() const;
    std::string diagnosticLabel() const;
    bool canCarryDDC() const { return kind == Kind::wired || kind == Kind::unknown; }
    // Why a display of this kind has no DDC channel.
    std::string ddcExplanation() const;

    friend bool operator==(const ConnectionType&, const ConnectionType&) = default;
};

namespace CoreDisplayInfo {
// The display's CoreDisplay info dictionary, fetched afresh; absent without it.
std::optional<os::PropertyDictionary> dictionary(std::uint32_t displayID);
// The product name in the user's language where several are offered.
std::optional<std::string> productName(std::uint32_t displayID);
// The same rule over a dictionary and a preferred-language list.
std::optional<std::string> productName(const os::PropertyDictionary& info,
                                       const std::vector<std::string>& preferredLanguages);
ConnectionType connectionType(std::uint32_t displayID);
ConnectionType connectionType(bool builtin, const std::optional<os::PropertyDictionary>& info);
}  // namespace CoreDisplayInfo

}  // namespace halvane
