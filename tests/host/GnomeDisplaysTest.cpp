// The GNOME machine's window server on a recorded GetCurrentState reply: a
// laptop panel beside a monitor with several modes, which the headless
// compositor (one mode per virtual monitor) cannot show. Each configuration
// the machine sends is compared as the text GDBus prints for it.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "host/gnome/GnomeDisplays.h"
#include "os/ModeRecord.h"
#include "support/RecordedCompositor.h"

namespace halvane::test {
namespace {

using host::DisplayConfigService;

// A laptop (eDP-1, 1920 × 1200 at 1.5) with a monitor to its right (DP-1,
// 2560 × 1440 now, 1920 × 1080 and 1280 × 720 besides), the monitor primary.
const char* const kRecordedState =
    "(uint32 7, ["
    "(('eDP-1', 'BOE', '0x0a2d', '0x00000000'), "
    "[('1920x1200@60.000', 1920, 1200, 60.0, 1.5, [1.0, 1.25, 1.5, 2.0], {'is-current': <true>, 'is-preferred': <true>})], "
    "{'is-builtin': <true>, 'display-name': <'Built-in display'>}), "
    "(('DP-1', 'DEL', 'DELL U2720Q', '7QXYZ13'), "
    "[('2560x1440@59.951', 2560, 1440, 59.951, 1.0, [1.0, 2.0], {'is-current': <true>, 'is-preferred': <true>}), "
    "('1920x1080@60.000', 1920, 1080, 60.0, 1.0, [1.0, 2.0], @a{sv} {}), "
    "('1920x1080i@60.000', 1920, 1080, 60.0, 1.0, [1.0], {'is-interlaced': <true>}), "
    "('1280x720@60.000', 1280, 720, 60.0, 1.0, [1.0], @a{sv} {})], "
    "{'is-builtin': <false>, 'display-name': <'Dell 27\"'>})], "
    "[(0, 0, 1.5, uint32 0, false, [('eDP-1', 'BOE', '0x0a2d', '0x00000000')], @a{sv} {}), "
    "(1280, 0, 1.0, 0, true, [('DP-1', 'DEL', 'DELL U2720Q', '7QXYZ13')], {})], "
    "{'layout-mode': <uint32 1>, 'supports-changing-layout-mode': <true>})";

constexpr const char* kStateType = "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})";

class RecordedService final : public DisplayConfigService {
public:
    RecordedService(std::vector<std::string>& sent) : sent_(sent) {}
    bool reach(std::string&) override { return true; }
    host::Variant currentState() override {
        GError* error = nullptr;
        auto text = state;
        // Each stale answer moves the serial on, as a real change would.
        text.replace(text.find("uint32 7"), 8, "uint32 " + std::to_string(serial));
        GVariant* v = g_variant_parse(G_VARIANT_TYPE(kStateType), text.c_str(), nullptr, nullptr, &error);
        EXPECT_NE(v, nullptr) << (error != nullptr ? error->message : "");
        if (error != nullptr) g_error_free(error);
        return host::Variant(g_variant_ref_sink(v));
    }
    Result apply(GVariant* parameters, std::string& error) override {
        gchar* printed = g_variant_print(parameters, TRUE);
        sent_.push_back(printed);
        g_free(printed);
        if (staleAnswers > 0) {
            --staleAnswers;
            ++serial;
            error = "The requested configuration is based on stale information";
            return Result::stale;
        }
        if (!refusal.empty()) {
            error = refusal;
            return Result::refused;
        }
        return Result::applied;
    }
    // A change another client makes shows when a wait reaches it.
    bool waitForChange(int milliseconds) override {
        if (pendingChange.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
            return false;
        }
        state = pendingChange;
        pendingChange.clear();
        return true;
    }
    std::string describe() override { return ":1.7"; }
    std::optional<std::int32_t> setPowerSaveMode(std::int32_t mode, std::string& error) override {
        if (!powerSaveRefusal.empty()) {
            error = powerSaveRefusal;
            return std::nullopt;
        }
        if (powerSaveFollows) powerSaveMode = mode;
        return powerSaveMode;
    }

    std::string state = kRecordedState;
    std::int32_t powerSaveMode = 0;
    bool powerSaveFollows = true;  // false: the service keeps its mode, as one without power saving
    std::string powerSaveRefusal;
    int staleAnswers = 0;
    std::uint32_t serial = 7;
    std::string refusal;
    std::string pendingChange;

private:
    std::vector<std::string>& sent_;
};

class GnomeWindowServer : public RecordedCompositor {
protected:
    void SetUp() override {
        auto service = std::make_unique<RecordedService>(sent_);
        service_ = service.get();
        start(host::GnomeDisplays::on(std::move(service), clock_));
    }

