// Text handling that must agree with ICU exactly: the program decodes device
// text and trims white space itself (so that listing displays never opens
// ICU), and opens ICU's C functions by name for folding, lower-casing and
// collation. Each is compared here with ICU's own C++ API, linked directly.
#include <gtest/gtest.h>

#include <random>

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "core/services/L10n.h"
#include "core/services/Unicode.h"
#include "os/Text.h"

namespace halvane::unicode_test {
namespace {

std::string icuDecoded(const std::string& bytes) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<std::int32_t>(bytes.size())))
        .toUTF8String(out);
    return out;
}

std::string utf8Of(char32_t c) {
    std::string out;
    icu::UnicodeString(static_cast<UChar32>(c)).toUTF8String(out);
    return out;
}

std::u16string icuFolded(const std::string& text, bool turkic) {
    auto unicode = icu::UnicodeString::fromUTF8(text);
    unicode.foldCase(turkic ? U_FOLD_CASE_EXCLUDE_SPECIAL_I : U_FOLD_CASE_DEFAULT);
    return std::u16string(unicode.getBuffer(), static_cast<std::size_t>(unicode.length()));
}

TEST(UnicodeTest, DecodingMatchesICUOnTrickyAndRandomBytes) {
    const std::vector<std::string> table = {
        "", "plain", "\xC3\xA9", "\xC3", "\xC3(", "\xE2\x82", "\xE2\x82\xAC", "\xE2\x82(", "\xE0\x80\xAF",
        "\xE0\xA0\x80", "\xED\xA0\x80", "\xED\x9F\xBF", "\xF0\x8F\xBF\xBF", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF",
        "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xC0\xAF", "\xC1\xBF", "\xFE\xFF", "\x80\x80", "a\0b"};
    for (const auto& bytes : table) EXPECT_EQ(os::decodedUTF8(bytes), icuDecoded(bytes)) << testing::PrintToString(bytes);

    // Random strings over the bytes where the rules change.
    const unsigned char alphabet[] = {0x00, 0x20, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                      0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
    std::mt19937 random(20261217);
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 1), length(1, 9);
    for (int round = 0; round < 50000; ++round) {
        std::string bytes;
        for (std::size_t n = length(random); n > 0; --n) bytes += static_cast<char>(alphabet[pick(random)]);
        ASSERT_EQ(os::decodedUTF8(bytes), icuDecoded(bytes)) << testing::PrintToString(bytes);
    }
}

TEST(UnicodeTest, WhiteSpaceIsICUsWhiteSpaceForEveryScalar) {
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        auto text = utf8Of(c);
        bool trimmedAway = os::trimmedWhiteSpace(text).empty();
        ASSERT_EQ(trimmedAway, static_cast<bool>(u_isUWhiteSpace(static_cast<UChar32>(c)))) << std::hex << +c;
    }
    EXPECT_EQ(os::trimmedWhiteSpace("\u3000 \t Mon\u00A0itor \r\n\u2029"), "Mon\u00A0itor");
    EXPECT_EQ(os::trimmedWhiteSpace(" \n "), "");
}

TEST(UnicodeTest, FoldingLowerCaseAndLanguageMatchICU) {
    const std::vector<std::string> texts = {"Straße", "STRASSE", "DİJİTAL", "dijital", "ΣΊΣΥΦΟΣ", "İstanbul", "IJssel",
                                            "ǅemal", "ﬁle", "外接显示器", "bad \xC3( byte", ""};
    for (const auto& text : texts) {
        for (bool turkic : {false, true}) EXPECT_EQ(Unicode::folded(text, turkic), icuFolded(text, turkic)) << text;
        std::string lower;
        icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(lower);
        EXPECT_EQ(Unicode::lowercased(text), lower) << text;
    }
    for (std::string tag : {"tr", "tr-TR", "az-Latn-AZ", "en_US", "zh-Hans-CN", "x", "", "not a tag", "de-DE-u-co-phonebk",
                            "i-klingon", "tr-"}) {
        UErrorCode status = U_ZERO_ERROR;
        std::string expected = icu::Locale::forLanguageTag(tag, status).getLanguage();
        EXPECT_EQ(Unicode::languageOfTag(tag), U_SUCCESS(status) ? expected : "") << tag;
    }
}

TEST(UnicodeTest, CollationMatchesICUsNumericCollator) {
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"Display 2", "Display 10"}, {"apple", "Apple"}, {"résumé", "resume"}, {"b", "a"}, {"same", "same"},
        {"Ä", "Z"}, {"z", "ä"}, {"", "a"}, {"x\xC3(", "x"}};
    for (const std::string tag : {"en", "sv-SE", "de", "not a tag"}) {
        UErrorCode status = U_ZERO_ERROR;
        auto locale = icu::Locale::forLanguageTag(tag, status);
        if (U_FAILURE(status)) locale = icu::Locale::getRoot();
        status = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> reference(icu::Collator::createInstance(locale, status));
        ASSERT_TRUE(U_SUCCESS(status));
        reference->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        Unicode::Collator collator(tag);
        for (const auto& [a, b] : pairs) {
            status = U_ZERO_ERROR;
            int expected = reference->compareUTF8(a, b, status);
            EXPECT_EQ(collator.compare(a, b), expected) << tag << ": " << a << " / " << b;
        }
    }
}

// ASCII names are compared without ICU; the answer must be the one ICU gives.
TEST(UnicodeTest, ASCIIComparisonsAgreeWithFullFolding) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> letter(0, 5), length(0, 5);
    const char letters[] = {'a', 'A', 'i', 'I', '1', ' '};
    auto word = [&] {
        std::string out;
        for (int n = length(random); n > 0; --n) out += letters[letter(random)];
        return out;
    };
    for (int round = 0; round < 3000; ++round) {
        auto a = word(), b = word();
        for (const std::string tag : {"en", "tr"}) {
            bool turkic = tag == "tr";
            bool contains = !b.empty() && icuFolded(a, turkic).find(icuFolded(b, turkic)) != std::u16string::npos;
            ASSERT_EQ(L10n::localizedCaseInsensitiveContains(a, b, tag), contains) << tag << ": " << a << " / " << b;
            ASSERT_EQ(L10n::localizedCaseInsensitiveEquals(a, b, tag), icuFolded(a, turkic) == icuFolded(b, turkic))
                << tag << ": " << a << " / " << b;
        }
        ASSERT_EQ(L10n::caseInsensitiveEquals(a, b), icuFolded(a, false) == icuFolded(b, false)) << a << " / " << b;
    }
}

}  // namespace
}  // namespace halvane::unicode_test
