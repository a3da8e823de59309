#pragma once
// Unicode case folding, lower-casing and collation, from ICU. ICU is large and
// most commands never compare names, so its libraries are opened on first use
// rather than at start-up. When they cannot be opened, text compares as ASCII
// (case folding of A-Z only) and sorts by code point, and one log line says so.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halvane::Unicode {

// Full case folding (the dotted and dotless i folded the Turkish way when
// `turkic`), as UTF-16; invalid UTF-8 reads as U+FFFD.
std::u16string folded(std::string_view utf8, bool turkic);
// Full lower case in the root locale.
std::string lowercased(std::string_view utf8);
// The language subtag of a BCP 47 tag ("tr" for "tr-TR"); empty when the tag
// is not well-formed.
std::string languageOfTag(const std::string& tag);

// A collator for a locale (a BCP 47 tag; the root locale when it is not
// well-formed), with digits compared as numbers.
class Collator {
public:
    explicit Collator(const std::string& localeTag);
    ~Collator();
    Collator(const Collator&) = delete;
    Collator& operator=(const Collator&) = delete;
    // Negative, zero or positive; byte order when no collator could be made.
    int compare(std::string_view a, std::string_view b) const;

private:
    void* collator_ = nullptr;
};

// Whether ICU's libraries are open (or can be opened now).
bool available();

}  // namespace halvane::Unicode