    RecordedService* service_ = nullptr;
};

TEST_F(GnomeWindowServer, DisplaysAreTheMonitorsOfLogicalMonitorsInThePrimarysCoordinates) {
    EXPECT_EQ(displays_->mainDisplayID(), monitor_);
    EXPECT_EQ(displays_->isBuiltin(panel_), 1);
    EXPECT_EQ(displays_->isBuiltin(monitor_), 0);
    // The logical layout divides by the scale: 1920 × 1200 at 1.5 is 1280 × 800.
    EXPECT_EQ(displays_->bounds(panel_), (os::Rect{-1280, 0, 1280, 800}));
    EXPECT_EQ(displays_->bounds(monitor_), (os::Rect{0, 0, 2560, 1440}));
    // The maker's three letters and the hexadecimal product, as EDIDs number them.
    EXPECT_EQ(displays_->vendorNumber(panel_), 0x09E5u);  // BOE
    EXPECT_EQ(displays_->modelNumber(panel_), 0x0A2Du);
    EXPECT_EQ(displays_->vendorNumber(monitor_), 0x10ACu);  // DEL

    // The same connectors give the same IDs to another process.
    std::vector<std::string> elsewhere;
    auto again = host::GnomeDisplays::on(std::make_unique<RecordedService>(elsewhere), clock_);
    EXPECT_EQ(again->onlineDisplayList(8), (std::vector<os::DisplayID>{panel_, monitor_}));
    EXPECT_EQ(again->displayUUID(monitor_), displays_->displayUUID(monitor_));
    EXPECT_NE(displays_->displayUUID(panel_), displays_->displayUUID(monitor_));
}

TEST_F(GnomeWindowServer, EachModeAtEachScaleIsOneRecordOfTheTable) {
    std::int32_t count = 0;
    ASSERT_EQ(displays_->modeCount(monitor_, &count), 0);
    EXPECT_EQ(count, 6);  // 2560 × 1440 and 1920 × 1080 at 1 and 2, 1080i and 720 at 1
    std::int32_t current = 0;
    ASSERT_EQ(displays_->currentModeNumber(monitor_, &current), 0);
    EXPECT_EQ(current, numbers(monitor_).at(0));

    // The second entry: 2560 × 1440 at scale 2 looks like 1280 × 720.
    std::uint8_t record[os::ModeRecord::Layout::size];
    ASSERT_EQ(displays_->modeDescription(monitor_, 1, record, sizeof record), 0);
    auto bytes = [&](std::size_t at) { return std::vector<std::uint8_t>(record + at, record + at + 4); };
    EXPECT_EQ(bytes(os::ModeRecord::Layout::width), (std::vector<std::uint8_t>{0x00, 0x05, 0x00, 0x00}));
    EXPECT_EQ(bytes(os::ModeRecord::Layout::height), (std::vector<std::uint8_t>{0xD0, 0x02, 0x00, 0x00}));
    EXPECT_EQ(bytes(os::ModeRecord::Layout::pixelWidth), (std::vector<std::uint8_t>{0x00, 0x0A, 0x00, 0x00}));
    EXPECT_EQ(bytes(os::ModeRecord::Layout::pixelHeight), (std::vector<std::uint8_t>{0xA0, 0x05, 0x00, 0x00}));
    EXPECT_EQ(bytes(os::ModeRecord::Layout::refreshRate), (std::vector<std::uint8_t>{0x3C, 0x00, 0x00, 0x00}));
    EXPECT_EQ(bytes(os::ModeRecord::Layout::scale), (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x40}));
    EXPECT_EQ(bytes(os::ModeRecord::Layout::flags), (std::vector<std::uint8_t>{0x03, 0x00, 0x00, 0x00}));
    // The preferred mode at its preferred scale is the default and native one;
    // the interlaced mode says so.
    ASSERT_EQ(displays_->modeDescription(monitor_, 0, record, sizeof record), 0);
    EXPECT_EQ(bytes(os::ModeRecord::Layout::flags), (std::vector<std::uint8_t>{0x07, 0x00, 0x00, 0x02}));
    ASSERT_EQ(displays_->modeDescription(monitor_, 4, record, sizeof record), 0);
    EXPECT_EQ(bytes(os::ModeRecord::Layout::flags), (std::vector<std::uint8_t>{0x43, 0x00, 0x00, 0x00}));
    // A record shorter than the layout is refused.
    EXPECT_NE(displays_->modeDescription(monitor_, 0, record, 100), 0);
    EXPECT_NE(displays_->modeDescription(monitor_, 6, record, sizeof record), 0);

