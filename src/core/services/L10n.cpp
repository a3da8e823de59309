#include "core/services/L10n.h"

#include <atomic>
#include <mutex>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "core/services/Defaults.h"
#include "core/services/RawValue.h"
#include "os/Machine.h"

namespace halvane::L10n {
namespace {

std::optional<Language> transient;
std::atomic<Language> resolvedLanguage{Language::english};
std::atomic<bool> isResolved{false};
std::mutex resolveMutex;

icu::UnicodeString folded(const std::string& text, std::uint32_t options) {
    auto unicode = icu::UnicodeString::fromUTF8(text);
    unicode.foldCase(options);
    return unicode;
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
    return "system";
}

std::optional<Language> languageFromRawValue(std::string_view raw) {
    return caseWithRawValue(allLanguages, raw, rawValue);
}

std::string displayName(Language language) {
    switch (language) {
        case Language::system: return t("跟随系统", "System");
        case Language::chinese: return "中文";
        case Language::english: return "English";
    }
    return {};
}

std::string t(std::string_view zh, std::string_view en) {
    return std::string(resolved() == Language::chinese ? zh : en);
}

bool isChinese() { return resolved() == Language::chinese; }

Language override() {
    auto stored = Defaults::shared().string(kOverrideKey);
    if (!stored) return Language::system;
    return languageFromRawValue(*stored).value_or(Language::system);
}

void setOverride(Language language) {
    Defaults::shared().set(kOverrideKey, std::string(rawValue(language)));
    recompute();
}

std::optional<Language> transientOverride() { return transient; }

void setTransientOverride(std::optional<Language> language) {
    transient = language;
    recompute();
}

Language resolve(std::optional<Language> transientChoice, std::optional<std::string_view> stored,
                 const std::vector<std::string>& preferredLanguages) {
    if (transientChoice == Language::chinese || transientChoice == Language::english) return *transientChoice;
    if (stored == "zh") return Language::chinese;
    if (stored == "en") return Language::english;
    std::string_view first = preferredLanguages.empty() ? std::string_view("en") : preferredLanguages.front();
    return first.starts_with("zh") ? Language::chinese : Language::english;
}

// Turkish and Azerbaijani fold the dotted and dotless i their own way.
static std::uint32_t foldOptions(const std::string& localeTag) {
    UErrorCode status = U_ZERO_ERROR;
    std::string language = icu::Locale::forLanguageTag(localeTag, status).getLanguage();
    return (language == "tr" || language == "az") ? U_FOLD_CASE_EXCLUDE_SPECIAL_I : U_FOLD_CASE_DEFAULT;
}

bool localizedCaseInsensitiveContains(const std::string& haystack, const std::string& needle,
                                      const std::string& localeTag) {
    if (needle.empty()) return false;
    auto options = foldOptions(localeTag);
    return folded(haystack, options).indexOf(folded(needle, options)) >= 0;
}

bool localizedCaseInsensitiveEquals(const std::string& a, const std::string& b, const std::string& localeTag) {
    auto options = foldOptions(localeTag);
    return folded(a, options) == folded(b, options);
}

bool caseInsensitiveEquals(const std::string& a, const std::string& b) {
    return folded(a, U_FOLD_CASE_DEFAULT) == folded(b, U_FOLD_CASE_DEFAULT);
}

std::string currentLocaleTag() {
    auto languages = os::machine().system().preferredLanguages();
    return languages.empty() ? std::string("en") : languages.front();
}

void resetForTesting() {
    std::lock_guard lock(resolveMutex);
    transient.reset();
    isResolved.store(false);
}

}  // namespace halvane::L10n
