// The private mode table (as bytes and through the rig) and the mode engine's
// selection rules.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>

#include "core/modes/CGSModeTable.h"
#include "core/services/Dyn.h"
#include "core/modes/ModeEngine.h"
#include "support/TestRig.h"

namespace halvane::mode_test {
namespace {

using sim::Json;

// A record as a window server would write it: every field at its offset.
std::array<std::uint8_t, 212> record(std::int32_t number, std::uint32_t flags, std::uint32_t w, std::uint32_t h,
                                     std::uint32_t hz, std::uint32_t dpi, std::uint32_t pw, std::uint32_t ph,
                                     float scale, std::uint32_t selfLength = 212) {
    std::array<std::uint8_t, 212> bytes{};
    auto put = [&](std::size_t offset, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put(0, static_cast<std::uint32_t>(number));
    put(4, flags);
    put(8, w);
    put(12, h);
    put(36, hz);
    put(40, dpi);
    put(184, selfLength);
    put(200, pw);
    put(204, ph);
    std::uint32_t bits;
    std::memcpy(&bits, &scale, 4);
    put(208, bits);
    // Bytes the program does not read carry noise.
    for (std::size_t i : {16u, 20u, 100u, 190u}) bytes[i] = 0xA5;
    return bytes;
}

TEST(ModeRecordTest, DecodesEveryFieldLittleEndian) {
    auto bytes = record(7, 0x02000007, 1512, 982, 120, 254, 3024, 1964, 2.0f);
    // Spot-check the wire layout itself.
    EXPECT_EQ(bytes[0], 7);
    EXPECT_EQ(bytes[4], 0x07);
    EXPECT_EQ(bytes[7], 0x02);
    EXPECT_EQ(bytes[8], 0xE8);  // 1512 = 0x05E8
    EXPECT_EQ(bytes[9], 0x05);
    EXPECT_EQ(bytes[184], 212);
    auto r = CGSModeTable::decode(bytes);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->number, 7);
    EXPECT_EQ(r->flags, 0x02000007u);
    EXPECT_EQ(r->width, 1512);
    EXPECT_EQ(r->height, 982);
    EXPECT_EQ(r->refreshRate, 120.0);
    EXPECT_EQ(r->dpi, 254);
    EXPECT_EQ(r->pixelWidth, 3024);
    EXPECT_EQ(r->pixelHeight, 1964);
    EXPECT_EQ(r->scale, 2.0f);
    EXPECT_EQ(CGSModeTable::selfLength(bytes), 212u);

    // Unsigned fields stay unsigned: a width with the top bit set is not negative.
    auto wide = record(-1, 0xFFFFFFFF, 0x80000000, 1, 0, 0, 0xFFFFFFFF, 1, 1.0f);
    auto w = CGSModeTable::decode(wide);
    EXPECT_EQ(w->number, -1);
    EXPECT_EQ(w->width, 0x80000000LL);
    EXPECT_EQ(w->pixelWidth, 0xFFFFFFFFLL);

    // Truncations never read past the end.
    EXPECT_FALSE(CGSModeTable::decode(std::span(bytes).first(211)));
    EXPECT_FALSE(CGSModeTable::selfLength(std::span(bytes).first(187)));
    EXPECT_EQ(CGSModeTable::selfLength(std::span(bytes).first(188)), 212u);
}

TEST(ModeRecordTest, OneByteMutationsChangeOnlyTheirField) {
    auto base = record(3, 0x3, 1920, 1080, 60, 163, 3840, 2160, 2.0f);
    auto decoded = *CGSModeTable::decode(base);
    for (std::size_t offset = 0; offset < base.size(); ++offset) {
        auto mutated = base;
        mutated[offset] ^= 0x01;
        auto r = *CGSModeTable::decode(mutated);
        bool read = offset < 16 || (offset >= 36 && offset < 44) || offset >= 200;
        bool changed = r.number != decoded.number || r.flags != decoded.flags || r.width != decoded.width ||
                       r.height != decoded.height || r.refreshRate != decoded.refreshRate || r.dpi != decoded.dpi ||
                       r.pixelWidth != decoded.pixelWidth || r.pixelHeight != decoded.pixelHeight ||
                       r.scale != decoded.scale;
        EXPECT_EQ(changed, read) << "offset " << offset;
    }
}

// The encoder both machines serve their tables with: every field at its
// offset, every other byte zero.
TEST(ModeRecordTest, TheSharedEncoderWritesTheLayoutTheCoreReads) {
    std::array<std::uint8_t, 212> served;
    served.fill(0xEE);
    os::ModeRecord::encode({7, 0x02000007, 1512, 982, 120, 254, 212, 3024, 1964, 2.0f}, served.data());
    auto expected = record(7, 0x02000007, 1512, 982, 120, 254, 3024, 1964, 2.0f);
    for (std::size_t i : {16u, 20u, 100u, 190u}) expected[i] = 0;
    EXPECT_EQ(served, expected);
    auto r = CGSModeTable::decode(served);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->number, 7);
    EXPECT_EQ(r->scale, 2.0f);
}

Json modeJson(int n, int w, int h, int pw, int ph, int hz, int flags = 3) {
    return {{"n", n}, {"w", w}, {"h", h}, {"pw", pw}, {"ph", ph}, {"hz", hz}, {"flags", flags}, {"dpi", 100}};
}

Json tenModes() {
    Json modes = Json::array();
    for (int i = 0; i < 10; ++i) modes.push_back(modeJson(i, 1000 + 100 * i, 800, 2000 + 200 * i, 1600, 60));
    return modes;
}

std::string rigWith(Json display) {
    display["id"] = 5;
    return Json{{"displays", {display}}}.dump();
}

TEST(ModeTableTest, TheRigServesTheRealRecordLayout) {
    test::TestMachine machine(rigWith({{"modes", {modeJson(9, 1512, 982, 3024, 1964, 120, 0x2000007)}}}));
    auto describe = Dyn::symbol<CGSGetDisplayModeDescriptionOfLengthFn>("CGSGetDisplayModeDescriptionOfLength");
    ASSERT_NE(describe, nullptr);
    std::array<std::uint8_t, 212> served{};
    ASSERT_EQ(describe(5, 0, served.data(), 212), 0);
    auto expected = record(9, 0x2000007, 1512, 982, 120, 100, 3024, 1964, 2.0f);
    for (std::size_t offset : {0u, 4u, 8u, 12u, 36u, 40u, 184u, 200u, 204u, 208u})
        EXPECT_TRUE(std::equal(served.begin() + offset, served.begin() + offset + 4, expected.begin() + offset))
            << "offset " << offset;
}

TEST(ModeTableTest, FailingDescriptionsDropOnlyTheirMode) {
    test::TestMachine machine(rigWith({{"modes", tenModes()}, {"modeTableFaults", {{"failingIndexes", {3}}}}}));
    auto records = CGSModeTable::modes(5);
    ASSERT_EQ(records.size(), 9u);
    std::vector<int> numbers;
    for (const auto& r : records) numbers.push_back(r.number);
    EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(CGSModeTable::layoutStatus(5), (CGSModeTable::LayoutStatus{CGSModeTable::LayoutStatus::Kind::ok, 10, 0}));
}

TEST(ModeTableTest, AWrongSelfLengthAbandonsTheTableForThePublicList) {
    test::TestMachine machine(rigWith({{"modes", tenModes()}, {"currentMode", 4},
                                       {"modeTableFaults", {{"selfLength", 200}}}}));
    EXPECT_TRUE(CGSModeTable::modes(5).empty());
    ASSERT_EQ(machine.logEntries().size(), 1u);
    EXPECT_EQ(machine.logEntries()[0],
              "ERROR CGS mode struct layout changed: self-length reads back as 200, expected 212 — abandoning the "
              "private mode table and falling back to the public list");
    EXPECT_EQ(CGSModeTable::layoutStatus(5),
              (CGSModeTable::LayoutStatus{CGSModeTable::LayoutStatus::Kind::unexpectedLength, 0, 200}));

    machine.clearLog();
    auto all = ModeEngine::allModes(5);
    ASSERT_EQ(all.size(), 10u);
    EXPECT_EQ(all.front().id, "cg:9");
    EXPECT_EQ(machine.logEntries().back(), "INFO private mode table empty for 5 — using public API");
    // The current mode falls back to the public one, in its "cg:" form.
    auto current = ModeEngine::currentMode(5);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->id, "cg:4");
    EXPECT_TRUE(current->cgMode);
}

