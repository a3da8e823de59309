// The update check: the version rule, what a request carries, how answers are
// read and published, and how automatic checks throttle themselves, all
// against a fake service on the virtual clock.
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "core/services/Defaults.h"
#include "core/services/L10n.h"
#include "core/update/UpdateCheck.h"
#include "support/TestRig.h"

namespace halvane::update_check_test {
namespace {

using Release = UpdateCheck::Release;
using Outcome = UpdateCheck::Outcome;

// A service that answers with a scripted response and records every request.
struct FakeService {
    std::optional<UpdateCheck::Response> answer;
    std::vector<UpdateCheck::Request> requests;
    UpdateCheck::Fetch fetch() {
        return [this](const UpdateCheck::Request& request) {
            requests.push_back(request);
            return answer;
        };
    }
    void answers(const std::string& body, int status = 200) { answer = UpdateCheck::Response{status, {}, body}; }
};

class UpdateCheckTest : public testing::Test {
protected:
    void SetUp() override { test::resetUserState(); }
    void TearDown() override { L10n::setTransientOverride(std::nullopt); }

    UpdateCheck makeCheck() {
        return UpdateCheck(DefaultsSuite(*machine_.defaultsSuite("HalvaneTest.update")),
                           [this] { return machine_.virtualClock().now(); }, service_.fetch());
    }
    DefaultsSuite store() { return DefaultsSuite(*machine_.defaultsSuite("HalvaneTest.update")); }

