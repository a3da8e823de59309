#pragma once
// The two-language text choice. Every user-visible text is written in Chinese and
// English side by side where it is used; `t` picks the one of the current language.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane {

enum class Language { system, chinese, english };

namespace L10n {

inline constexpr std::string_view kOverrideKey = "languageOverride";

inline constexpr Language allLanguages[] = {Language::system, Language::chinese, Language::english};

std::string_view rawValue(Language language);
std::optional<Language> languageFromRawValue(std::string_view raw);
std::string displayName(Language language);

std::string t(std::string_view zh, std::string_view en);
bool isChinese();

// The user's saved choice in the shared defaults suite; `system` when unset.
Language override();
void setOverride(Language language);

// This process's choice (the command line's --lang).
std::optional<Language> transientOverride();
void setTransientOverride(std::optional<Language> language);

// The resolution rule itself: the transient choice, then the stored override,
// then the first preferred language of the system.
Language resolve(std::optional<Language> transient, std::optional<std::string_view> stored,
                 const std::vector<std::string>& preferredLanguages);

// Text comparison in the user's terms, after ICU's full Unicode case folding:
// containment in the given locale (Turkish and Azerbaijani fold the dotted
// and dotless i their own way; an empty needle is never contained), and
// equality that ignores case the same way everywhere.
bool localizedCaseInsensitiveContains(const std::string& haystack, const std::string& needle,
                                      const std::string& localeTag);
bool caseInsensitiveEquals(const std::string& a, const std::string& b);
// Equality after the same folding as localizedCaseInsensitiveContains.
bool localizedCaseInsensitiveEquals(const std::string& a, const std::string& b, const std::string& localeTag);
// The locale the user's texts are compared in: the first preferred language, "en" without one.
std::string currentLocaleTag();

// Drops the cached language, so the next use resolves afresh (tests only).
void resetForTesting();

}  // namespace L10n
}  // namespace halvane