TEST(ModeTableTest, ALaterWrongSelfLengthPassesTheProbeButEmptiesTheList) {
    test::TestMachine machine(rigWith({{"modes", tenModes()},
                                       {"modeTableFaults", {{"selfLengthByIndex", {{"6", 0}}}}}}));
    EXPECT_EQ(CGSModeTable::layoutStatus(5).kind, CGSModeTable::LayoutStatus::Kind::ok);
    EXPECT_TRUE(CGSModeTable::modes(5).empty());
}

TEST(ModeTableTest, UnreadableTablesAreUnavailable) {
    for (auto display : {Json{{"modes", Json::array()}}, Json{{"modes", tenModes()}, {"modeTableFaults", {{"countFails", true}}}},
                         Json{{"modes", tenModes()}, {"modeTableFaults", {{"failingIndexes", {0}}}}}}) {
        test::TestMachine machine(rigWith(display));
        EXPECT_EQ(CGSModeTable::layoutStatus(5).kind, CGSModeTable::LayoutStatus::Kind::unavailable) << display;
        if (!display.contains("modeTableFaults") || display["modeTableFaults"].contains("countFails")) {
            EXPECT_TRUE(CGSModeTable::modes(5).empty());
        }
    }
}

TEST(ModeTableTest, CurrentModeNumberRejectsNegatives) {
    test::TestMachine machine(rigWith({{"modes", tenModes()}, {"currentMode", -1}}));
    EXPECT_EQ(CGSModeTable::currentModeNumber(5), std::nullopt);
    machine.rig().rig().update([](Json& doc) { doc["displays"][0]["currentMode"] = 2; });
    EXPECT_EQ(CGSModeTable::currentModeNumber(5), 2);
    EXPECT_EQ(ModeEngine::currentMode(5)->id, "cgs:2");
}

