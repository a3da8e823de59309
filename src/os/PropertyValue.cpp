/*
 * Loose numeric readings of a PropertyValue: each tries the stored alternatives in a fixed order
 * and answers nullopt for strings, data, dates and containers.
 */
#include "os/PropertyValue.h"

#include <cmath>
#include <limits>

namespace halvane::os {

std::optional<std::int64_t> PropertyValue::integerValue() const {
    if (auto i = get<std::int64_t>()) return *i;
    if (auto b = get<bool>()) return *b ? 1 : 0;
    if (auto d = get<double>()) {
        // 9.2e18 lies just under 2^63, so the cast cannot overflow. The cast truncates toward
        // zero, turning 2.9 into 2 and -2.9 into -2.
        if (!std::isfinite(*d) || std::fabs(*d) >= 9.2e18) return std::nullopt;
        return static_cast<std::int64_t>(*d);
    }
    return std::nullopt;
}

std::optional<double> PropertyValue::realValue() const {
    if (auto d = get<double>()) return *d;
    if (auto i = get<std::int64_t>()) return static_cast<double>(*i);
    if (auto u = get<PropertyUnsigned>()) return static_cast<double>(u->value);
    if (auto b = get<bool>()) return *b ? 1.0 : 0.0;
    return std::nullopt;
}

std::optional<bool> PropertyValue::boolValue() const {
    if (auto b = get<bool>()) return *b;
    if (auto i = get<std::int64_t>()) return *i != 0;
    if (auto u = get<PropertyUnsigned>()) return u->value != 0;
    if (auto d = get<double>()) return *d != 0.0;
    return std::nullopt;
}

}  // namespace halvane::os
