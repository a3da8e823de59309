// The mode and rotation commands on the virtual clock: the waits of
// set-mode --revert and the rotate confirmation window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "cli/Commands.h"
#include "cli/Entry.h"
#include "core/memory/DisplaySettingsStore.h"
#include "core/modes/RotationEngine.h"
#include "core/services/L10n.h"
#include "support/TestRig.h"

namespace halvane::mode_commands_test {
namespace {

using namespace std::chrono_literals;
using sim::Json;

constexpr const char* kRig = R"({"displays": [{
    "id": 2, "vendor": 1552, "model": 41234, "serial": 7, "rotation": 0,
    "bounds": {"x": 0, "y": 0, "width": 1920, "height": 1080}, "screen": {"name": "Studio"},
    "currentMode": 1,
    "modes": [{"n": 1, "w": 1920, "h": 1080, "pw": 3840, "ph": 2160, "hz": 60, "flags": "0x7"},
              {"n": 3, "w": 2560, "h": 1440, "pw": 5120, "ph": 2880, "hz": 60, "flags": "0x3"}]}]})";

struct Outcome {
    int status = 0;
    std::vector<std::string> lines;
};

class ModeCommandsTest : public testing::Test {
protected:
    ModeCommandsTest() : machine_(kRig) {
        test::resetUserState();
        L10n::setTransientOverride(Language::english);
        RotationEngine::invalidateSupportCache();
    }

    Outcome run(std::vector<std::string> words) {
        testing::internal::CaptureStdout();
        Outcome outcome;
        outcome.status = cli::run(std::move(words));
        std::istringstream out(testing::internal::GetCapturedStdout());
        for (std::string line; std::getline(out, line);) outcome.lines.push_back(line);
        return outcome;
    }
    Json display() const { return sim::RigFile::open(machine_.folder() / "rig.json").doc()["displays"][0]; }
    static std::optional<DisplayPreferences> remembered() { return DisplaySettingsStore::shared().preferences(kKey); }
    static constexpr const char* kKey = "1552-41234-7";

    test::TestMachine machine_;
};

constexpr const char* kSwitched = "Switched to 2560 × 1440  HiDPI 2x → 5120 × 2880  60 Hz  72 dpi";

TEST_F(ModeCommandsTest, RevertVerifiesAfterOneAndAHalfSecondsAndRevertsAfterTheRest) {
    DisplaySettingsStore::shared().setEnabled(true);
    auto outcome = run({"set-mode", "2", "cgs:3", "--revert", "5"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.lines, (std::vector<std::string>{
                                 kSwitched, "Verified: now 2560 × 1440  HiDPI 2x → 5120 × 2880  60 Hz  72 dpi  ✓ match",
                                 "Reverted to 1920 × 1080  HiDPI 2x → 3840 × 2160  60 Hz  72 dpi"}));
    EXPECT_EQ(machine_.virtualClock().slept(), 5s);
    EXPECT_EQ(display()["currentMode"], 1);
    // Only a mode that stays is remembered: the reverted switch is not.
    EXPECT_EQ(remembered(), std::nullopt);
}

TEST_F(ModeCommandsTest, SwitchesAndKeptTurnsAreRememberedOnlyWhileRememberingIsOn) {
    run({"set-mode", "2", "cgs:3"});
    EXPECT_EQ(remembered(), std::nullopt);
    DisplaySettingsStore::shared().setEnabled(true);
    run({"set-mode", "2", "cgs:1"});
    EXPECT_EQ(remembered()->modeID, "cgs:1");
    EXPECT_EQ(remembered()->rotation, std::nullopt);
    // A refused switch remembers nothing.
    machine_.rig().rig().update([](Json& doc) { doc["system"]["commitError"] = 1000; });
    run({"set-mode", "2", "cgs:3"});
    EXPECT_EQ(remembered()->modeID, "cgs:1");
}

TEST_F(ModeCommandsTest, RevertWaitsOnlyForTheVerificationWhenLittleIsLeft) {
    for (const char* seconds : {"0.5", "-3", "nan", "1.5"}) {
        auto before = machine_.virtualClock().slept();
        auto outcome = run({"set-mode", "2", "cgs:3", "--revert", seconds});
        EXPECT_EQ(outcome.lines.size(), 3u) << seconds;
        EXPECT_EQ(machine_.virtualClock().slept() - before, 1500ms) << seconds;
        EXPECT_EQ(display()["currentMode"], 1) << seconds;
    }
}

TEST_F(ModeCommandsTest, WithoutAUsableRevertNumberItOnlySwitches) {
    for (std::vector<std::string> tail : {std::vector<std::string>{"--revert", "abc"}, {"--revert"}, {"-r", "5"}}) {
        machine_.rig().rig().update([](Json& doc) { doc["displays"][0]["currentMode"] = 1; });
        std::vector<std::string> words = {"set-mode", "2", "cgs:3"};
        words.insert(words.end(), tail.begin(), tail.end());
        auto outcome = run(words);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.lines, std::vector<std::string>{kSwitched});
        EXPECT_EQ(display()["currentMode"], 3);
    }
    EXPECT_EQ(machine_.virtualClock().slept(), 0ns);
}

TEST_F(ModeCommandsTest, ARevertWaitBeyondThirtyTwoBitsIsRefusedBeforeAnythingChanges) {
    for (const char* seconds : {"4297", "1e300", "inf", "infinity"}) {
        auto outcome = run({"set-mode", "2", "cgs:3", "--revert", seconds});
        EXPECT_EQ(outcome.status, 1) << seconds;
        EXPECT_EQ(outcome.lines,
                  std::vector<std::string>{"--revert waits too long: at most 4296 seconds. Nothing was changed."});
    }
    EXPECT_TRUE(machine_.traceLines().empty());
    EXPECT_EQ(machine_.virtualClock().slept(), 0ns);
    // The longest wait that fits is taken in full.
    run({"set-mode", "2", "cgs:3", "--revert", "4296"});
    EXPECT_EQ(machine_.virtualClock().slept(), 1500ms + std::chrono::microseconds(4294500000LL));
}