TEST(ModeTableTest, ApplyCommitsOneTransactionAndLogsTheResult) {
    test::TestMachine machine(rigWith({{"modes", tenModes()}, {"currentMode", 1}}));
    EXPECT_TRUE(CGSModeTable::apply(4, 5));
    EXPECT_EQ(machine.logEntries().back(), "INFO CGS mode 4 applied to 5 → 0");
    EXPECT_EQ(CGSModeTable::currentModeNumber(5), 4);
    EXPECT_EQ(machine.traceLines(),
              (std::vector<std::string>{R"(config #1 {"display":5,"kind":"mode","privateMode":4})",
                                        "config #1 complete option=2 -> 0"}));

    machine.rig().rig().update([](Json& doc) { doc["system"]["commitError"] = 1004; });
    EXPECT_FALSE(CGSModeTable::apply(2, 5));
    EXPECT_EQ(machine.logEntries().back(), "INFO CGS mode 2 applied to 5 → 1004");
    EXPECT_EQ(CGSModeTable::currentModeNumber(5), 4);

    machine.rig().rig().update([](Json& doc) {
        doc["system"].erase("commitError");
        doc["displays"][0]["failStage"] = true;
    });
    EXPECT_FALSE(CGSModeTable::apply(2, 5));
    EXPECT_EQ(machine.logEntries().back(), "ERROR CGSConfigureDisplayMode(2) failed: 1000");
    EXPECT_EQ(machine.traceLines().back(), "config #3 cancel");
}

// ---- Mode engine rules -------------------------------------------------------

