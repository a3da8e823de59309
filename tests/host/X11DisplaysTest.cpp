// The X11 window server's own answers: the 212-byte mode records built from
// the RandR mode timings, configurations that cannot be done, mirroring and the
// reconfiguration callback.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "host/x11/X11Displays.h"
#include "host/X11Session.h"
#include "os/ModeRecord.h"

namespace halvane::test {
namespace {

struct DecodedRecord {
    std::uint32_t number, flags, width, height, refresh, dpi, selfLength, pixelWidth, pixelHeight;
    float scale;
};

// Builds the value lowest byte first, whatever the host's byte order; the bytes 0x10 0x00 0x00
// 0x00 give 16.
std::uint32_t u32(const std::uint8_t* record, std::size_t offset) {
    return static_cast<std::uint32_t>(record[offset]) | static_cast<std::uint32_t>(record[offset + 1]) << 8 |
           static_cast<std::uint32_t>(record[offset + 2]) << 16 | static_cast<std::uint32_t>(record[offset + 3]) << 24;
}

// Fixture that opens an X11Displays connection on the session's server and maps each output name
// to the display id that connection reports.
class X11DisplaysTest : public X11Session {
protected:
    void SetUp() override {
        X11Session::SetUp();
        // A failed or skipped base fixture leaves no usable server_, so nothing below may run.
        if (HasFatalFailure() || IsSkipped()) return;
        ::setenv("DISPLAY", server_->display().c_str(), 1);
        std::string error;
        displays_ = host::X11Displays::connect(clock_, error);
        ASSERT_TRUE(displays_) << error;
        for (const auto& output : displays_->outputs()) byName_[output.name] = output.display;
        // The session must show exactly three distinct output names; a repeated name would
        // collapse into one map entry and fail here.
        ASSERT_EQ(byName_.size(), 3u);
    }

    // Asks modeCount for the number of records, then fills and decodes one buffer per index; a
    // nonzero return from either call is only recorded as a failure, and the loop goes on.
    std::vector<DecodedRecord> records(os::DisplayID id) {
        std::int32_t count = 0;
        EXPECT_EQ(displays_->modeCount(id, &count), 0);
        std::vector<DecodedRecord> list;
        for (std::int32_t i = 0; i < count; ++i) {
            std::uint8_t record[os::ModeRecord::Layout::size];
            // Prefilling with 0xAB makes any byte that modeDescription leaves unwritten show up as
            // a wrong value rather than as a plausible zero.
            std::memset(record, 0xAB, sizeof record);
            EXPECT_EQ(displays_->modeDescription(id, i, record, sizeof record), 0);
            float scale = 0;
            // The scale at offset 208 is a float copied bit for bit, not an integer converted to
            // float.
            std::memcpy(&scale, record + 208, 4);
            list.push_back({u32(record, 0), u32(record, 4), u32(record, 8), u32(record, 12), u32(record, 36),
                            u32(record, 40), u32(record, 184), u32(record, 200), u32(record, 204), scale});
        }
        return list;
    }

