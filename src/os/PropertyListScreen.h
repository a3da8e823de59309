#pragma once
// A look at property-list bytes before libplist parses them. libplist's reader
// and its free recurse once per level of nesting, copy an object once for every
// reference to it, and assert on a NUL inside a string or key; a file another
// program wrote must never take the process down that way. The screen walks
// the bytes without recursion and refuses what libplist cannot take safely.
#include <cstddef>
#include <string_view>

namespace halvane::os {

// The deepest nesting of arrays and dictionaries a property list may have.
inline constexpr int kMaxNesting = 256;
// The most nodes a binary property list may expand to, counting an object once
// for every reference to it (a shared object is copied each time).
inline constexpr std::size_t kMaxPropertyListNodes = 1'000'000;
// The largest property-list file read (real settings files are a few KiB).
inline constexpr std::size_t kMaxPropertyListBytes = 16 * 1024 * 1024;

// True when libplist may parse the bytes: a binary list whose structure is
// sound (offsets and references in range, no cycle), within the limits above
// and without a NUL in any string; or an XML list without a NUL byte whose
// elements nest no deeper than the limit allows.
bool safeToParse(std::string_view bytes);

}  // namespace halvane::os