    // The panel is at 1.5 now: its current entry is that one.
    ASSERT_EQ(displays_->currentModeNumber(panel_, &current), 0);
    EXPECT_EQ(current, numbers(panel_).at(2));
    EXPECT_EQ(displays_->currentMode(panel_)->width, 1280);
}

TEST_F(GnomeWindowServer, SetModeSendsOneConfigurationWithTheModeIDAndEverythingElseAsItStood) {
    // 1280 × 720: the monitor shrinks, the panel stays against its left edge.
    ASSERT_EQ(setMode(monitor_, numbers(monitor_).at(5)), 0);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0],
              "(uint32 7, uint32 1, [(0, 0, 1.5, uint32 0, false, [('eDP-1', '1920x1200@60.000', @a{sv} {})]), "
              "(1280, 0, 1.0, 0, true, [('DP-1', '1280x720@60.000', {})])], @a{sv} {})");
    // 1920 × 1080 at 2: the scale travels with the mode.
    sent_.clear();
    ASSERT_EQ(setMode(monitor_, numbers(monitor_).at(3)), 0);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_NE(sent_[0].find("(1280, 0, 2.0, 0, true, [('DP-1', '1920x1080@60.000', {})])"), std::string::npos) << sent_[0];
    // A number the table does not hold stages nothing.
    CGDisplayConfigRef config = nullptr;
    displays_->beginConfiguration(&config);
    EXPECT_NE(displays_->configurePrivateMode(config, monitor_, 12345), 0);
    displays_->cancelConfiguration(config);
}

TEST_F(GnomeWindowServer, AStaleSerialIsReadAgainOnceAndRefusalsAreFailuresWithTheReasonTraced) {
    struct Case {
        int staleAnswers;
        std::string refusal;
        bool succeeds;
        std::size_t sent;
        std::string lastTrace;
    } cases[] = {
        {1, "", true, 2, "ApplyMonitorsConfig (uint32 8, uint32 1, "},
        {2, "", false, 2, "stale: The requested configuration is based on stale information"},
        {0, "Logical monitors not adjacent", false, 1, "refused: Logical monitors not adjacent"},
    };
    for (const auto& c : cases) {
        sent_.clear();
        trace_.clear();
        service_->serial = 7;
        service_->staleAnswers = c.staleAnswers;
        service_->refusal = c.refusal;
        auto result = setMode(monitor_, numbers(monitor_).at(5));
        EXPECT_EQ(result == 0, c.succeeds) << c.lastTrace;
        EXPECT_EQ(sent_.size(), c.sent) << c.lastTrace;
        ASSERT_FALSE(trace_.empty());
        EXPECT_EQ(trace_.back().substr(0, c.lastTrace.size()), c.lastTrace);
    }
}

TEST_F(GnomeWindowServer, SleepIsDoneOnlyWhenThePowerSaveModeReadsOff) {
    struct Case {
        bool follows;
        std::string refusal;
        bool asleep;
        std::string reason;
    } cases[] = {
        {true, "", true, ""},
        {false, "", false, "GNOME's display configuration service did not put the displays to sleep: its power-save mode is still 0"},
        {true, "No such property", false,
         "GNOME's display configuration service did not put the displays to sleep: No such property"},
    };
    for (const auto& c : cases) {
        service_->powerSaveMode = 0;
        service_->powerSaveFollows = c.follows;
        service_->powerSaveRefusal = c.refusal;
        auto slept = displays_->sleepDisplays();
        ASSERT_TRUE(slept.has_value());
        EXPECT_EQ(slept->asleep, c.asleep) << c.reason;
        EXPECT_EQ(slept->reason, c.reason);
    }
}

TEST_F(GnomeWindowServer, TransformsTurnCounterClockwiseAndRotationNamesClockwiseAngles) {
    struct Case {
        std::uint32_t transform;
        double degrees;
    } cases[] = {{0, 0}, {1, 270}, {2, 180}, {3, 90}, {5, 270}};
    for (const auto& c : cases) {
        std::string state = kRecordedState;
        auto at = state.find("(1280, 0, 1.0, 0, true");
        state.replace(at, std::strlen("(1280, 0, 1.0, 0"), "(1280, 0, 1.0, " + std::to_string(c.transform));
        service_->state = state;
        displays_->onlineDisplayList(8);
        EXPECT_EQ(displays_->rotation(monitor_), c.degrees) << c.transform;
        // Sideways, the monitor is as wide as it was high.
        EXPECT_EQ(displays_->bounds(monitor_).width, c.transform % 2 == 1 ? 1440 : 2560) << c.transform;
    }
}

TEST_F(GnomeWindowServer, MonitorsChangedDuringAWaitReachesTheCallbackForTheDisplaysThatChanged) {
    std::vector<std::pair<os::DisplayID, std::uint32_t>> calls;
    displays_->registerReconfigurationCallback([&](os::DisplayID id, std::uint32_t flags) { calls.emplace_back(id, flags); });
    // Another client puts the panel below the monitor.
    std::string moved = kRecordedState;
    moved.replace(moved.find("(0, 0, 1.5, uint32 0, false"), std::strlen("(0, 0"), "(1280, 1440");
    service_->pendingChange = moved;
    displays_->waitWatchingServer(std::chrono::milliseconds(150));
    EXPECT_EQ(calls, (std::vector<std::pair<os::DisplayID, std::uint32_t>>{{panel_, os::kReconfigurationBeginFlag}, {panel_, 0}}));
    EXPECT_EQ(displays_->bounds(panel_), (os::Rect{0, 1440, 1280, 800}));
    // A wait with nothing changed calls nothing.
    calls.clear();
    displays_->waitWatchingServer(std::chrono::milliseconds(120));
    EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace halvane::test
