#pragma once
// Pieces shared by the stores that keep JSON text as data in the defaults
// suite: bounded parsing, the stored date form, typed members that may be
// absent, and the text behind a data member.
#include <chrono>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "os/Machine.h"
#include "os/PropertyValue.h"

namespace halvane::StoredJson {

using Json = nlohmann::json;

// What a stored value may be. Real values nest five levels deep; the largest
// is the presets list, about 4.5 KB a preset of a 16-display desk, so a
// thousand of them fit. Any program may write the suite, so anything beyond
// these is refused before it costs time or memory, and no store writes a
// value longer than this (it would read back as nothing).
inline constexpr std::size_t kMaxBytes = 4 * 1024 * 1024;
inline constexpr int kMaxDepth = 64;

// The stored text as JSON; a discarded value (`is_discarded()`) when it is not
// JSON, is longer than kMaxBytes, or nests deeper than kMaxDepth (measured on
// the text, before anything is built).
Json parse(std::string_view text);

// Seconds between 1970-01-01 and 2001-01-01, both UTC.
inline constexpr double kReferenceDateOffset = 978307200.0;

// The machine's time as a stored date: seconds since 2001-01-01 00:00:00 UTC.
inline os::PropertyDate now() {
    auto since1970 = std::chrono::duration<double>(os::machine().clock().now().time_since_epoch()).count();
    return {since1970 - kReferenceDateOffset};
}

// One optional member of a stored object. Absent and null both leave the field
// absent; a value of the wrong kind gives false.
template <class T> bool readMember(const Json& object, const char* name, std::optional<T>& field) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return true;
    if constexpr (std::is_same_v<T, double>) {
        if (!it->is_number()) return false;
        field = it->template get<double>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean()) return false;
        field = it->template get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string()) return false;
        field = it->template get<std::string>();
    } else {
        static_assert(std::is_same_v<T, std::int64_t>);
        if (it->is_number_integer()) {
            if (it->is_number_unsigned() && it->template get<std::uint64_t>() > 0x7FFFFFFFFFFFFFFFull) return false;
            field = it->template get<std::int64_t>();
        } else if (it->is_number_float()) {
            // A whole number written with a fraction part still reads as an integer.
            double value = it->template get<double>();
            if (!(std::trunc(value) == value && std::fabs(value) < 9.0e18)) return false;
            field = static_cast<std::int64_t>(value);
        } else {
            return false;
        }
    }
    return true;
}

// Writes a present field; false for a number that JSON cannot hold (not finite).
template <class T> bool writeMember(Json& object, const char* name, const std::optional<T>& field) {
    if (!field) return true;
    if constexpr (std::is_same_v<T, double>) {
        if (!std::isfinite(*field)) return false;
    }
    object[name] = *field;
    return true;
}

// The text of a data member of the suite; absent when the member is missing
// or is not data.
inline std::optional<std::string_view> dataText(const os::PropertyDictionary& suite, const char* key) {
    auto it = suite.find(key);
    if (it == suite.end()) return std::nullopt;
    auto data = it->second.get<os::Bytes>();
    if (data == nullptr) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(data->data()), data->size());
}

inline os::Bytes bytes(std::string_view text) { return os::Bytes(text.begin(), text.end()); }

// Stores `text` as the data under `key` unless a reader would turn it away
// (longer than kMaxBytes): then the suite is left as it was and the refusal,
// one line in the run's language, is returned; empty when stored.
std::string put(os::PropertyDictionary& suite, const char* key, std::string_view text);

// Before a store writes its value afresh over one it could not read: moves
// that value to "<key>.unreadable-<milliseconds since 1970>" in the suite, so
// it is kept for whoever can read it, and logs where.
void setAside(os::PropertyDictionary& suite, const char* key);

}  // namespace halvane::StoredJson
