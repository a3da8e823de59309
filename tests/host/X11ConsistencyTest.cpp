// What the X11 machine leaves on the server stays sound: many commands at once
// leave every display lit and none overlapping, software dimming is what the
// next process finds, the EDID set on an output is the one exported, and a
// stored place another client spoiled never keeps a display dark.
#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "host/linux/DisplayLayout.h"
#include "host/X11Session.h"
#include "support/Process.h"

namespace halvane::test {
namespace {

using X11Consistency = X11Session;

struct ServerLayout {
    std::vector<host::PlacedDisplay> shown;  // connected outputs with a geometry
    std::int64_t screenWidth = 0, screenHeight = 0;
    std::size_t connected = 0;
};

// The layout as xrandr, an outside observer, reports it.
ServerLayout observed(const XServer& server) {
    ServerLayout layout;
    auto query = server.xrandr({"--query"});
    static const std::regex screen(R"(current (\d+) x (\d+))");
    static const std::regex output(R"(^(\S+) connected (?:primary )?(\d+)x(\d+)\+(\d+)\+(\d+))");
    std::istringstream in(query.out);
    std::uint64_t id = 0;
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (line.starts_with("Screen ") && std::regex_search(line, m, screen)) {
            layout.screenWidth = std::stoll(m[1]);
            layout.screenHeight = std::stoll(m[2]);
        }
        if (line.find(" connected") != std::string::npos) ++layout.connected;
        if (std::regex_search(line, m, output))
            layout.shown.push_back({++id, std::stoll(m[4]), std::stoll(m[5]), std::stoll(m[2]), std::stoll(m[3])});
    }
    return layout;
}

void expectSound(const ServerLayout& layout, const std::string& context, bool allLit = true) {
    if (allLit) {
        EXPECT_EQ(layout.shown.size(), layout.connected) << context;
    }
    std::int64_t right = 0, bottom = 0, left = INT64_MAX, top = INT64_MAX;
    for (const auto& a : layout.shown) {
        left = std::min(left, a.x), top = std::min(top, a.y);
        right = std::max(right, a.x + a.width), bottom = std::max(bottom, a.y + a.height);
        bool touches = layout.shown.size() == 1;
        for (const auto& b : layout.shown) {
            if (a.id == b.id) continue;
            EXPECT_FALSE(host::overlapping(a, b)) << context << ": " << a.x << "," << a.y << " and " << b.x << "," << b.y;
            touches = touches || host::touching(a, b);
        }
        EXPECT_TRUE(touches) << context << ": " << a.x << "," << a.y << " stands apart";
    }
    EXPECT_EQ(left, 0) << context;
    EXPECT_EQ(top, 0) << context;
    EXPECT_EQ(layout.screenWidth, right) << context;
    EXPECT_EQ(layout.screenHeight, bottom) << context;
}

TEST_F(X11Consistency, ManyCommandsAtOnceLeaveEveryDisplayLitAndNoneOverlapping) {
    auto modes = cli({"modes", ids_[1], "--all"});
    static const std::regex number(R"(#(cgs:\d+))");
    std::vector<std::string> numbers;
    for (auto it = std::sregex_iterator(modes.out.begin(), modes.out.end(), number); it != std::sregex_iterator(); ++it)
        numbers.push_back((*it)[1]);
    ASSERT_GE(numbers.size(), 2u) << modes.out;

    const std::vector<std::vector<std::string>> commands = {
        {"arrange", ids_[2], "left"},  {"set-mode", ids_[1], numbers[1]}, {"main", ids_[1]},
        {"arrange", ids_[0], "below"}, {"set-mode", ids_[1], numbers[0]}, {"arrange", ids_[1], "above", ids_[2]},
        {"main", ids_[2]},             {"arrange", ids_[0], "right"},     {"set-mode", ids_[2], numbers[1]},
        {"arrange", "tile"},
    };
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> running;
        std::vector<test::Run> runs(20);
        for (std::size_t i = 0; i < runs.size(); ++i)
            running.emplace_back([&, i] { runs[i] = cli(commands[(i + static_cast<std::size_t>(round)) % commands.size()]); });
        for (auto& t : running) t.join();
        for (const auto& run : runs) EXPECT_TRUE(run.err.empty()) << run.err;
        expectSound(observed(*server_), "round " + std::to_string(round));
        EXPECT_EQ(cli({"on"}).out, "No display is switched off\n");
    }
}

