#pragma once
// Turning a raw value back into the case of an enumeration that carries it.
#include <cstddef>
#include <optional>

namespace halvane {

// The first of `cases` whose raw value (as `rawValueOf` gives it) equals `raw`.
template <class Case, std::size_t N, class Raw, class RawValueOf>
std::optional<Case> caseWithRawValue(const Case (&cases)[N], const Raw& raw, RawValueOf rawValueOf) {
    for (Case candidate : cases)
        if (rawValueOf(candidate) == raw) return candidate;
    return std::nullopt;
}

}  // namespace halvane
