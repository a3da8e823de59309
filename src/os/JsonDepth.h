#pragma once
// A nesting limit for JSON that other programs may write: the text is measured
// before it is parsed, so nothing too deep is ever built or walked recursively.
#include <cstddef>
#include <cstring>
#include <string_view>

namespace halvane::os {

// Whether no array or object in `text` is nested more than `maxDepth` levels
// deep (the outermost value is level 0, so `maxDepth` 1 allows one container
// with only scalars inside). Brackets inside strings do not count. Text that
// is not JSON is measured all the same; its parser then says what is wrong.
// One pass over the bytes, much cheaper than a parser's callback per value.
inline bool jsonNestsWithin(std::string_view text, int maxDepth) {
    const char* p = text.data();
    const char* end = p + text.size();
    int depth = 0;
    while (p < end) {
        char c = *p++;
        if (c == '"') {
            // To the closing quote: the first one after an even run of backslashes.
            for (;;) {
                auto* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
                if (quote == nullptr) return true;  // unterminated: the parser says so
                const char* before = quote;
                while (before > p && before[-1] == '\\') --before;
                p = quote + 1;
                if ((quote - before) % 2 == 0) break;
            }
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

}  // namespace halvane::os
