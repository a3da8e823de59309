/*
 * Loads ICU's common and i18n libraries at run time on first use and wraps the few calls the
 * program needs: case folding, lower-casing, locale-tag parsing and collation. icu() resolves
 * every entry point once into a static table, or yields null when any is missing. Each public
 * function checks for that null and falls back to ASCII or byte order. Text passes from UTF-8 to
 * UTF-16 through toUTF16, is processed by an ICU call run through filled, and for lower-casing
 * goes back through toUTF8. Collator holds an opened collator as an opaque pointer and closes it
 * in its destructor.
 */
#include "core/services/Unicode.h"

#include <dlfcn.h>

#include <mutex>
#include <vector>

#include <unicode/ucol.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>
#include <unicode/uvernum.h>

#include "core/services/Log.h"

namespace halvane::Unicode {
namespace {

// ICU versions its C entry points ("u_strFoldCase_72"); the headers' own
// renaming macros give the names of the version the program was built with.
#define HV_ICU_NAME2(name) #name
// The second level lets the argument expand to its versioned name before # turns it into a string.
#define HV_ICU_NAME(name) HV_ICU_NAME2(name)
// Puts the major version into the soname, so a build against major N opens "libicuuc.so.N".
#define HV_ICU_LIBRARY(base) "lib" base ".so." HV_ICU_NAME(U_ICU_VERSION_MAJOR_NUM)

// One pointer per ICU entry point used; each has the type of the header's declaration, so calls
// through it check arguments as a direct call would.
struct ICU {
    decltype(&u_strFromUTF8WithSub) fromUTF8 = nullptr;
    decltype(&u_strToUTF8WithSub) toUTF8 = nullptr;
    decltype(&u_strFoldCase) foldCase = nullptr;
    decltype(&u_strToLower) toLower = nullptr;
    decltype(&uloc_forLanguageTag) forLanguageTag = nullptr;
    decltype(&uloc_getLanguage) getLanguage = nullptr;
    decltype(&ucol_open) collatorOpen = nullptr;
    decltype(&ucol_close) collatorClose = nullptr;
    decltype(&ucol_setAttribute) setAttribute = nullptr;
    decltype(&ucol_strcollUTF8) collateUTF8 = nullptr;
};

// A null library handle leaves the pointer null, so a library that failed to open makes resolution
// fail without calling dlsym.
template <typename Fn>
bool resolve(void* library, const char* name, Fn& fn) {
    fn = library ? reinterpret_cast<Fn>(::dlsym(library, name)) : nullptr;
    return fn != nullptr;
}

// Opened once, on first use, and kept for the life of the process.
const ICU* icu() {
    static const ICU* loaded = [] () -> const ICU* {
        static ICU table;
        void* uc = ::dlopen(HV_ICU_LIBRARY("icuuc"), RTLD_NOW | RTLD_LOCAL);
        void* i18n = ::dlopen(HV_ICU_LIBRARY("icui18n"), RTLD_NOW | RTLD_LOCAL);
        // Short-circuiting stops at the first missing symbol; the table is used only when all ten
        // resolve.
        bool complete = resolve(uc, HV_ICU_NAME(u_strFromUTF8WithSub), table.fromUTF8) &&
                        resolve(uc, HV_ICU_NAME(u_strToUTF8WithSub), table.toUTF8) &&
                        resolve(uc, HV_ICU_NAME(u_strFoldCase), table.foldCase) &&
                        resolve(uc, HV_ICU_NAME(u_strToLower), table.toLower) &&
                        resolve(uc, HV_ICU_NAME(uloc_forLanguageTag), table.forLanguageTag) &&
                        resolve(uc, HV_ICU_NAME(uloc_getLanguage), table.getLanguage) &&
                        resolve(i18n, HV_ICU_NAME(ucol_open), table.collatorOpen) &&
                        resolve(i18n, HV_ICU_NAME(ucol_close), table.collatorClose) &&
                        resolve(i18n, HV_ICU_NAME(ucol_setAttribute), table.setAttribute) &&
                        resolve(i18n, HV_ICU_NAME(ucol_strcollUTF8), table.collateUTF8);
        if (complete) return &table;
        // Logged once, since the lambda runs only on the first call; later calls just return the
        // stored null.
        Log::error(std::string("ICU could not be opened (") + HV_ICU_LIBRARY("icuuc") +
                   "); text is compared as ASCII and sorted by code point");
        return nullptr;
    }();
    return loaded;
}

// Runs an ICU call that fills a buffer, growing the buffer once when ICU
// says how much it needs.
template <typename Char, typename Call>
std::basic_string<Char> filled(std::size_t guess, Call call) {
    std::basic_string<Char> out(guess, Char{});
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t length = call(out.data(), static_cast<std::int32_t>(out.size()), &status);
    // On overflow ICU returns the length it needs; the buffer is resized to exactly that and the
    // call is repeated once.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(length), Char{});
        status = U_ZERO_ERROR;
        length = call(out.data(), static_cast<std::int32_t>(out.size()), &status);
    }
    // Any other failure, including a second overflow, yields an empty string, the same as for
    // empty input.
    if (U_FAILURE(status) || length < 0) return {};
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::u16string toUTF16(const ICU& lib, std::string_view utf8) {
    // A UTF-16 result never has more code units than the UTF-8 input has bytes, so the first guess
    // fits; the +1 keeps the capacity nonzero for empty input.
    return filled<char16_t>(utf8.size() + 1, [&](char16_t* buffer, std::int32_t capacity, UErrorCode* status) {
        std::int32_t length = 0;
        // Invalid sequences become U+FFFD (the 0xFFFD argument) instead of failing the conversion.
        lib.fromUTF8(buffer, capacity, &length, utf8.data(), static_cast<std::int32_t>(utf8.size()), 0xFFFD, nullptr,
                     status);
        return length;
    });
}

std::string toUTF8(const ICU& lib, const std::u16string& utf16) {
    // Each UTF-16 unit needs at most three UTF-8 bytes (a surrogate pair takes four bytes for two
    // units), so the guess fits.
    return filled<char>(utf16.size() * 3 + 1, [&](char* buffer, std::int32_t capacity, UErrorCode* status) {
        std::int32_t length = 0;
        lib.toUTF8(buffer, capacity, &length, utf16.data(), static_cast<std::int32_t>(utf16.size()), 0xFFFD, nullptr,
                   status);
        return length;
    });
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The locale ID ICU makes of a BCP 47 tag, when the whole tag is well-formed.
std::optional<std::string> localeID(const ICU& lib, const std::string& tag) {
    // One spare zero byte outside the capacity given to ICU keeps the result null-terminated.
    std::vector<char> id(ULOC_FULLNAME_CAPACITY + 1);
    std::int32_t parsed = 0;
    UErrorCode status = U_ZERO_ERROR;
    lib.forLanguageTag(tag.c_str(), id.data(), static_cast<std::int32_t>(id.size() - 1), &parsed, &status);
    // A not-terminated warning means the ID filled the buffer; a parsed count shorter than the tag
    // means only a prefix was well-formed. Either way the tag is rejected.
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING ||
        parsed != static_cast<std::int32_t>(tag.size()))
        return std::nullopt;
    return std::string(id.data());
}

}  // namespace

bool available() { return icu() != nullptr; }

std::u16string folded(std::string_view utf8, bool turkic) {
    const ICU* lib = icu();
    if (!lib) {
        std::u16string out;
        // Without ICU each byte is folded as ASCII and widened on its own, so a multi-byte UTF-8
        // character becomes several code units.
        for (char c : utf8) out += static_cast<char16_t>(static_cast<unsigned char>(asciiLower(c)));
        return out;
    }
    auto source = toUTF16(*lib, utf8);
    // U_FOLD_CASE_EXCLUDE_SPECIAL_I applies the Turkic mappings for the dotted and dotless i.
    std::uint32_t options = turkic ? U_FOLD_CASE_EXCLUDE_SPECIAL_I : U_FOLD_CASE_DEFAULT;
    return filled<char16_t>(source.size() + 1, [&](char16_t* buffer, std::int32_t capacity, UErrorCode* status) {
        return lib->foldCase(buffer, capacity, source.data(), static_cast<std::int32_t>(source.size()), options, status);
    });
}

std::string lowercased(std::string_view utf8) {
    const ICU* lib = icu();
    if (!lib) {
        std::string out(utf8);
        for (char& c : out) c = asciiLower(c);
        return out;
    }
    auto source = toUTF16(*lib, utf8);
    auto lower = filled<char16_t>(source.size() + 1, [&](char16_t* buffer, std::int32_t capacity, UErrorCode* status) {
        // The empty locale string selects the root locale.
        return lib->toLower(buffer, capacity, source.data(), static_cast<std::int32_t>(source.size()), "", status);
    });
    return toUTF8(*lib, lower);
}

std::string languageOfTag(const std::string& tag) {
    const ICU* lib = icu();
    // Empty when ICU is missing, the same result as for an ill-formed tag.
    if (!lib) return {};
    auto id = localeID(*lib, tag);
    if (!id) return {};
    std::vector<char> language(ULOC_LANG_CAPACITY + 1);
    UErrorCode status = U_ZERO_ERROR;
    lib->getLanguage(id->c_str(), language.data(), static_cast<std::int32_t>(language.size() - 1), &status);
    if (U_FAILURE(status)) return {};
    return std::string(language.data());
}

Collator::Collator(const std::string& localeTag) {
    const ICU* lib = icu();
    if (!lib) return;
    // An ill-formed tag becomes the empty ID, which opens the root collator.
    std::string id = localeID(*lib, localeTag).value_or("");
    UErrorCode status = U_ZERO_ERROR;
    UCollator* collator = lib->collatorOpen(id.c_str(), &status);
    // On failure collator_ stays null and compare falls back to byte order.
    if (U_FAILURE(status) || collator == nullptr) {
        if (collator) lib->collatorClose(collator);
        return;
    }
    // Numeric collation orders "Display 2" before "Display 10".
    lib->setAttribute(collator, UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
    collator_ = collator;
}

Collator::~Collator() {
    // icu() is non-null here, because collator_ is set only after it returned a table.
    if (collator_) icu()->collatorClose(static_cast<UCollator*>(collator_));
}

int Collator::compare(std::string_view a, std::string_view b) const {
    if (collator_) {
        UErrorCode status = U_ZERO_ERROR;
        auto order = icu()->collateUTF8(static_cast<const UCollator*>(collator_), a.data(),
                                        static_cast<std::int32_t>(a.size()), b.data(),
                                        static_cast<std::int32_t>(b.size()), &status);
        // A failed comparison falls through to byte order below.
        if (U_SUCCESS(status)) return order == UCOL_LESS ? -1 : order == UCOL_GREATER ? 1 : 0;
    }
    return a < b ? -1 : a > b ? 1 : 0;
}

}  // namespace halvane::Unicode
