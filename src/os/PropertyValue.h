#pragma once
// The platform's property-list value: what the user-defaults store keeps and what
// registry and display-info dictionaries hold. A tree of typed values.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace halvane::os {

class PropertyValue;
using PropertyArray = std::vector<PropertyValue>;
using PropertyDictionary = std::map<std::string, PropertyValue, std::less<>>;
using Bytes = std::vector<std::uint8_t>;

// Seconds since 2001-01-01 00:00:00 UTC, the property-list epoch.
struct PropertyDate {
    double secondsSinceReferenceDate = 0;
    friend bool operator==(const PropertyDate&, const PropertyDate&) = default;
};

// An integer above the signed 64-bit range, as another program may store one
// (up to 2^64-1). Smaller integers are always std::int64_t.
struct PropertyUnsigned {
    std::uint64_t value = 0;
    friend bool operator==(const PropertyUnsigned&, const PropertyUnsigned&) = default;
};

class PropertyValue {
public:
    using Storage = std::variant<std::string, bool, std::int64_t, double, Bytes, PropertyDate,
                                 PropertyArray, PropertyDictionary, PropertyUnsigned>;

    PropertyValue() : storage_(PropertyDictionary{}) {}
    PropertyValue(std::string s) : storage_(std::move(s)) {}
    PropertyValue(const char* s) : storage_(std::string(s)) {}
    PropertyValue(bool b) : storage_(b) {}
    PropertyValue(int i) : storage_(std::int64_t{i}) {}
    PropertyValue(std::int64_t i) : storage_(i) {}
    PropertyValue(std::uint32_t i) : storage_(std::int64_t{i}) {}
    PropertyValue(double d) : storage_(d) {}
    PropertyValue(Bytes b) : storage_(std::move(b)) {}
    PropertyValue(PropertyDate d) : storage_(d) {}
    PropertyValue(PropertyUnsigned u) : storage_(u) {}
    PropertyValue(PropertyArray a) : storage_(std::move(a)) {}
    PropertyValue(PropertyDictionary d) : storage_(std::move(d)) {}

    template <class T> bool is() const { return std::holds_alternative<T>(storage_); }
    template <class T> const T* get() const { return std::get_if<T>(&storage_); }
    template <class T> T* get() { return std::get_if<T>(&storage_); }
    const Storage& storage() const { return storage_; }

    // A number in the platform's loose sense: integers, reals and booleans all
    // answer as numbers, the way a number object would (an integer beyond the
    // signed range has no signed integer value).
    std::optional<std::int64_t> integerValue() const;
    std::optional<double> realValue() const;
    std::optional<bool> boolValue() const;

    friend bool operator==(const PropertyValue&, const PropertyValue&) = default;

private:
    Storage storage_;
};

}  // namespace halvane::os
