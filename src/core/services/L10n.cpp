/*
 * Decides which of two languages text is shown in and caches the answer in atomics: the first call
 * to t or isChinese computes it under a mutex, and each change of the stored or transient choice
 * recomputes it at once. It also compares strings without regard to case, folding plain ASCII by
 * hand and handing other text to Unicode folding, with Turkic rules when the locale's language
 * asks for them.
 */
#include "core/services/L10n.h"

#include <atomic>
#include <mutex>

#include "core/services/Defaults.h"
#include "core/services/RawValue.h"
#include "core/services/Unicode.h"
#include "os/Machine.h"

namespace halvane::L10n {
namespace {

std::optional<Language> transient;
std::atomic<Language> resolvedLanguage{Language::english};
std::atomic<bool> isResolved{false};
std::mutex resolveMutex;

bool isASCII(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// ASCII text folds to its lower case in every locale, except for the capital
// I in Turkish and Azerbaijani: such text is compared without opening ICU.
bool foldsAsASCII(std::string_view a, std::string_view b) {
    return isASCII(a) && isASCII(b) && a.find('I') == std::string_view::npos && b.find('I') == std::string_view::npos;
}

std::string asciiLowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

Language computeResolved() {
    auto stored = Defaults::shared().string(kOverrideKey);
    return resolve(transient, stored ? std::optional<std::string_view>(*stored) : std::nullopt,
                   os::machine().system().preferredLanguages());
}

void recompute() {
    resolvedLanguage.store(computeResolved());
    isResolved.store(true);
}

// Checked again under the lock so that two threads arriving together compute the language once.
Language resolved() {
    if (!isResolved.load()) {
        std::lock_guard lock(resolveMutex);
        if (!isResolved.load()) recompute();
    }
    return resolvedLanguage.load();
}

}  // namespace

std::string_view rawValue(Language language) {
    switch (language) {
        case Language::system: return "system";
        case Language::chinese: return "zh";
        case Language::english: return "en";
    }
    // Reached only for a value outside the three named languages.
    return "system";
}

std::optional<Language> languageFromRawValue(std::string_view raw) {
    return caseWithRawValue(allLanguages, raw, rawValue);
}

std::string displayName(Language language) {
    switch (language) {
        case Language::system: return t("跟随系统", "System");
        // The language names are written in their own language whatever is resolved; only System
        // is translated.
        case Language::chinese: return "中文";
        case Language::english: return "English";
    }
    return {};
}

std::string t(std::string_view zh, std::string_view en) {
    return std::string(resolved() == Language::chinese ? zh : en);
}

bool isChinese() { return resolved() == Language::chinese; }

// A missing or unrecognised stored value reads as following the system.
Language override() {
    auto stored = Defaults::shared().string(kOverrideKey);
    if (!stored) return Language::system;
    return languageFromRawValue(*stored).value_or(Language::system);
}

void setOverride(Language language) {
    // The system choice is stored as "system", which resolve treats like no stored choice.
    Defaults::shared().set(kOverrideKey, std::string(rawValue(language)));
    recompute();
}

std::optional<Language> transientOverride() { return transient; }

// The transient choice is kept only in memory, for this process.
void setTransientOverride(std::optional<Language> language) {
    transient = language;
    recompute();
}

// Precedence: a transient Chinese or English choice, then a stored "zh" or "en", then the first
// preferred language. Example: no transient choice, stored "system" and preferred languages
// ["zh-Hant-TW", "en"] give Chinese; an empty list counts as "en".
Language resolve(std::optional<Language> transientChoice, std::optional<std::string_view> stored,
                 const std::vector<std::string>& preferredLanguages) {
    if (transientChoice == Language::chinese || transientChoice == Language::english) return *transientChoice;
    if (stored == "zh") return Language::chinese;
    if (stored == "en") return Language::english;
    std::string_view first = preferredLanguages.empty() ? std::string_view("en") : preferredLanguages.front();
    return first.starts_with("zh") ? Language::chinese : Language::english;
}

// Turkish and Azerbaijani fold the dotted and dotless i their own way.
static bool foldsTurkic(const std::string& localeTag) {
    std::string language = Unicode::languageOfTag(localeTag);
    return language == "tr" || language == "az";
}

bool localizedCaseInsensitiveContains(const std::string& haystack, const std::string& needle,
                                      const std::string& localeTag) {
    // An empty needle never matches, though std::string::find would report one at the start.
    if (needle.empty()) return false;
    if (foldsAsASCII(haystack, needle)) return asciiLowered(haystack).find(asciiLowered(needle)) != std::string::npos;
    // Turkic folding is chosen by the locale's language, not by the text.
    bool turkic = foldsTurkic(localeTag);
    return Unicode::folded(haystack, turkic).find(Unicode::folded(needle, turkic)) != std::u16string::npos;
}

bool localizedCaseInsensitiveEquals(const std::string& a, const std::string& b, const std::string& localeTag) {
    if (foldsAsASCII(a, b)) return asciiLowered(a) == asciiLowered(b);
    bool turkic = foldsTurkic(localeTag);
    return Unicode::folded(a, turkic) == Unicode::folded(b, turkic);
}

// The same as the localized form with no locale: Turkic rules never apply.
bool caseInsensitiveEquals(const std::string& a, const std::string& b) {
    if (foldsAsASCII(a, b)) return asciiLowered(a) == asciiLowered(b);
    return Unicode::folded(a, false) == Unicode::folded(b, false);
}

std::string currentLocaleTag() {
    auto languages = os::machine().system().preferredLanguages();
    return languages.empty() ? std::string("en") : languages.front();
}

// The cached language is not cleared; the next call to resolved recomputes it because the flag is
// down.
void resetForTesting() {
    std::lock_guard lock(resolveMutex);
    transient.reset();
    isResolved.store(false);
}

}  // namespace halvane::L10n
