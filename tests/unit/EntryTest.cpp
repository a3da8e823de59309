#include <gtest/gtest.h>

#include "cli/Entry.h"
#include "core/services/L10n.h"
#include "support/TestRig.h"

namespace halvane::entry_test {
namespace {

struct Outcome {
    std::string out;
    int status = 0;
    double value = -1;
};

Outcome percentOf(const std::string& text) {
    Outcome outcome;
    testing::internal::CaptureStdout();
    try {
        outcome.value = cli::percentArgument(text, "Brightness");
    } catch (const cli::ExitRequest& exit) {
        outcome.status = exit.status;
    }
    outcome.out = testing::internal::GetCapturedStdout();
    return outcome;
}

class EntryTest : public testing::Test {
protected:
    void SetUp() override {
        test::resetUserState();
        L10n::setTransientOverride(Language::english);
    }
    test::TestMachine machine_;
};

TEST_F(EntryTest, PercentArgumentAcceptsNumbersFromZeroToHundred) {
    struct Case {
        const char* text;
        double fraction;
    } cases[] = {{"0", 0}, {"50", 0.5}, {"12.5", 0.125}, {"99.6", 0.996}, {"100", 1}, {"-0", 0},
                 {"1e2", 1}, {"+5", 0.05}, {".5", 0.005}, {"5.", 0.05}, {"2.5E1", 0.25}};
    for (const auto& c : cases) {
        auto outcome = percentOf(c.text);
        EXPECT_EQ(outcome.status, 0) << c.text;
        EXPECT_DOUBLE_EQ(outcome.value, c.fraction) << c.text;
        EXPECT_EQ(outcome.out, "") << c.text;
    }
}

TEST_F(EntryTest, PercentArgumentRejectsWithTheRightMessage) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"150", "Brightness must be between 0 and 100, got 150\n"},
        {"100.5", "Brightness must be between 0 and 100, got 100.5\n"},
        {"-5.9", "Brightness must be between 0 and 100, got -5.9\n"},
        {"-0.5", "Brightness must be between 0 and 100, got -0.5\n"},
        {"1e10", "Brightness must be between 0 and 100, got 1e10\n"},
        {"nan", "Brightness must be between 0 and 100, got nan\n"},
        {"inf", "Brightness must be between 0 and 100, got inf\n"},
        {"-Infinity", "Brightness must be between 0 and 100, got -Infinity\n"},
        {"1e400", "Brightness must be between 0 and 100, got 1e400\n"},
        {"1e19", "Brightness must be between 0 and 100, got 1e19\n"},
        {"abc", "Brightness needs a number from 0 to 100, got “abc”\n"},
        {"", "Brightness needs a number from 0 to 100, got “”\n"},
        {" 50", "Brightness needs a number from 0 to 100, got “ 50”\n"},
        {"50%", "Brightness needs a number from 0 to 100, got “50%”\n"},
        {"0x10", "Brightness needs a number from 0 to 100, got “0x10”\n"},
        {"1e", "Brightness needs a number from 0 to 100, got “1e”\n"},
        {".", "Brightness needs a number from 0 to 100, got “.”\n"},
    };
    for (const auto& c : cases) {
        auto outcome = percentOf(c.text);
        EXPECT_EQ(outcome.status, 1) << c.text;
        EXPECT_EQ(outcome.out, c.message) << c.text;
    }
}

TEST_F(EntryTest, PercentArgumentTakesArgumentsOfAnyLength) {
    // Long enough to have overflowed the stack of a backtracking matcher.
    std::string tiny = "0." + std::string(200000, '0') + "1";
    auto outcome = percentOf(tiny);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.value, 0);
    std::string huge(200000, '7');
    outcome = percentOf(huge);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "Brightness must be between 0 and 100, got " + huge + "\n");
    outcome = percentOf(huge + "x");
    EXPECT_EQ(outcome.out, "Brightness needs a number from 0 to 100, got “" + huge + "x”\n");
}

TEST_F(EntryTest, PercentArgumentSpeaksChinese) {
    L10n::setTransientOverride(Language::chinese);
    testing::internal::CaptureStdout();
    EXPECT_THROW(cli::percentArgument("abc", "亮度"), cli::ExitRequest);
    EXPECT_THROW(cli::percentArgument("101", "亮度"), cli::ExitRequest);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "亮度需要一个 0-100 的数字，收到「abc」\n亮度必须在 0 到 100 之间，收到 101\n");
}

TEST_F(EntryTest, PercentFormatsRoundedWholeNumbers) {
    EXPECT_EQ(cli::percent(std::nullopt), "—");
    EXPECT_EQ(cli::percent(0.5), "50%");
    EXPECT_EQ(cli::percent(0.996), "100%");
    EXPECT_EQ(cli::percent(0.0), "0%");
    EXPECT_EQ(cli::percent(1.0), "100%");
}

TEST_F(EntryTest, UsageTextsKeepTheirFortyLinesFirstAndNoTrailingLineFeed) {
    // Commands added later (layout) follow the forty lines, after an empty one.
    for (bool chinese : {false, true}) {
        std::string text(cli::usageText(chinese));
        auto fortieth = chinese ? "加 --lang zh|en 切换输出语言，加 --verbose 打开引擎调试输出。\n\n"
                                : "Add --lang zh|en to switch the language, --verbose for engine tracing.\n\n";
        auto end = text.find(fortieth);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end), '\n'), 39);
        EXPECT_TRUE(text.substr(end).find("\n  layout [--ascii]  ") != std::string::npos);
        EXPECT_NE(text.back(), '\n');
    }
}

TEST_F(EntryTest, ExpectCountsFailures) {
    int failures = 0;
    testing::internal::CaptureStdout();
    cli::expect(true, "first", failures);
    cli::expect(false, "second", failures);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "✅  first\n❌  second\n");
    EXPECT_EQ(failures, 1);
}

}  // namespace
}  // namespace halvane::entry_test