DisplayMode mode(std::string id, std::int64_t w, std::int64_t h, std::int64_t pw, std::int64_t ph, double hz,
                 std::uint32_t flags = 3, bool usable = true) {
    DisplayMode m;
    m.id = std::move(id);
    m.width = w;
    m.height = h;
    m.pixelWidth = pw;
    m.pixelHeight = ph;
    m.refreshRate = hz;
    m.ioFlags = flags;
    m.usableForDesktop = usable;
    return m;
}

std::vector<std::string> ids(const std::vector<DisplayMode>& modes) {
    std::vector<std::string> result;
    for (const auto& m : modes) result.push_back(m.id);
    return result;
}

TEST(ModeEngineTest, StandardOrderIsWidthPixelWidthRefreshAndStable) {
    auto modes = ModeEngine::sorted({mode("a", 1920, 1080, 1920, 1080, 60), mode("b", 1920, 1080, 3840, 2160, 60),
                                     mode("c", 2560, 1440, 2560, 1440, 60), mode("d", 1920, 1080, 3840, 2160, 120),
                                     mode("e", 1920, 1200, 3840, 2400, 120)});
    EXPECT_EQ(ids(modes), (std::vector<std::string>{"c", "d", "e", "b", "a"}));
}

TEST(ModeEngineTest, RecommendedKeepsOneModePerSize) {
    // A HiDPI mode beats a 1x one of the same size, whatever the order.
    auto all = ModeEngine::sorted({mode("hi", 1920, 1080, 3840, 2160, 60), mode("lo", 1920, 1080, 1920, 1080, 60)});
    EXPECT_EQ(ids(ModeEngine::recommended(all, false)), (std::vector<std::string>{"hi"}));
    EXPECT_EQ(ids(ModeEngine::recommended(all, true)), (std::vector<std::string>{"hi"}));
    // The fastest of equals; on equal rates the first in standard order.
    all = ModeEngine::sorted({mode("60", 1512, 982, 3024, 1964, 60), mode("120", 1512, 982, 3024, 1964, 120)});
    EXPECT_EQ(ids(ModeEngine::recommended(all, true)), (std::vector<std::string>{"120"}));
    all = ModeEngine::sorted({mode("small", 1512, 982, 2000, 1300, 60), mode("large", 1512, 982, 3024, 1964, 60)});
    EXPECT_EQ(ids(ModeEngine::recommended(all, true)), (std::vector<std::string>{"large"}));
    // Never-shown, interlaced and stretched modes are listed but never recommended.
    all = ModeEngine::sorted({mode("never", 800, 600, 800, 600, 60, 0x81, false),
                              mode("interlaced", 1920, 1080, 1920, 1080, 60, 0x43),
                              mode("stretched", 1280, 800, 1280, 800, 60, 0x803),
                              mode("ok", 1024, 768, 1024, 768, 60)});
    EXPECT_EQ(ids(ModeEngine::recommended(all, true)), (std::vector<std::string>{"ok"}));
    EXPECT_FALSE(ModeEngine::mode(CGSModeTable::Record{1, 0x81, 800, 600, 800, 600, 60, 72, 1}).usableForDesktop);
    // Sorted by width, then height, both descending.
    all = ModeEngine::sorted({mode("a", 1920, 1080, 1920, 1080, 60), mode("b", 1920, 1200, 1920, 1200, 60),
                              mode("c", 2560, 1440, 2560, 1440, 60)});
    EXPECT_EQ(ids(ModeEngine::recommended(all, true)), (std::vector<std::string>{"c", "b", "a"}));
}

// Twelve HiDPI 16:10 modes around a default of 1920 wide.
std::vector<DisplayMode> twelveHiDPIModes() {
    std::vector<DisplayMode> modes;
    int widths[] = {1024, 1152, 1280, 1440, 1600, 1680, 1920, 2048, 2304, 2560, 2880, 3072};
    for (int w : widths) {
        int h = w * 10 / 16;
        modes.push_back(mode("w" + std::to_string(w), w, h, 2 * w, 2 * h, 60, w == 1920 ? 0x7 : 0x3));
    }
    modes.push_back(mode("native", 3840, 2400, 3840, 2400, 60, 0x2000003));
    return ModeEngine::sorted(modes);
}