TEST_F(X11Consistency, DisplaysMakeRoomAndNeverOverlap) {
    // Switching off the middle display closes the gap; on puts it back in the row.
    ASSERT_EQ(cli({"off", ids_[1]}).status, 0);
    expectSound(observed(*server_), "off", /*allLit=*/false);
    EXPECT_EQ(geometry("DUMMY2"), "1920x1080+1920+0");
    ASSERT_EQ(cli({"on"}).status, 0);
    EXPECT_EQ(geometry("DUMMY1"), "1920x1080+1920+0");
    EXPECT_EQ(geometry("DUMMY2"), "1920x1080+3840+0");

    ASSERT_EQ(cli({"arrange", ids_[2], "below", ids_[0]}).status, 0);
    expectSound(observed(*server_), "below");
    // Below the main display, where the other one already is.
    ASSERT_EQ(cli({"arrange", ids_[1], "below", ids_[0]}).status, 0);
    expectSound(observed(*server_), "below again");
    ASSERT_EQ(cli({"arrange", ids_[1], "right", ids_[0]}).status, 0);
    expectSound(observed(*server_), "right");
    // A display that shrinks leaves no gap; one that grows pushes its neighbour.
    auto modes = cli({"modes", ids_[0], "--all"});
    auto numberOf = [&](const std::string& size) {
        static const std::regex number(R"(#(cgs:\d+))");
        std::istringstream in(modes.out);
        for (std::string line; std::getline(in, line);)
            if (std::smatch m; line.find(size) != std::string::npos && std::regex_search(line, m, number)) return m[1].str();
        return std::string();
    };
    auto small = numberOf("1280 × 720"), large = numberOf("1920 × 1080");
    ASSERT_FALSE(small.empty() || large.empty()) << modes.out;
    ASSERT_EQ(cli({"arrange", "tile"}).status, 0);
    ASSERT_EQ(cli({"set-mode", ids_[0], small}).status, 0);
    expectSound(observed(*server_), "shrunk");
    ASSERT_EQ(cli({"set-mode", ids_[0], large}).status, 0);
    expectSound(observed(*server_), "grown");
}

TEST_F(X11Consistency, SoftwareDimmingIsWhatTheNextProcessFinds) {
    // DUMMY2 has no EDID and no DDC/CI: its brightness is the CRTC's gamma ramp.
    auto set = cli({"brightness", ids_[2], "40", "--lang", "en"});
    ASSERT_EQ(set.status, 0) << set.out << set.err;
    EXPECT_EQ(cli({"brightness", ids_[2], "--lang", "en"}).out, "DUMMY2  brightness 40%  via Software\n");
    ASSERT_EQ(cli({"warmth", ids_[2], "50"}).status, 0);
    EXPECT_EQ(cli({"brightness", ids_[2], "--lang", "en"}).out, "DUMMY2  brightness 40%  via Software\n");
    EXPECT_EQ(cli({"warmth", ids_[2], "--lang", "en"}).out, "DUMMY2  warmth 50%\n");
    // xrandr sees the dimmed ramp too.
    auto verbose = server_->xrandr({"--verbose"});
    auto at = verbose.out.find("\nDUMMY2 ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(verbose.out.find("Brightness: 0.40", at), std::string::npos) << verbose.out.substr(at, 600);
    // Back to neutral for the next test.
    ASSERT_EQ(cli({"warmth", ids_[2], "0"}).status, 0);
    ASSERT_EQ(cli({"brightness", ids_[2], "100"}).status, 0);
}

TEST_F(X11Consistency, TheEdidSetOnAnOutputIsTheOneExported) {
    HALVANE_SKIP_WITHOUT_TEST_DATA();
    auto bytes = edid("dell-s2721dgf.bin");
    auto exported = cli({"edid", ids_[0], "-"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(exported.out, std::string(bytes.begin(), bytes.end()));
    auto details = cli({"details", ids_[0], "--lang", "en"});
    EXPECT_NE(details.out.find("EDID                " + std::to_string(bytes.size()) + " bytes"), std::string::npos)
        << details.out;
    // The mode's dots per inch come from the physical size the EDID gives.
    auto modes = cli({"modes", ids_[0], "--all"});
    EXPECT_EQ(modes.out.find(" 72 dpi"), std::string::npos) << modes.out;
}

TEST_F(X11Consistency, ASpoiledStoredPlaceNeverKeepsADisplayDark) {
    const std::vector<std::vector<long>> spoiled = {
        {2147483647, 0, 0, 1, 0},    // beyond any screen
        {-40000, -40000, 0, 1, 0},   // far up and left
        {0, 0, 0, 2, 0},             // a rotation the CRTC cannot do
    };
    for (const auto& place : spoiled) {
        ASSERT_EQ(cli({"off", ids_[1]}).status, 0);
        auto values = place;
        values[2] = 0;                            // no mode: the preferred one
        values[4] = std::stol(ids_[0]);           // beside the main display
        ASSERT_TRUE(server_->setIntegers("DUMMY1", "_HALVANE_PLACE", values));
        auto on = cli({"on", "--lang", "en"});
        EXPECT_EQ(on.status, 0) << on.out << on.err;
        EXPECT_FALSE(geometry("DUMMY1").empty()) << place[0];
        expectSound(observed(*server_), "place " + std::to_string(place[0]));
    }
}

}  // namespace
}  // namespace halvane::test
