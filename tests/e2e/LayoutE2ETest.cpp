// The layout command through the real binary: pictures of desks on the rig
// compared with the ones kept in tests/e2e/layout (each looked at once by
// eye; HALVANE_WRITE_PICTURES=1 writes what the binary draws there instead of
// comparing, for a picture that is meant to change), the width kept, Chinese
// names lined up, and the geometry for scripts.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <sstream>

#include "support/Cli.h"

namespace halvane::test::layout_e2e {
namespace {

using nlohmann::json;

// Pictures are named after the desk plus ".txt", with two extra views of the default desk,
// "default-zh.txt" and "default-ascii.txt".
const std::filesystem::path kPictures = HALVANE_SOURCE_DIR "/tests/e2e/layout";

// Vendor 4000 + id, and model and serial equal to id, give each display of a rig built here an
// identity of its own as long as the ids differ.
json screen(int id, double x, double y, double w, double h, const std::string& name) {
    return {{"id", id}, {"vendor", 4000 + id}, {"model", id}, {"serial", id},
            {"bounds", {{"x", x}, {"y", y}, {"width", w}, {"height", h}}}, {"screen", {{"name", name}}}};
}

// A rig with displays alone and no "monitors" member, unlike the default rig.
json rigOf(json displays) { return {{"displays", std::move(displays)}}; }

struct Desk {
    std::string name;
    json rig;
    // An empty command means none; a non-empty one must exit with status 0, which `layout` checks.
    std::vector<std::string> before;  // a command run first
};

// Order matters to the tests below: front() is the default desk and index 3 the mirrored one.
std::vector<Desk> desks() {
    auto rotated = defaultRig();
    // Display 2 turned to portrait: 1080 by 1920, starting at y = -600 so that it reaches above
    // the displays beside it.
    rotated["displays"][1]["rotation"] = 90;
    rotated["displays"][1]["bounds"] = {{"x", 1512}, {"y", -600}, {"width", 1080}, {"height", 1920}};

    auto mirrored = defaultRig();
    // Display 4 mirrors display 1 and takes its bounds, so the two cover exactly the same area.
    mirrored["displays"][3]["mirrorOf"] = 1;
    mirrored["displays"][3]["bounds"] = mirrored["displays"][0]["bounds"];

    auto negative = json::array();
    negative.push_back(screen(1, 0, 0, 1920, 1080, "Centre"));
    // Displays above and left of the origin: Upper Left spans x -1920 to 0 and y -1080 to 0, and
    // Left spans x -1280 to 0 and y 0 to 1024.
    negative.push_back(screen(2, -1920, -1080, 1920, 1080, "Upper Left"));
    negative.push_back(screen(3, -1280, 0, 1280, 1024, "Left"));
    negative[0]["main"] = true;

    auto sixteen = json::array();
    // A four-by-four wall: i = 5 lands at column 1 and row 1, x = 1920 and y = 1080, and that
    // display is made main.
    for (int i = 0; i < 16; ++i)
        sixteen.push_back(screen(i + 1, (i % 4) * 1920.0, (i / 4) * 1080.0, 1920, 1080, "Wall " + std::to_string(i + 1)));
    sixteen[5]["main"] = true;

    auto tiny = json::array();
    tiny.push_back(screen(1, 0, 0, 7680, 4320, "Eight K Monitor"));
    // y = 3552 puts the small panel's bottom edge level with the 8K one's: 3552 + 768 = 4320.
    tiny.push_back(screen(2, 7680, 3552, 1024, 768, "Small Panel"));
    tiny[0]["main"] = true;

    return {
        {"default", defaultRig(), {}},
        {"rotated", rotated, {}},
        {"negative-origin", rigOf(negative), {}},
        {"mirrored", mirrored, {}},
        {"sixteen", rigOf(sixteen), {}},
        {"tiny-beside-huge", rigOf(tiny), {}},
        {"off", defaultRig(), {"off", "3"}},
    };
}

std::string readText(const std::filesystem::path& path) {
    // Binary mode keeps the bytes as written, so a kept picture is compared byte for byte with
    // standard output.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Display columns by the C library's own measure, not the program's.
std::size_t columnsOf(const std::string& line) {
    // mbstowcs and wcswidth decode by the LC_CTYPE locale, which is set once for the whole
    // process.
    static const bool ready = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
    EXPECT_TRUE(ready);
    // UTF-8 never decodes to more wide characters than it has bytes, so this size holds any line
    // plus a terminator.
    std::wstring wide(line.size() + 1, L'\0');
    auto count = std::mbstowcs(wide.data(), line.c_str(), wide.size());
    EXPECT_NE(count, static_cast<std::size_t>(-1)) << line;
    wide.resize(count);
    // wcswidth counts a CJK character as two columns and gives -1 for a non-printable one.
    int width = ::wcswidth(wide.c_str(), wide.size());
    EXPECT_GE(width, 0) << line;
    return static_cast<std::size_t>(width);
}

Run layout(const Desk& desk, const std::vector<std::string>& args, const std::string& columns) {
    // Each call gets a fresh home, so whatever `before` changes stays within this run.
    CliHome home(desk.rig);
    if (!desk.before.empty()) {
        EXPECT_EQ(home.run(desk.before).status, 0);
    }
    return home.run(args, {{"COLUMNS", columns}});
}

TEST(LayoutE2E, DesksDrawAsTheKeptPictures) {
    // When set, the test rewrites each picture and compares nothing, so it passes whatever the
    // binary draws.
    bool write = std::getenv("HALVANE_WRITE_PICTURES") != nullptr;
    struct Case {
        std::string file;
        std::vector<std::string> args;
        std::string columns;
    };
    std::vector<std::pair<Desk, Case>> cases;
    // Each desk is drawn in English at 80 columns.
    for (const auto& desk : desks()) cases.push_back({desk, {desk.name + ".txt", {"layout", "--lang", "en"}, "80"}});
    auto defaults = desks().front();
    cases.push_back({defaults, {"default-zh.txt", {"layout", "--lang", "zh"}, "120"}});
    cases.push_back({defaults, {"default-ascii.txt", {"layout", "--ascii", "--lang", "en"}, "60"}});
    for (const auto& [desk, c] : cases) {
        SCOPED_TRACE(c.file);
        auto run = layout(desk, c.args, c.columns);
        EXPECT_EQ(run.status, 0) << run.err;
        if (write) std::ofstream(kPictures / c.file, std::ios::binary) << run.out;
        else EXPECT_EQ(run.out, readText(kPictures / c.file)) << run.out;
    }
}

TEST(LayoutE2E, NoLineIsWiderThanTheTerminal) {
    // Seven desks at three widths in two languages make 42 runs.
    for (const auto& desk : desks())
        for (const auto* columns : {"40", "80", "200"})
            for (const auto* language : {"en", "zh"}) {
                SCOPED_TRACE(desk.name + " at " + columns + " columns in " + language);
                auto run = layout(desk, {"layout", "--lang", language}, columns);
                EXPECT_EQ(run.status, 0);
                ASSERT_FALSE(run.lines().empty());
                for (const auto& line : run.lines()) EXPECT_LE(columnsOf(line), std::stoul(columns)) << line;
            }
}

TEST(LayoutE2E, TheWidthComesFromColumnsElseEighty) {
    auto desk = desks().front();
    auto widest = [](const test::Run& run) {
        std::size_t most = 0;
        for (const auto& line : run.lines()) most = std::max(most, columnsOf(line));
        return most;
    };
    // At 120 columns the widest line fills all 120, so the picture stretches to the width it is
    // given.
    EXPECT_EQ(widest(layout(desk, {"layout"}, "120")), 120u);
    // Not a terminal, and no usable COLUMNS: 80.
    for (const auto* unusable : {"", "0", "-5", "wide", "80x"}) EXPECT_EQ(widest(layout(desk, {"layout"}, unusable)), 80u) << unusable;
    // A width too large for any integer must still give a picture no wider than 1000 columns.
    EXPECT_LE(widest(layout(desk, {"layout"}, "99999999999999999999")), 1000u);
}

TEST(LayoutE2E, AsciiWhenTheLocaleIsNotUTF8) {
    auto desk = desks().front();
    CliHome home(desk.rig);
    // A plain C locale; LC_ALL=POSIX over a UTF-8 LANG; and a non-UTF-8 LC_CTYPE over a UTF-8
    // LANG: each must keep every byte below 0x80.
    for (const auto& env : std::vector<std::map<std::string, std::string>>{
             {{"LANG", "C"}}, {{"LANG", "en_US.UTF-8"}, {"LC_ALL", "POSIX"}}, {{"LANG", "C.UTF-8"}, {"LC_CTYPE", "en_US.ISO-8859-1"}}}) {
        auto run = home.run({"layout", "--lang", "en"}, env);
        EXPECT_EQ(run.status, 0);
        for (unsigned char c : run.out) EXPECT_LT(c, 0x80) << run.out;
    }
    // A UTF-8 LC_ALL, here spelled "utf8", gets box-drawing characters.
    auto run = home.run({"layout", "--lang", "en"}, {{"LC_ALL", "zh_CN.utf8"}});
    EXPECT_NE(run.out.find("┌"), std::string::npos);
}

TEST(LayoutE2E, ChineseNamesLineUpWithTheirBorders) {
    // Six CJK characters fill twelve columns but eighteen bytes, so padding by bytes or by code
    // points would break the borders.
    auto rig = rigOf(json::array({screen(1, 0, 0, 1920, 1080, "会议室投影仪 Meeting Room"),
                                  screen(2, 1920, 0, 1920, 1080, "显示器")}));
    for (const auto* columns : {"40", "80", "200"}) {
        SCOPED_TRACE(columns);
        auto run = layout({"cjk", rig, {}}, {"layout", "--lang", "zh"}, columns);
        EXPECT_EQ(run.status, 0);
        auto lines = run.lines();
        ASSERT_GE(lines.size(), 3u);
        // Two boxes side by side at the same height: every row of the picture
        // is exactly as wide as the top border, whatever the names hold.
        for (const auto& line : lines) EXPECT_EQ(columnsOf(line), columnsOf(lines.front())) << line;
        EXPECT_NE(run.out.find("[1] 会议室"), std::string::npos) << run.out;
    }
}

TEST(LayoutE2E, TheGeometryForScripts) {
    // The mirrored desk, whose display 4 mirrors display 1.
    auto desk = desks()[3];  // mirrored
    CliHome home(desk.rig);
    auto list = json::parse(home.run({"list", "--json"}).out);
    auto run = home.run({"layout", "--json"}, {{"COLUMNS", "100"}});
    ASSERT_EQ(run.status, 0);
    auto doc = json::parse(run.out);
    EXPECT_EQ(doc["columns"], 100);
    EXPECT_LE(doc["width"].get<int>(), 100);
    ASSERT_EQ(doc["displays"].size(), list["displays"].size());
    // The layout document lists the displays in list's order, each with only a "cell" added.
    for (std::size_t i = 0; i < list["displays"].size(); ++i) {
        auto shown = doc["displays"][i];
        ASSERT_TRUE(shown.contains("cell"));
        shown.erase("cell");
        EXPECT_EQ(shown, list["displays"][i]);  // the same geometry as list
    }
    // The mirror shares its source's box; the others have boxes of their own.
    const auto& displays = doc["displays"];
    // Index 3 is the mirror of index 0.
    EXPECT_EQ(displays[3]["cell"], displays[0]["cell"]);
    EXPECT_NE(displays[1]["cell"], displays[0]["cell"]);
    // Nothing was switched off on this desk.
    EXPECT_EQ(doc["off"], json::array());
}

}  // namespace
}  // namespace halvane::test::layout_e2e