TEST(ModeEngineTest, CuratedSpreadsAroundTheDefaultSize) {
    auto all = twelveHiDPIModes();
    // Targets 1280.64, 1599.36, 1920, 2559.36, 3072.
    EXPECT_EQ(ids(ModeEngine::curated(all, std::nullopt, 5)),
              (std::vector<std::string>{"w3072", "w2560", "w1920", "w1600", "w1280"}));
    EXPECT_EQ(ModeEngine::curated(all, std::nullopt, 0).size(), 0u);
    auto everything = ModeEngine::curated(all, std::nullopt, 100);
    EXPECT_EQ(everything.size(), 12u);  // the 1x native mode gives way to HiDPI ones
    EXPECT_EQ(everything.front().id, "w3072");
    EXPECT_EQ(everything.back().id, "w1024");
    // Fewer picks than factors keep the first ones picked.
    EXPECT_EQ(ids(ModeEngine::curated(all, std::nullopt, 2)), (std::vector<std::string>{"w1600", "w1280"}));
    // After the five factors, the widest modes fill up.
    EXPECT_EQ(ids(ModeEngine::curated(all, std::nullopt, 7)),
              (std::vector<std::string>{"w3072", "w2880", "w2560", "w2304", "w1920", "w1600", "w1280"}));
}

TEST(ModeEngineTest, CuratedAnchorsOnTheCurrentModeWithoutADefault) {
    auto all = twelveHiDPIModes();
    for (auto& m : all) m.ioFlags &= ~ModeFlags::defaultMode;
    auto current = *std::find_if(all.begin(), all.end(), [](const auto& m) { return m.id == "w1440"; });
    EXPECT_EQ(ids(ModeEngine::curated(all, current, 3)), (std::vector<std::string>{"w1440", "w1152", "w1024"}));
    // Neither default nor current: the middle mode (index 6 of 12, 1920).
    EXPECT_EQ(ids(ModeEngine::curated(all, std::nullopt, 1)), (std::vector<std::string>{"w1280"}));
}

TEST(ModeEngineTest, CuratedIgnoresTheAspectFilterWhenTooFewMatch) {
    // Native 16:9; only two 16:9 modes among 16:10 ones.
    std::vector<DisplayMode> all = {mode("n", 3840, 2160, 3840, 2160, 60, 0x2000003),
                                    mode("a", 1920, 1080, 3840, 2160, 60), mode("b", 1280, 720, 2560, 1440, 60),
                                    mode("c", 1680, 1050, 3360, 2100, 60), mode("d", 1440, 900, 2880, 1800, 60)};
    EXPECT_EQ(ModeEngine::curated(ModeEngine::sorted(all), std::nullopt, 10).size(), 4u);
    all.push_back(mode("e", 2560, 1440, 5120, 2880, 60));
    EXPECT_EQ(ids(ModeEngine::curated(ModeEngine::sorted(all), std::nullopt, 10)),
              (std::vector<std::string>{"e", "a", "b"}));
    EXPECT_EQ(ModeEngine::nativeAspectRatio({}), std::nullopt);
}

TEST(ModeEngineTest, RefreshRatesOfASize) {
    auto m = [](std::string id, double hz) { return mode(std::move(id), 1920, 1080, 3840, 2160, hz); };
    struct Case {
        std::vector<DisplayMode> all;
        std::string matching;
        std::vector<std::string> expected;
    } cases[] = {
        {{m("48", 48), m("24", 24)}, "48", {"48", "24"}},
        {{m("30", 30), m("120", 120), m("60", 60)}, "60", {"120", "60"}},
        {{m("30", 30), m("120", 120), m("60", 60)}, "30", {"120", "60", "30"}},
        {{m("alone", 60)}, "alone", {}},
        {{m("alone", 30)}, "alone", {"alone"}},
    };
    for (const auto& c : cases) {
        auto matching = *std::find_if(c.all.begin(), c.all.end(), [&](const auto& x) { return x.id == c.matching; });
        auto all = c.all;
        // Another size and a 1x mode of the same size never join.
        all.push_back(mode("other", 1600, 900, 3200, 1800, 60));
        all.push_back(mode("onex", 1920, 1080, 1920, 1080, 60));
        EXPECT_EQ(ids(ModeEngine::refreshRates(all, matching)), c.expected) << c.matching;
    }
}

