// arrange and capture, through the real binary.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <regex>

#include "support/Cli.h"
#include "support/PngDecode.h"
#include "support/Process.h"

namespace halvane::test::arrangement_e2e {
namespace {

using nlohmann::json;

// Reads the rig document afresh, so it sees what the last run of the binary wrote. It returns null
// when no display has the id, which compares unequal to any bounds object and makes the
// expectation fail visibly.
json boundsOf(const CliHome& home, std::uint32_t id) {
    auto rig = home.rig();
    for (const auto& d : rig["displays"])
        if (d["id"] == id) return d["bounds"];
    return nullptr;
}

// Bounds in the rig's layout: the origin's x and y, then width and height.
json bounds(double x, double y, double w, double h) { return {{"x", x}, {"y", y}, {"width", w}, {"height", h}}; }

TEST(ArrangeE2E, PlacesAgainstTheMainDisplayOrAnAnchor) {
    CliHome home(defaultRig());
    auto run = home.run({"arrange", "Kestrel", "right", "--lang", "en"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Kestrel QHD 27 placed to the right of Built-in Panel\n");
    // Beside the 1512 × 982 panel, centred: y = 491 - 720.
    EXPECT_EQ(boundsOf(home, 3), bounds(1512, -229, 2560, 1440));

    // Here the anchor is given as an id. Kestrel's centre is at x = 1512 + 2560 / 2 = 2792, so the
    // 1920-wide display starts at 2792 − 960 = 1832. Its bottom meets Kestrel's top, so y = −229 −
    // 1080 = −1309.
    run = home.run({"arrange", "2", "above", "3", "--lang", "en"});
    EXPECT_EQ(run.out, "Orrin Studio 27 4K placed to the above of Kestrel QHD 27\n");
    EXPECT_EQ(boundsOf(home, 2), bounds(1832, -1309, 1920, 1080));

    // The language flag may come before the subcommand. With no anchor, the display goes against
    // the main display again with the same vertical centring, so only x changes, to −2560.
    run = home.run({"--lang", "zh", "arrange", "3", "left"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Kestrel QHD 27 已放到 Built-in Panel 的左边\n");
    EXPECT_EQ(boundsOf(home, 3), bounds(-2560, -229, 2560, 1440));
    EXPECT_EQ(home.trace().back(), "config #1 complete option=2 -> 0");
}

TEST(ArrangeE2E, TilesEveryOnlineDisplay) {
    CliHome home(defaultRig());
    auto run = home.run({"arrange", "tile", "--lang", "en"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Tiled horizontally\n");
    // Tiling lines the displays up top-aligned at y = 0, each x being the previous x plus the
    // previous width: 0 + 1512 = 1512, then 1512 + 2560 = 4072.
    EXPECT_EQ(boundsOf(home, 1), bounds(0, 0, 1512, 982));
    EXPECT_EQ(boundsOf(home, 3), bounds(1512, 0, 2560, 1440));
    EXPECT_EQ(boundsOf(home, 2), bounds(4072, 0, 1920, 1080));
    EXPECT_EQ(home.run({"arrange", "tile", "--lang", "zh"}).out, "已水平排列\n");

    // A lone main display that sits off the origin is moved back to (0, 0) with its size
    // unchanged.
    CliHome single(json{{"displays", {{{"id", 4}, {"main", true}, {"bounds", bounds(-300, 80, 1470, 956)}}}}});
    run = single.run({"arrange", "tile", "--lang", "en"});
    EXPECT_EQ(run.out, "Tiled horizontally\n");
    EXPECT_EQ(boundsOf(single, 4), bounds(0, 0, 1470, 956));
}

TEST(ArrangeE2E, UsageEdgesAndFailures) {
    CliHome home(defaultRig());
    const std::string usage =
        "Usage: halvanectl arrange <disp> left|right|above|below [anchor]   or   halvanectl arrange tile\n";
    for (const auto& args : {std::vector<std::string>{"arrange"}, std::vector<std::string>{"arrange", "2"}}) {
        // Appends the language flag to a copy of each argument list. The bare subcommand and a
        // missing edge both exit 1 with the same usage line.
        auto run = home.run([&] { auto a = args; a.insert(a.end(), {"--lang", "en"}); return a; }());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, usage);
    }
    EXPECT_EQ(home.run({"arrange", "--lang", "zh"}).out,
              "用法: halvanectl arrange <屏> left|right|above|below [参照屏]   或   halvanectl arrange tile\n");
    // Edge names are matched exactly: a synonym or any change of case is rejected.
    for (const char* edge : {"up", "Left", "LEFT"}) {
        auto run = home.run({"arrange", "2", edge, "--lang", "en"});
        EXPECT_EQ(run.status, 1) << edge;
        EXPECT_EQ(run.out, "Edge must be left|right|above|below\n");
    }
    EXPECT_EQ(home.run({"arrange", "2", "up", "--lang", "zh"}).out, "方向只能是 left|right|above|below\n");

    auto run = home.run({"arrange", "9", "left", "--lang", "en"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.lines()[0], "No such display: 9");

    // The main display without an anchor is placed against itself: nothing begins.
    run = home.run({"arrange", "1", "left", "--lang", "en"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Failed\n");
    // The empty trace shows no configuration was begun at all, though the command still exits 0.
    EXPECT_TRUE(home.trace().empty());
    EXPECT_EQ(home.run({"arrange", "1", "left", "--lang", "zh"}).out, "排列失败\n");

    // A refused origin moves nothing.
    auto rig = defaultRig();
    // The second display in the rig, which the trace below shows is id 2, refuses origin changes.
    rig["displays"][1]["refusedChanges"] = {"origin"};
    CliHome refused(rig);
    run = refused.run({"arrange", "tile", "--lang", "en"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Failed\n");
    // One refusal cancels the whole configuration. Neither display 2 nor display 3 leaves its
    // place, and the command still exits 0.
    EXPECT_EQ(boundsOf(refused, 2), bounds(1512, -400, 1920, 1080));
    EXPECT_EQ(boundsOf(refused, 3), bounds(-2560, 0, 2560, 1440));
    EXPECT_EQ(refused.trace(), (std::vector<std::string>{"config #1 origin display=2 refused", "config #1 cancel"}));
}

// One main display whose mode is 320 × 200 in w and h but 640 × 400 in pw and ph. Its name
// contains a slash, so the tests can check how the saved file name handles it.
json smallRig() {
    return {{"displays",
             {{{"id", 5},
               {"main", true},
               {"bounds", bounds(0, 0, 320, 200)},
               {"screen", {{"name", "Office 27/5K"}}},
               {"modes", {{{"n", 1}, {"w", 320}, {"h", 200}, {"pw", 640}, {"ph", 400}, {"hz", 60}, {"flags", 7}}}},
               {"currentMode", 1}}}}};
}

// "Saved: <folder>/Halvane <name> <date and time>[ <n>].png": the file's path.
std::filesystem::path savedFile(const Run& run, const std::filesystem::path& folder, const std::string& name) {
    // Builds a pattern for the whole output, trailing newline included. Folder and name are
    // escaped so their dots, slashes and brackets match literally, and they are followed by a
    // digit date, a dot-separated time and an optional numeric suffix. On a mismatch it records a
    // failure and returns an empty path, so the checks that use the file fail too.
    std::smatch match;
    std::regex pattern("Saved: (" + std::regex_replace(folder.string() + "/Halvane " + name, std::regex(R"([.^$|()\[\]{}*+?\\/])"), R"(\$&)") +
                       R"( \d{4}-\d\d-\d\d at \d\d\.\d\d\.\d\d( \d+)?\.png)\n)");
    if (!std::regex_match(run.out, match, pattern)) {
        ADD_FAILURE() << "unexpected output: " << run.out;
        return {};
    }
    return match[1].str();
}

TEST(CaptureE2E, SavesAPNGAtTheModesPixelSize) {
    CliHome home(smallRig());
    std::filesystem::create_directories(home.home() / "shots");
    auto run = home.run({"capture", "Office", (home.home() / "shots").string(), "--lang", "en"});
    EXPECT_EQ(run.status, 0);
    // The slash in the display's name comes out as a hyphen in the file name, while the log keeps
    // the name as it is.
    auto file = savedFile(run, home.home() / "shots", "Office 27-5K");
    auto png = decodePNGFile(file);
    ASSERT_TRUE(png) << file;
    // The PNG has the mode's pixel size, 640 × 400, not its 320 × 200.
    EXPECT_EQ(png->width, 640u);
    EXPECT_EQ(png->height, 400u);
    EXPECT_EQ(home.trace(), std::vector<std::string>{"capture display=5 size=640x400"});
    EXPECT_NE(home.readFile("Library/Logs/Halvane/halvane.log").find("captured Office 27/5K → Halvane Office 27-5K "),
              std::string::npos);

    // "~/…" is under the home folder; without a folder, the Desktop.
    std::filesystem::create_directories(home.home() / "Desktop");
    // The tilde form lands in the same shots folder under home().
    run = home.run({"capture", "5", "~/shots", "--lang", "en"});
    EXPECT_TRUE(std::filesystem::exists(savedFile(run, home.home() / "shots", "Office 27-5K")));
    // With no folder argument the file goes to Desktop under the home folder, and the Chinese
    // message carries the same path.
    run = home.run({"capture", "5", "--lang", "zh"});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.out.starts_with("已保存：" + (home.home() / "Desktop/Halvane Office 27-5K ").string())) << run.out;
}

TEST(CaptureE2E, DefaultRigDisplayAtFullResolution) {
    CliHome home(defaultRig());
    auto run = home.run({"capture", "Kestrel", home.home().string(), "--lang", "en"});
    EXPECT_EQ(run.status, 0);
    auto png = decodePNGFile(savedFile(run, home.home(), "Kestrel QHD 27"));
    ASSERT_TRUE(png);
    EXPECT_EQ(png->width, 2560u);
    EXPECT_EQ(png->height, 1440u);
}

TEST(CaptureE2E, ANewFileEveryTimeAndAFullPath) {
    CliHome home(smallRig());
    std::filesystem::create_directories(home.home() / "shots");
    // Links planted at every name the next seconds could give are neither
    // followed nor replaced: the capture takes the next free name.
    auto target = home.home() / "precious.txt";
    std::ofstream(target) << "keep";
    // Covers every second from one before now to thirty after, 32 names in all. The names are in
    // UTC because the run below sets TZ=UTC, so whichever second the capture stamps, its plain
    // name is already taken.
    auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    for (std::time_t t = now - 1; t <= now + 30; ++t) {
        std::tm utc{};
        gmtime_r(&t, &utc);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d at %H.%M.%S", &utc);
        std::filesystem::create_symlink(target, home.home() / "shots" / (std::string("Halvane Office 27-5K ") + stamp + ".png"));
    }
    // A folder given relative to the working folder is printed in full.
    auto run = runProgram({"sh", "-c", "cd \"$0\" && HOME=\"$0\" TZ=UTC HALVANE_RIG=\"$0/rig.json\" \"$1\" capture 5 shots --lang en",
                           home.home().string(), HALVANECTL});
    // The shell gets the home folder as $0 and the binary as $1, so the working folder is the home
    // and "shots" is relative to it.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with("Saved: " + (home.home() / "shots/Halvane Office 27-5K ").string())) << run.out;
    // With every plain name taken, the capture moves to the numbered form, and the first free one
    // ends in " 2".
    EXPECT_TRUE(run.out.ends_with(" 2.png\n")) << run.out;
    // Drops the seven characters of "Saved: " and the final newline.
    auto file = std::filesystem::path(run.out.substr(7, run.out.size() - 8));
    // symlink_status does not follow links, so this holds only if the written file is a new
    // regular file and not one of the planted links.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
    EXPECT_TRUE(decodePNGFile(file));
    EXPECT_EQ(home.readFile("precious.txt"), "keep");
}

TEST(CaptureE2E, FailuresAndPermission) {
    CliHome home(smallRig());
    auto run = home.run({"capture", "5", "/nonexistent/folder", "--lang", "en"});
    // A folder that does not exist is a save failure reported with status 0, and the message
    // includes the system's error text.
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.out.starts_with("Could not save: /nonexistent/folder/Halvane Office 27-5K ")) << run.out;
    EXPECT_NE(run.out.find("No such file or directory"), std::string::npos);

    run = home.run({"capture", "Kestrel", "--lang", "en"});
    // Kestrel is not in the small rig, so the lookup fails with status 1.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.lines()[0], "No such display: Kestrel");

    auto rig = smallRig();
    // The rig makes the capture itself fail; its message is passed through after "Capture failed:"
    // with status 0.
    rig["displays"][0]["captureError"] = "The stream stopped.";
    home.writeRig(rig);
    run = home.run({"capture", "5", home.home().string(), "--lang", "en"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Capture failed: The stream stopped.\n");

    rig = smallRig();
    rig["permissions"] = {{"screenCapture", false}};
    CliHome denied(rig);
    run = denied.run({"capture", "5", "--lang", "en"});
    // Without the permission the command exits 1 after requesting access and then opening a
    // settings URL, in that order.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Screen Recording permission required: System Settings → Privacy & Security → Screen Recording.\n");
    EXPECT_EQ(denied.trace(),
              (std::vector<std::string>{"CGRequestScreenCaptureAccess",
                                        "open URL x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"}));
    run = denied.run({"capture", "5", "--lang", "zh"});
    EXPECT_EQ(run.out, "需要「屏幕录制」权限：系统设置 → 隐私与安全性 → 屏幕录制，勾选调用它的程序。\n");
}

}  // namespace
}  // namespace halvane::test::arrangement_e2e
