// The layout picture: boxes to scale and in place, within the width, never
// overlapping, each at least big enough for its ID.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/reports/DetailsEngine.h"
#include "core/reports/LayoutPicture.h"
#include "core/services/L10n.h"
#include "support/TestRig.h"

namespace halvane::layout_picture_test {
namespace {

using LayoutPicture::Style;

DisplayInfo display(DisplayID id, double x, double y, double w, double h, std::string name = "Screen") {
    DisplayInfo d;
    d.id = id;
    d.name = std::move(name);
    d.bounds = {x, y, w, h};
    return d;
}

std::vector<DisplayInfo> row(int count, double w, double h) {
    std::vector<DisplayInfo> out;
    for (int i = 0; i < count; ++i) out.push_back(display(static_cast<DisplayID>(i + 1), i * w, 0, w, h));
    return out;
}

std::vector<DisplayInfo> grid(int side) {
    std::vector<DisplayInfo> out;
    for (int i = 0; i < side * side; ++i)
        out.push_back(display(static_cast<DisplayID>(i + 1), (i % side) * 1920.0, (i / side) * 1080.0, 1920, 1080));
    return out;
}

std::size_t width(const std::string& line) { return DetailsEngine::displayWidth(line); }

class LayoutPictureTest : public testing::Test {
protected:
    void SetUp() override { L10n::setTransientOverride(Language::english); }
    void TearDown() override { L10n::setTransientOverride(std::nullopt); }
    test::TestMachine machine_;  // the language's fallback asks the machine
};

struct Desk {
    const char* name;
    std::vector<DisplayInfo> displays;
};

std::vector<Desk> desks() {
    auto tiny = display(2, 7680, 0, 1024, 768, "Side panel");
    auto mirrored = display(2, 0, 0, 1920, 1080, "Projector");
    mirrored.mirrorSource = 1;
    return {
        {"one", {display(1, 0, 0, 1512, 982)}},
        {"negative origin", {display(1, 0, 0, 1512, 982), display(2, -2560, -300, 2560, 1440)}},
        {"portrait stack", {display(1, 0, 0, 1080, 1920), display(2, 0, 1920, 1080, 1920), display(3, 0, -1920, 1080, 1920)}},
        {"tiny beside 8K", {display(1, 0, 0, 7680, 4320, "Huge"), tiny}},
        {"gap", {display(1, 0, 0, 1920, 1080), display(2, 5000, 2000, 1920, 1080)}},
        {"mirrored", {display(1, 0, 0, 1920, 1080), mirrored}},
        {"row of 16", row(16, 1920, 1080)},
        {"grid of 16", grid(4)},
    };
}

TEST_F(LayoutPictureTest, BoxesStayWithinTheWidthApartAndBigEnoughForTheirIDs) {
    for (const auto& desk : desks())
        for (int columns : {8, 20, 40, 80, 200})
            for (auto style : {Style::unicode, Style::ascii}) {
                SCOPED_TRACE(testing::Message() << desk.name << " at " << columns << " columns");
                auto picture = LayoutPicture::draw(desk.displays, columns, style);
                for (const auto& line : picture.lines) {
                    EXPECT_LE(width(line), static_cast<std::size_t>(columns)) << line;
                    EXPECT_FALSE(line.ends_with(' ')) << line;
                }
                EXPECT_EQ(picture.cut, picture.width > columns);
                EXPECT_EQ(static_cast<int>(picture.lines.size()), picture.height);
                std::size_t drawn = 0;
                for (const auto& a : picture.boxes) {
                    drawn += a.displays.size();
                    EXPECT_GE(a.height, static_cast<int>(a.displays.size()) + 2);
                    for (auto id : a.displays) EXPECT_GE(a.width, static_cast<int>(std::to_string(id).size()) + 4);
                    EXPECT_GE(a.column, 0);
                    EXPECT_GE(a.row, 0);
                    EXPECT_LE(a.column + a.width, picture.width);
                    for (const auto& b : picture.boxes) {
                        if (&a == &b) continue;
                        bool apart = a.column + a.width <= b.column || b.column + b.width <= a.column ||
                                     a.row + a.height <= b.row || b.row + b.height <= a.row;
                        EXPECT_TRUE(apart) << a.displays.front() << " and " << b.displays.front();
                    }
                }
                EXPECT_EQ(drawn, desk.displays.size());
            }
}

TEST_F(LayoutPictureTest, TheDeskFitsTheWidthWhenTheBoxesCan) {
    // Only a row of 16 in a narrow terminal needs more than the width.
    for (const auto& desk : desks())
        for (int columns : {40, 80, 200}) {
            if (std::string(desk.name) == "row of 16" && columns < 100) continue;
            SCOPED_TRACE(testing::Message() << desk.name << " at " << columns << " columns");
            EXPECT_FALSE(LayoutPicture::draw(desk.displays, columns, Style::unicode).cut);
        }
    auto cut = LayoutPicture::draw(row(16, 1920, 1080), 40, Style::unicode);
    EXPECT_TRUE(cut.cut);
    EXPECT_GT(cut.width, 40);
}

TEST_F(LayoutPictureTest, PlacesAndProportionsFollowTheDesk) {
    // Side by side at the same height, the left one twice as wide; a cell is
    // about twice as tall as wide.
    auto picture = LayoutPicture::draw({display(7, 2000, 0, 1000, 1000), display(3, 0, 0, 2000, 1000)}, 60, Style::unicode);
    ASSERT_EQ(picture.boxes.size(), 2u);
    const auto& right = picture.boxes[0];
    const auto& left = picture.boxes[1];
    EXPECT_EQ(left.column, 0);
    EXPECT_EQ(left.width, 40);
    EXPECT_EQ(right.column, 40);
    EXPECT_EQ(right.width, 20);
    EXPECT_EQ(left.row, right.row);
    EXPECT_EQ(right.height, 10);
}

TEST_F(LayoutPictureTest, ATinyPanelBesideAHugeMonitorStaysVisible) {
    auto picture = LayoutPicture::draw({display(1, 0, 0, 7680, 4320, "Huge"), display(22, 7680, 3552, 1024, 768, "Side")},
                                       40, Style::unicode);
    ASSERT_EQ(picture.boxes.size(), 2u);
    const auto& huge = picture.boxes[0];
    const auto& tiny = picture.boxes[1];
    EXPECT_EQ(tiny.column, huge.column + huge.width);  // still to its right
    bool shown = false;
    for (const auto& line : picture.lines) shown = shown || line.find("[22]") != std::string::npos;
    EXPECT_TRUE(shown);
    EXPECT_FALSE(picture.cut);
}

TEST_F(LayoutPictureTest, DisplaysThatOverlapOnTheDeskPartTowardsWhereTheyLie) {
    // Mostly to the left of the main display, listed after it: drawn on the left.
    auto picture = LayoutPicture::draw({display(1, 0, 0, 1920, 1080), display(2, 1920, 0, 1920, 1080),
                                        display(3, -1024, 0, 1280, 1024)},
                                       80, Style::unicode);
    ASSERT_EQ(picture.boxes.size(), 3u);
    EXPECT_EQ(picture.boxes[2].column, 0);
    EXPECT_EQ(picture.boxes[0].column, picture.boxes[2].column + picture.boxes[2].width);
    EXPECT_EQ(picture.boxes[1].column, picture.boxes[0].column + picture.boxes[0].width);
    // Two on the same spot: the later one moves.
    picture = LayoutPicture::draw({display(1, 0, 0, 1000, 1000), display(2, 0, 0, 1000, 1000)}, 80, Style::unicode);
    EXPECT_EQ(picture.boxes[0].column, 0);
    EXPECT_GT(picture.boxes[1].column + picture.boxes[1].row, 0);
}

TEST_F(LayoutPictureTest, MirroredDisplaysShareOneBoxWithBothLabels) {
    auto source = display(1, 0, 0, 1920, 1080, "Desk");
    auto mirror = display(5, 0, 0, 1920, 1080, "Projector");
    mirror.mirrorSource = 1;
    auto third = display(6, 0, 0, 1920, 1080, "Wall");
    third.mirrorSource = 5;  // a chain ends at its source
    auto picture = LayoutPicture::draw({mirror, source, third}, 60, Style::unicode);
    ASSERT_EQ(picture.boxes.size(), 1u);
    EXPECT_EQ(picture.boxes[0].displays, (std::vector<DisplayID>{1, 5, 6}));
    std::string text;
    for (const auto& line : picture.lines) text += line + "\n";
    EXPECT_NE(text.find("[1] Desk"), std::string::npos);
    EXPECT_NE(text.find("[5] Projector"), std::string::npos);
    EXPECT_NE(text.find("mirrored"), std::string::npos);

    // Displays that mirror each other, or a display that is not online, draw alone.
    auto a = display(1, 0, 0, 100, 100), b = display(2, 100, 0, 100, 100);
    a.mirrorSource = 2;
    b.mirrorSource = 1;
    auto lonely = display(3, 200, 0, 100, 100);
    lonely.mirrorSource = 99;
    EXPECT_EQ(LayoutPicture::draw({a, b, lonely}, 60, Style::unicode).boxes.size(), 3u);
}

TEST_F(LayoutPictureTest, LabelsNameTheDisplayAndMarkTheMain) {
    auto main = display(1, 0, 0, 1920, 1080, "Office Monitor");
    main.isMain = true;
    auto turned = display(2, 1920, 0, 1080, 1920, "Side");
    turned.rotation = Rotation::ninety;
    auto picture = LayoutPicture::draw({main, turned}, 80, Style::unicode);
    std::string text;
    for (const auto& line : picture.lines) text += line + "\n";
    EXPECT_NE(text.find("╔"), std::string::npos);
    EXPECT_NE(text.find("┌"), std::string::npos);
    EXPECT_NE(text.find("[1] Office Monitor"), std::string::npos);
    EXPECT_NE(text.find("1920×1080 · 0°"), std::string::npos);
    EXPECT_NE(text.find("1080×1920 · 90°"), std::string::npos);
    EXPECT_NE(text.find("main"), std::string::npos);

    L10n::setTransientOverride(Language::chinese);
    text.clear();
    for (const auto& line : LayoutPicture::draw({main}, 80, Style::ascii).lines) text += line + "\n";
    EXPECT_NE(text.find("主屏"), std::string::npos);
    EXPECT_NE(text.find("#===="), std::string::npos);
    EXPECT_NE(text.find("1920x1080, 0 deg"), std::string::npos);
}

TEST_F(LayoutPictureTest, LongNamesAreShortenedAndWideNamesLineUp) {
    auto picture = LayoutPicture::draw({display(3, 0, 0, 1000, 1000, "An Extraordinarily Long Monitor Name")}, 20,
                                       Style::unicode);
    std::string text;
    for (const auto& line : picture.lines) text += line + "\n";
    EXPECT_NE(text.find("[3] An Extraord…"), std::string::npos) << text;

    // Every line of a box with a Chinese name is as wide as its border.
    for (int columns : {12, 20, 40, 80}) {
        auto box = LayoutPicture::draw({display(4, 0, 0, 1920, 1080, "办公室显示器 Office")}, columns, Style::unicode);
        ASSERT_FALSE(box.lines.empty());
        for (const auto& line : box.lines) EXPECT_EQ(width(line), width(box.lines.front())) << line;
    }
}

TEST_F(LayoutPictureTest, OutsideTextCannotBreakTheBoxes) {
    // Controls are shown escaped and tabs as spaces, so the borders still line up.
    auto picture = LayoutPicture::draw({display(1, 0, 0, 1920, 1080, "Bad\x1b[2J\tName\n")}, 60, Style::unicode);
    for (const auto& line : picture.lines) {
        EXPECT_EQ(width(line), width(picture.lines.front())) << line;
        EXPECT_EQ(line.find('\x1b'), std::string::npos);
        EXPECT_EQ(line.find('\t'), std::string::npos);
    }
}

TEST_F(LayoutPictureTest, OddBoundsDrawWithoutFailing) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    auto picture = LayoutPicture::draw({display(1, nan, inf, -5, nan), display(2, 1e300, -1e300, 1e300, 0),
                                        display(3, 0, 0, 0, 0)},
                                       40, Style::ascii);
    EXPECT_EQ(picture.boxes.size(), 3u);
    for (const auto& line : picture.lines) EXPECT_LE(width(line), 40u);
    EXPECT_TRUE(LayoutPicture::draw({}, 80, Style::unicode).lines.empty());
}

}  // namespace
}  // namespace halvane::layout_picture_test