TEST(RevertWaitTest, WholeMicrosecondsThatFitThirtyTwoBits) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double seconds;
        std::optional<std::uint32_t> micros;
    } cases[] = {{5, 3'500'000u},        {1.5, 0u},          {0.5, 0u},          {-inf, 0u},
                 {std::nan(""), 0u},     {1.5000019, 1u},    {4296.25, 4'294'750'000u},
                 {4296.4672949, 4'294'967'294u}, {4296.4672961, std::nullopt}, {inf, std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(cli::revertWaitMicroseconds(c.seconds), c.micros) << c.seconds;
}

TEST(AngleArgumentTest, OnlyTheFourQuarterAnglesInDecimal) {
    struct Case {
        const char* text;
        std::optional<Rotation> rotation;
    } cases[] = {{"0", Rotation::zero},    {"90", Rotation::ninety}, {"180", Rotation::oneEighty},
                 {"270", Rotation::twoSeventy}, {"+90", Rotation::ninety}, {"090", Rotation::ninety},
                 {"45", std::nullopt},     {"360", std::nullopt},    {"-90", std::nullopt},
                 {"90.0", std::nullopt},   {" 90", std::nullopt},    {"", std::nullopt},
                 {"+", std::nullopt},      {"++90", std::nullopt},   {"0x5A", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(cli::angleArgument(c.text), c.rotation) << "'" << c.text << "'";
}

TEST_F(ModeCommandsTest, UnknownModesAndRefusedSwitchesEndWithStatusOne) {
    const std::string usage = "Usage: halvanectl set-mode <disp> <modeID>   (modeID looks like cgs:3)";
    EXPECT_EQ(run({"set-mode", "2", "cgs:999"}).lines, std::vector<std::string>{usage});
    EXPECT_EQ(run({"set-mode", "2"}).status, 1);
    machine_.rig().rig().update([](Json& doc) { doc["system"]["commitError"] = 1000; });
    auto refused = run({"set-mode", "2", "cgs:3", "--revert", "5"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.lines, std::vector<std::string>{"Switch failed"});
    EXPECT_EQ(machine_.virtualClock().slept(), 0ns);
}

// Standard input replaced by a pipe that stays silent while the test runs.
// Closing it afterwards ends the reader the command abandoned.
class SilentInput {
public:
    SilentInput() {
        if (::pipe(pipe_) != 0) ADD_FAILURE() << "no pipe";
        saved_ = ::dup(STDIN_FILENO);
        ::dup2(pipe_[0], STDIN_FILENO);
        ::close(pipe_[0]);
    }
    ~SilentInput() {
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
        ::close(pipe_[1]);
    }

private:
    int pipe_[2] = {-1, -1};
    int saved_ = -1;
};

TEST_F(ModeCommandsTest, RotateRevertsWhenNothingIsTypedForFifteenSeconds) {
    DisplaySettingsStore::shared().setEnabled(true);
    Outcome outcome;
    {
        SilentInput input;
        outcome = run({"rotate", "2", "90"});
    }
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.lines, (std::vector<std::string>{
                                 "Rotating Studio → 90° …",
                                 "Done. Press Enter within 15s to keep, otherwise it reverts to Standard.",
                                 "Timed out, reverting."}));
    // One poll to confirm the turn, the whole window, one poll to confirm the way back.
    EXPECT_EQ(machine_.virtualClock().slept(), 100ms + 15s + 100ms);
    EXPECT_EQ(machine_.traceLines(), (std::vector<std::string>{"SLSSetDisplayRotation display=2 degrees=90 -> 0",
                                                               "SLSSetDisplayRotation display=2 degrees=0 -> 0"}));
    EXPECT_EQ(display()["rotation"], 0);
    EXPECT_EQ(display()["bounds"]["width"], 1920);
    EXPECT_EQ(remembered(), std::nullopt);
}

TEST_F(ModeCommandsTest, ARotationThatNeverShowsIsReportedAsRefused) {
    machine_.rig().rig().update([](Json& doc) { doc["displays"][0]["rotationDelay"] = 5; });
    auto outcome = run({"rotate", "2", "270"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.lines, (std::vector<std::string>{"Rotating Studio → 270° …",
                                                       "Failed: this display refuses rotation requests."}));
    EXPECT_EQ(machine_.virtualClock().slept(), 3s);
}

TEST_F(ModeCommandsTest, RotateProbeSaysWhetherTheDriverAcceptedAndTheAngle) {
    machine_.rig().rig().update([](Json& doc) { doc["displays"][0]["rotation"] = 180; });
    EXPECT_EQ(run({"rotate-probe", "2"}).lines,
              std::vector<std::string>{"Rotation channel available (driver accepted)  now 180°"});
    RotationEngine::invalidateSupportCache();
    machine_.rig().rig().update([](Json& doc) {
        doc["displays"][0]["rotation"] = 0;
        doc["displays"][0]["rotationStatus"] = -1;
    });
    L10n::setTransientOverride(Language::chinese);
    EXPECT_EQ(run({"rotate-probe", "2"}).lines, std::vector<std::string>{"旋转通道 不可用（驱动拒绝）  当前 标准"});
}

}  // namespace
}  // namespace halvane::mode_commands_test