    test::TestMachine machine_{R"({"system": {"osVersion": "14.5.1"}})"};
    FakeService service_;
};

TEST(UpdateVersionTest, ComparesNumbersPositionByPosition) {
    struct Case {
        const char *a, *b;
        bool newer;
    } cases[] = {
        {"1.10", "1.9", true},      {"1.9", "1.10", false},     {"1.2.1", "1.2", true},   {"1.2", "1.2.1", false},
        {"1.2", "1.2.0", false},    {"1.2.0", "1.2", false},    {"", "1.0.0", false},     {"1.0.0", "", true},
        {"", "", false},            {"0.0.0", "", false},       {"1..2", "1.1", true},    {"1..2", "1.2", false},
        {"2b", "1", false},         {"1.2b", "1.1", false},     {"1.2b", "1.0", false},   {"1.2b", "1.0.1", false},
        {"1.10.0", "1.9.0", true},  {"1.1.0", "1.0.0", true},   {"0.9.9", "1.0.0", false}, {"1.0.0", "1.0.0", false},
        {"99999999999999999999", "1", false},  // out of range reads as 0
        {"2.", "1.9", true},        {".3", "2", true},
    };
    for (const auto& c : cases) EXPECT_EQ(UpdateCheck::isNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST_F(UpdateCheckTest, RequestCarriesExactlyProductVersionAndSystem) {
    auto check = makeCheck();
    EXPECT_EQ(UpdateCheck::payload("1.0.0"),
              (std::map<std::string, std::string>{{"product", "halvane"}, {"version", "1.0.0"}, {"os", "14.5"}}));
    service_.answers(R"({"version": "1.0.0"})");
    check.check("2.3", true);
    ASSERT_EQ(service_.requests.size(), 1u);
    const auto& request = service_.requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, "https://tarnwick.com/app/check");
    EXPECT_EQ(request.headers, (std::map<std::string, std::string>{{"Content-Type", "application/json"}}));
    EXPECT_EQ(request.timeoutSeconds, 10);
    auto body = nlohmann::json::parse(request.body);
    EXPECT_EQ(body, (nlohmann::json{{"product", "halvane"}, {"version", "2.3"}, {"os", "14.5"}}));
}

TEST_F(UpdateCheckTest, TheHostIsASettingAndOnlyAPlainHostIsTaken) {
    struct Case {
        const char* stored;
        const char* host;
    } cases[] = {
        {"updates.example.org", "updates.example.org"},
        {"127.0.0.1:8443", "127.0.0.1:8443"},
        {"evil.example/x?y", "tarnwick.com"},
        {"user@host", "tarnwick.com"},
        {"host:0", "tarnwick.com"},
        {"host:65536", "tarnwick.com"},
        {"host:", "tarnwick.com"},
        {"-lead.example", "tarnwick.com"},
        {"a..b", "tarnwick.com"},
        {"", "tarnwick.com"},
        {"exa mple", "tarnwick.com"},
        {"example.org\nHost: x", "tarnwick.com"},
    };
    for (const auto& c : cases) {
        Defaults::shared().set(UpdateCheck::hostKey, c.stored);
        EXPECT_EQ(UpdateCheck::host(), c.host) << c.stored;
    }
    Defaults::shared().set(UpdateCheck::hostKey, "updates.example.org");
    EXPECT_EQ(makeCheck().endpoint(), "https://updates.example.org/app/check");
    EXPECT_EQ(UpdateCheck::downloadPage(), "https://updates.example.org/halvane");
    Defaults::shared().remove(UpdateCheck::hostKey);
    EXPECT_EQ(UpdateCheck::downloadPage(), "https://tarnwick.com/halvane");
}

TEST_F(UpdateCheckTest, AutomaticChecksAreOffUntilSwitchedOn) {
    EXPECT_FALSE(UpdateCheck::isEnabled());
    EXPECT_TRUE(UpdateCheck::setEnabled(true));
    EXPECT_TRUE(UpdateCheck::isEnabled());
    EXPECT_EQ(Defaults::shared().boolean("updateChecks"), true);
}

// Off: nothing. On: a request; a failure is retried an hour later; an answered
// check parks the next one for a day.
TEST_F(UpdateCheckTest, AutomaticChecksThrottleToOneAnsweredCheckADay) {
    auto check = makeCheck();
    auto& clock = machine_.virtualClock();
    auto count = [&] { return service_.requests.size(); };

    check.checkIfDue(false, "1.0.0");
    check.checkIfDue(std::nullopt, "1.0.0");
    EXPECT_EQ(count(), 0u);
    check.checkIfDue(true, "1.0.0");
    EXPECT_EQ(count(), 1u);
    EXPECT_FALSE(store().object(UpdateCheck::lastCheckKey)) << "a failed check is not recorded";

    clock.advance(std::chrono::hours(1));
    service_.answers(R"({"version": "1.0.0", "published": "2026-03-01"})");
    check.checkIfDue(true, "1.0.0");
    EXPECT_EQ(count(), 2u);
    auto recorded = store().object(UpdateCheck::lastCheckKey);
    ASSERT_TRUE(recorded && recorded->is<os::PropertyDate>());
    EXPECT_DOUBLE_EQ(recorded->get<os::PropertyDate>()->secondsSinceReferenceDate,
                     std::chrono::duration<double>(clock.now().time_since_epoch()).count() - 978307200);

    clock.advance(std::chrono::hours(1));
    check.checkIfDue(true, "1.0.0");
    EXPECT_EQ(count(), 2u);
    clock.advance(std::chrono::seconds(86400 - 3600 - 1));
    check.checkIfDue(true, "1.0.0");
    EXPECT_EQ(count(), 2u);
    clock.advance(std::chrono::seconds(1));
    check.checkIfDue(true, "1.0.0");
    EXPECT_EQ(count(), 3u);

    // A recorded date ahead of the clock does not park the checks.
    store().set(UpdateCheck::lastCheckKey, os::PropertyDate{4e9});
    check.checkIfDue(true, "1.0.0");
    EXPECT_EQ(count(), 4u);
}

TEST_F(UpdateCheckTest, AnswersArePublishedOrClearedByVersion) {
    auto check = makeCheck();
    std::vector<std::optional<Release>> announced;
    check.observe([&](const std::optional<Release>& r) { announced.push_back(r); });

    service_.answers(R"({"version": "1.10.0", "download": "https://x/y.dmg", "extra": [1]})");
    Release newer{"1.10.0", std::nullopt, std::nullopt, std::nullopt, "https://x/y.dmg"};
    EXPECT_EQ(check.check("1.9.0", false), Outcome::newer(newer));
    EXPECT_EQ(check.available(), newer);

    service_.answers(R"({"version": "1.9.0", "published": "2026-01-01"})");
    EXPECT_EQ(check.check("1.9.0", false), Outcome::current());
    EXPECT_EQ(check.available(), std::nullopt);
    service_.answers(R"({"version": "1.9.0", "notes_en": "x"})");
    EXPECT_EQ(check.check("1.9.0", true), Outcome::unknown());
    EXPECT_EQ(announced, (std::vector<std::optional<Release>>{newer, std::nullopt}));

    // Failures change nothing and record nothing.
    service_.answers(R"({"version": "2.0.0"})");
    check.check("1.9.0", true);
    store().remove(UpdateCheck::lastCheckKey);
    for (auto [body, status] : {std::pair{R"({"version": "3.0.0"})", 500}, std::pair{R"({"published": "x"})", 200},
                                std::pair{R"({"version": 3})", 200}, std::pair{R"({"version": "3", "download": 1})", 200},
                                std::pair{"[]", 200}, std::pair{"not json", 200}}) {
        service_.answers(body, status);
        EXPECT_EQ(check.check("1.9.0", true), Outcome::unreachable()) << body;
    }
    service_.answer.reset();
    EXPECT_EQ(check.check("1.9.0", true), Outcome::unreachable());
    EXPECT_EQ(check.available()->version, "2.0.0");
    EXPECT_FALSE(store().object(UpdateCheck::lastCheckKey));
}

TEST_F(UpdateCheckTest, ADismissedVersionStaysQuietForAutomaticChecksOnly) {
    auto check = makeCheck();
    service_.answers(R"({"version": "1.1.0", "notes_en": "Fixes"})");
    check.check("1.0.0", false);
    ASSERT_TRUE(check.available());
    check.dismiss();
    EXPECT_EQ(check.available(), std::nullopt);
    EXPECT_EQ(store().string(UpdateCheck::dismissedKey), "1.1.0");

    auto outcome = check.check("1.0.0", false);
    EXPECT_EQ(outcome.kind, Outcome::Case::newer);
    EXPECT_EQ(check.available(), std::nullopt);
    check.check("1.0.0", true);
    EXPECT_EQ(check.available()->version, "1.1.0");

    // A newer version than the dismissed one is offered again.
    service_.answers(R"({"version": "1.2.0"})");
    check.check("1.0.0", false);
    EXPECT_EQ(check.available()->version, "1.2.0");
    // Dismissing with nothing available records nothing new.
    check.dismiss();
    check.dismiss();
    EXPECT_EQ(store().string(UpdateCheck::dismissedKey), "1.2.0");
}

TEST_F(UpdateCheckTest, NotesFollowTheLanguageWithFallback) {
    struct Case {
        std::optional<std::string> en, cn;
        std::optional<std::string> english, chinese;
    } cases[] = {
        {"E", "C", "E", "C"},
        {"E", std::nullopt, "E", "E"},
        {"E", "", "E", "E"},
        {std::nullopt, "C", "C", "C"},
        {"", "C", "C", "C"},
        {"", "", std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        Release r{"1", std::nullopt, c.en, c.cn, std::nullopt};
        L10n::setTransientOverride(Language::english);
        EXPECT_EQ(r.notes(), c.english);
        L10n::setTransientOverride(Language::chinese);
        EXPECT_EQ(r.notes(), c.chinese);
    }
    auto decoded = Release::decode(R"({"version": "1", "notes_cn": null, "notes_en": "x", "published": "p"})");
    EXPECT_EQ(decoded, (Release{"1", "p", "x", std::nullopt, std::nullopt}));
}

// The rig stands in for the update service through the machine's HTTPS requests.
TEST(UpdateCheckRigTest, TheRigAnswersForTheService) {
    test::resetUserState();
    test::TestMachine machine(R"({"system": {"osVersion": "13.6.0"},
        "http": {"https://tarnwick.com/app/check": {"status": 200, "body": "{\"version\": \"2.0\", \"published\": \"p\"}"}}})");
    UpdateCheck check(Defaults::shared(), [&] { return machine.virtualClock().now(); }, UpdateCheck::workspaceFetch());
    EXPECT_EQ(check.check("1.9", false).kind, Outcome::Case::newer);
    EXPECT_EQ(check.check("2.0.0", false), Outcome::current());
    auto trace = machine.traceLines();
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_TRUE(trace[0].starts_with("http POST https://tarnwick.com/app/check {")) << trace[0];
    EXPECT_NE(trace[0].find(R"("os":"13.6")"), std::string::npos) << trace[0];

    Defaults::shared().set(UpdateCheck::hostKey, "elsewhere.example");
    UpdateCheck unanswered(Defaults::shared(), [&] { return machine.virtualClock().now(); }, UpdateCheck::workspaceFetch());
    EXPECT_EQ(unanswered.check("1.0", true), Outcome::unreachable());
}

}  // namespace
}  // namespace halvane::update_check_test