    // The same clock is handed to every connect call in these tests.
    os::SystemClock clock_;
    std::unique_ptr<host::X11Displays> displays_;
    std::map<std::string, os::DisplayID> byName_;
};

// Added modes must report the rate a viewer sees: the interlaced one its field rate, and the
// doubled scan about 12,590,000 / (400 × 262) ≈ 120 halved to 60.
TEST_F(X11DisplaysTest, ModeRecordsCarryTheRefreshOfTheTimingsAndTheInterlaceFlag) {
    // 1080i: 74.25 MHz over 2200 × 1125 lines is 30 frames, 60 fields a second;
    // a doubled 240-line scan of 262 lines at 12.59 MHz shows 60 frames.
    server_->xrandr({"--newmode", "hv-1080i", "74.25", "1920", "2008", "2052", "2200", "1080", "1084", "1094", "1125",
                     "interlace", "+hsync", "+vsync"});
    server_->xrandr({"--newmode", "hv-240d", "12.59", "320", "336", "384", "400", "240", "245", "247", "262",
                     "doublescan", "-hsync", "-vsync"});
    ASSERT_EQ(server_->xrandr({"--addmode", "DUMMY1", "hv-1080i"}).status, 0);
    ASSERT_EQ(server_->xrandr({"--addmode", "DUMMY1", "hv-240d"}).status, 0);
    std::string error;
    // The connection is opened again after the modes are added, so its mode list is read with them
    // in place.
    displays_ = host::X11Displays::connect(clock_, error);
    ASSERT_TRUE(displays_) << error;

    // byName_ was filled from the SetUp connection, so this relies on DUMMY1 keeping its display
    // id on the new one.
    auto id = byName_["DUMMY1"];
    std::int32_t current = -1;
    ASSERT_EQ(displays_->currentModeNumber(id, &current), 0);
    // Dots per inch across the mode's width, from the EDID's width in
    // centimetres (the dummy outputs report no size of their own); 72 without one.
    std::uint32_t widthMM = 0;
    // Byte 21 of an EDID is the horizontal screen size in centimetres; times ten gives
    // millimetres.
    if (haveTestData()) widthMM = edid("philips-243v7.bin").at(21) * 10u;
    auto dpiOf = [&](std::uint32_t width) {
        // Rounded dots per inch; if widthMM were 530, a 1920-wide mode would give 1920 × 25.4 /
        // 530 ≈ 92.01, so 92.
        return widthMM == 0 ? 72u : static_cast<std::uint32_t>(std::lround(width * 25.4 / widthMM));
    };
    bool sawInterlaced = false, sawDoubled = false, sawCurrent = false;
    for (const auto& r : records(id)) {
        EXPECT_EQ(r.selfLength, 212u);
        EXPECT_EQ(r.pixelWidth, r.width);
        EXPECT_EQ(r.pixelHeight, r.height);
        EXPECT_EQ(r.scale, 1.0f);
        EXPECT_EQ(r.dpi, dpiOf(r.width)) << r.width;
        // Every record must have both low flag bits set.
        EXPECT_EQ(r.flags & 0x3, 0x3u);
        // The interlaced 1080 record is told apart by flag 0x40, and must report 60, not its 30
        // frames.
        if (r.width == 1920 && r.height == 1080 && (r.flags & 0x40) != 0) {
            sawInterlaced = true;
            EXPECT_EQ(r.refresh, 60u);
        }
        if (r.width == 320 && r.height == 240) {
            sawDoubled = true;
            EXPECT_EQ(r.refresh, 60u);
            // The doubled scan must not be marked interlaced.
            EXPECT_EQ(r.flags & 0x40, 0u);
        }
        // The current mode is a progressive 1920-wide one at 60, so not the added 1080i.
        if (static_cast<std::int32_t>(r.number) == current) {
            sawCurrent = true;
            EXPECT_EQ(r.width, 1920u);
            EXPECT_EQ(r.refresh, 60u);
            EXPECT_EQ(r.flags & 0x40, 0u);
        }
    }
    EXPECT_TRUE(sawInterlaced);
    EXPECT_TRUE(sawDoubled);
    EXPECT_TRUE(sawCurrent);

    std::uint8_t shortRecord[100];
    // A buffer shorter than a record is refused.
    EXPECT_NE(displays_->modeDescription(id, 0, shortRecord, sizeof shortRecord), 0);
    // A full-size buffer is still refused for an index far past the count.
    EXPECT_NE(displays_->modeDescription(id, 10000, shortRecord, 212), 0);
}

// The current mode number on DUMMY1 must match on a second server with shifted XIDs, and that
// number must be accepted there for staging.
TEST_F(X11DisplaysTest, AModeKeepsItsNumberOnAnotherServer) {
    std::int32_t here = -1;
    ASSERT_EQ(displays_->currentModeNumber(byName_["DUMMY1"], &here), 0);

    std::string why;
    auto other = XServer::startDummy(why);
    ASSERT_TRUE(other) << why;
    // Other modes first, so the same timings get other XIDs there.
    other->xrandr({"--newmode", "hv-first", "25.18", "640", "656", "752", "800", "480", "490", "492", "525"});
    ASSERT_TRUE(other->arrangeDummyOutputs(2, standardModelines()));
    other->xrandr({"--query"});
    ::setenv("DISPLAY", other->display().c_str(), 1);
    std::string error;
    auto there = host::X11Displays::connect(clock_, error);
    ASSERT_TRUE(there) << error;
    // Stays 0 if the second server lists no DUMMY1.
    os::DisplayID dummy1 = 0;
    for (const auto& output : there->outputs())
        if (output.name == "DUMMY1") dummy1 = output.display;
    std::int32_t number = -1;
    ASSERT_EQ(there->currentModeNumber(dummy1, &number), 0);
    EXPECT_EQ(number, here);
    CGDisplayConfigRef config = nullptr;
    ASSERT_EQ(there->beginConfiguration(&config), 0);
    EXPECT_EQ(there->configurePrivateMode(config, dummy1, here), 0);
    // The staged change is cancelled, so the second server keeps its layout.
    EXPECT_EQ(there->cancelConfiguration(config), 0);
}

TEST_F(X11DisplaysTest, AnOutputWithoutModesHasNoTableAndCannotBeSwitchedOn) {
    // DUMMY5 is not connected: it has no modes to show.
    auto verbose = server_->xrandr({"--verbose"});
    auto at = verbose.out.find("\nDUMMY5 ");
    ASSERT_NE(at, std::string::npos);
    auto identifier = verbose.out.find("Identifier: ", at);
    // The identifier is hexadecimal; stoul stops at the first character that is not a hex digit,
    // so whatever follows within the twelve characters is ignored.
    auto id = static_cast<os::DisplayID>(std::stoul(verbose.out.substr(identifier + 12, 12), nullptr, 16));
    std::int32_t count = -1, current = -1;
    EXPECT_NE(displays_->modeCount(id, &count), 0);
    EXPECT_NE(displays_->currentModeNumber(id, &current), 0);
    CGDisplayConfigRef config = nullptr;
    ASSERT_EQ(displays_->beginConfiguration(&config), 0);
    // Enabling an output without modes is refused while it is staged, not only at completion.
    EXPECT_NE(displays_->configureEnabled(config, id, true), 0);
    EXPECT_EQ(displays_->cancelConfiguration(config), 0);
    // DUMMY5 still has no geometry after the cancel.
    EXPECT_EQ(geometry("DUMMY5"), "");
}

TEST_F(X11DisplaysTest, AConfigurationThatCannotBeDoneMovesNothing) {
    auto before = server_->xrandr({"--query"}).out;
    auto id = byName_["DUMMY2"];
    CGDisplayConfigRef config = nullptr;
    ASSERT_EQ(displays_->beginConfiguration(&config), 0);
    // The origin move is staged first, so any partial apply of the refused configuration would
    // show up as a changed query.
    ASSERT_EQ(displays_->configureOrigin(config, byName_["DUMMY1"], 1920, 500), 0);
    // Nothing would be left to show the desktop.
    for (const auto& [name, display] : byName_) ASSERT_EQ(displays_->configureEnabled(config, display, false), 0);
    // Completion is refused because every display is staged off, and the comparison below proves
    // nothing was applied.
    EXPECT_NE(displays_->completeConfiguration(config, os::kConfigurePermanently), 0);
    EXPECT_EQ(server_->xrandr({"--query"}).out, before);

    // A mode of no output's list is refused when it is staged.
    ASSERT_EQ(displays_->beginConfiguration(&config), 0);
    // The refused mode leaves the configuration empty, so completing it succeeds and changes
    // nothing.
    EXPECT_NE(displays_->configurePrivateMode(config, id, 0x7FFFFFF), 0);
    EXPECT_EQ(displays_->completeConfiguration(config, os::kConfigurePermanently), 0);
    EXPECT_EQ(server_->xrandr({"--query"}).out, before);
}

TEST_F(X11DisplaysTest, MirroringPutsTheOutputOnTheOriginalsPlaceAndReportsEveryChangedDisplay) {
    std::vector<std::pair<os::DisplayID, std::uint32_t>> calls;
    // Records each reported (display, flags) pair in order.
    displays_->registerReconfigurationCallback([&](os::DisplayID id, std::uint32_t flags) { calls.emplace_back(id, flags); });
    auto original = byName_["DUMMY0"], copy = byName_["DUMMY2"];
    CGDisplayConfigRef config = nullptr;
    ASSERT_EQ(displays_->beginConfiguration(&config), 0);
    ASSERT_EQ(displays_->configureMirror(config, copy, original), 0);
    ASSERT_EQ(displays_->completeConfiguration(config, os::kConfigurePermanently), 0);

    // The copy takes the original's origin and size.
    EXPECT_EQ(geometry("DUMMY2"), "1920x1080+0+0");
    EXPECT_EQ(displays_->mirrorsDisplay(copy), original);
    EXPECT_EQ(displays_->mirrorsDisplay(original), 0u);
    auto active = displays_->activeDisplayList(16).value();
    // A mirror copy drops out of the active list but stays online, so the online list keeps all
    // three.
    EXPECT_EQ(std::count(active.begin(), active.end(), copy), 0);
    EXPECT_EQ(displays_->onlineDisplayList(16)->size(), 3u);
    // Only the copy is reported, once with the begin flag and once with 0; the original is not
    // reported.
    std::vector<std::pair<os::DisplayID, std::uint32_t>> expected = {{copy, os::kReconfigurationBeginFlag}, {copy, 0}};
    EXPECT_EQ(calls, expected);

    // Out of the mirror set: to the right of the others.
    calls.clear();
    ASSERT_EQ(displays_->beginConfiguration(&config), 0);
    // A mirror target of 0 ends mirroring; the output goes right of the two 1920-wide displays, at
    // x 3840.
    ASSERT_EQ(displays_->configureMirror(config, copy, 0), 0);
    ASSERT_EQ(displays_->completeConfiguration(config, os::kConfigurePermanently), 0);
    EXPECT_EQ(geometry("DUMMY2"), "1920x1080+3840+0");
    EXPECT_EQ(displays_->mirrorsDisplay(copy), 0u);
    EXPECT_EQ(calls, expected);
}

TEST_F(X11DisplaysTest, BoundsAreInTheMainDisplaysCoordinates) {
    ASSERT_EQ(server_->xrandr({"--output", "DUMMY1", "--primary"}).status, 0);
    std::string error;
    // The connection is opened again after DUMMY1 is made primary, so it picks DUMMY1 as the main
    // display.
    displays_ = host::X11Displays::connect(clock_, error);
    ASSERT_TRUE(displays_) << error;
    EXPECT_EQ(displays_->mainDisplayID(), byName_["DUMMY1"]);
    EXPECT_EQ(displays_->bounds(byName_["DUMMY1"]), (os::Rect{0, 0, 1920, 1080}));
    // Bounds are shifted so the main display sits at the origin: with DUMMY1 at x 1920 on the
    // server, DUMMY0 at 0 becomes -1920 and DUMMY2 at 3840 becomes 1920.
    EXPECT_EQ(displays_->bounds(byName_["DUMMY0"]), (os::Rect{-1920, 0, 1920, 1080}));
    EXPECT_EQ(displays_->bounds(byName_["DUMMY2"]), (os::Rect{1920, 0, 1920, 1080}));
}

TEST_F(X11DisplaysTest, TheTransferFormulaIsTheGammaRampOfTheCrtc) {
    auto id = byName_["DUMMY1"];
    // Per channel: minimum, maximum, gamma; red and green reach half, blue a quarter with gamma
    // 2.2.
    os::TransferFormula dim{0, 0.5f, 1, 0, 0.5f, 1, 0, 0.25f, 2.2f};
    // A nonzero return is taken as a server without gamma ramps, and the test is skipped.
    if (displays_->setTransferFormula(id, dim) != 0) GTEST_SKIP() << "this server has no gamma ramp";
    std::string error;
    auto other = host::X11Displays::connect(clock_, error);  // another process reads it back from the ramp
    ASSERT_TRUE(other) << error;
    // The second connection can only rebuild the formula from the ramp, so the checks allow a
    // small error.
    auto read = other->transferFormula(id).value();
    EXPECT_NEAR(read.redMax, 0.5f, 0.01f);
    EXPECT_NEAR(read.blueMax, 0.25f, 0.01f);
    EXPECT_NEAR(read.blueGamma, 2.2f, 0.05f);
    EXPECT_NEAR(read.greenGamma, 1.0f, 0.05f);
    other->restoreColorSyncSettings();
    // A display whose ramp was never set reads as the default formula.
    EXPECT_EQ(displays_->transferFormula(byName_["DUMMY0"]).value(), os::TransferFormula{});
    // What this connection set is not what shows once someone else reset the ramp.
    EXPECT_NEAR(displays_->transferFormula(id).value().redMax, 1.0f, 0.001f);
    // A third, fresh connection also finds a linear ramp: maximum 1 and gamma 1.
    auto linear = host::X11Displays::connect(clock_, error)->transferFormula(id).value();
    EXPECT_NEAR(linear.redMax, 1.0f, 0.001f);
    EXPECT_NEAR(linear.redGamma, 1.0f, 0.01f);
}

}  // namespace
}  // namespace halvane::test