TEST(ModeEngineTest, DescribeJoinsItsPartsWithTwoSpaces) {
    test::TestMachine machine(R"({"system": {"preferredLanguages": ["en-US"]}})");
    EXPECT_EQ(mode("x", 1920, 1080, 1920, 1080, 60, 0).describe(), "1920 × 1080  1x  60 Hz");
    auto native = mode("y", 1512, 982, 3024, 1964, 120, 0x2000000);
    EXPECT_EQ(native.describe(), "1512 × 982  HiDPI 2x → 3024 × 1964  120 Hz  Native");
    native.dpi = 254;
    native.ioFlags |= ModeFlags::stretched;
    native.refreshRate = 0;
    EXPECT_EQ(native.describe(), "1512 × 982  HiDPI 2x → 3024 × 1964  254 dpi  Native  Stretched");
    EXPECT_EQ(native.refreshLabel(), "—");
    EXPECT_EQ(mode("z", 0, 0, 100, 100, 0).scaleFactor(), 1);
    EXPECT_EQ(mode("z", 1000, 0, 2500, 0, 0).scaleFactor(), 2);
}

TEST(ModeEngineTest, AFractionalScaleTheRecordStatesIsShownWhereTheSizesBearItOut) {
    test::TestMachine machine(R"({"system": {"preferredLanguages": ["en-US"]}})");
    struct Case {
        std::int64_t width, pixelWidth;
        double recordScale, scale;
        const char* label;
    } cases[] = {
        {1280, 1920, 1.5, 1.5, "HiDPI 1.5x → 1920 × 1080"},
        {1536, 1920, 1.25, 1.25, "HiDPI 1.25x → 1920 × 1080"},
        {1097, 1920, 1.75, 1.75, "HiDPI 1.75x → 1920 × 1080"},   // the points rounded to the nearest
        {960, 1920, 2, 2, "HiDPI 2x → 1920 × 1080"},
        {1280, 1920, 0, 1, "HiDPI 1x → 1920 × 1080"},            // no scale stated: pixels ÷ points, whole
        {1000, 1920, 1.5, 1, "HiDPI 1x → 1920 × 1080"},           // a stated scale the sizes do not bear out
        {1280, 1920, std::nan(""), 1, "HiDPI 1x → 1920 × 1080"},
        {1920, 1920, 1.5, 1, "1x"},
    };
    for (const auto& c : cases) {
        auto m = mode("f", c.width, 1080, c.pixelWidth, 1080, 0);
        m.recordScale = c.recordScale;
        EXPECT_DOUBLE_EQ(m.scale(), c.scale) << c.label;
        EXPECT_EQ(m.hasWholeScale(), c.scale == static_cast<double>(m.scaleFactor())) << c.label;
        auto described = m.describe();
        EXPECT_EQ(described.substr(described.find("  ") + 2), c.label) << c.label;
    }
}

TEST(ModeEngineTest, ApplyGoesThroughThePublicPathForPublicModes) {
    test::TestMachine machine(rigWith({{"publicModes", {{{"id", 11}, {"w", 1920}, {"h", 1080}, {"hz", 60}},
                                                        {{"id", 12}, {"w", 1280}, {"h", 720}, {"hz", 60}}}},
                                       {"currentPublicMode", 11}}));
    auto all = ModeEngine::allModes(5);
    ASSERT_EQ(ids(all), (std::vector<std::string>{"cg:11", "cg:12"}));
    EXPECT_TRUE(ModeEngine::apply(all[1], 5));
    EXPECT_EQ(ModeEngine::currentMode(5)->id, "cg:12");
    EXPECT_FALSE(ModeEngine::apply(mode("nothing", 1, 1, 1, 1, 60), 5));
}

}  // namespace
}  // namespace halvane::mode_test
