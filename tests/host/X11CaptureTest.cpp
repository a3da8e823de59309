// Capture from root windows of other depths than the dummy server's 24 bits:
// nested Xephyr servers 16 bits deep (true colour, five and six bits a
// channel) and 8 bits deep (a colour map, which capture refuses with its
// reason rather than writing wrong pixels).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "support/Cli.h"
#include "support/PngDecode.h"
#include "support/XServer.h"

// After the test framework: Xlib's macros (None, Bool) would rename its types.
#include <X11/Xlib.h>

namespace halvane::test::x11_capture {
namespace {

struct Colour {
    int r, g, b;
};

// Fills a rectangle of the root window through the default colour map, so the
// colour is the server's nearest at any depth.
void fill(const XServer& server, int x, int y, unsigned width, unsigned height, Colour c) {
    Display* connection = XOpenDisplay(server.display().c_str());
    ASSERT_NE(connection, nullptr);
    XColor colour{};
    colour.red = static_cast<unsigned short>(c.r * 257);
    colour.green = static_cast<unsigned short>(c.g * 257);
    colour.blue = static_cast<unsigned short>(c.b * 257);
    colour.flags = DoRed | DoGreen | DoBlue;
    ASSERT_NE(XAllocColor(connection, DefaultColormap(connection, DefaultScreen(connection)), &colour), 0);
    Window root = DefaultRootWindow(connection);
    GC gc = XCreateGC(connection, root, 0, nullptr);
    XSetForeground(connection, gc, colour.pixel);
    XFillRectangle(connection, root, gc, x, y, width, height);
    XFreeGC(connection, gc);
    XSync(connection, False);
    XCloseDisplay(connection);
}

struct Capture {
    Run run;
    std::vector<std::filesystem::path> files;
};

Capture captureOnly(const XServer& server, const CliHome& home) {
    std::map<std::string, std::string> env = {{"HALVANE_MACHINE", "x11"}, {"DISPLAY", server.display()}};
    auto list = home.run({"list"}, env);
    std::smatch match;
    EXPECT_TRUE(std::regex_search(list.out, match, std::regex(R"(\[(\d+)\] default)"))) << list.out << list.err;
    auto folder = home.home() / "shots";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    Capture shot{home.run({"capture", match[1], folder.string()}, env), {}};
    for (const auto& entry : std::filesystem::directory_iterator(folder)) shot.files.push_back(entry.path());
    return shot;
}

// A 320 × 200 Xephyr server `depth` bits deep, nested in a dummy server.
class X11Capture : public testing::Test {
protected:
    const XServer* nestedOfDepth(int depth) {
        std::string why;
        host_ = XServer::startDummy(why);
        if (host_) nested_ = XServer::startXephyr(*host_, 320, 200, why, depth);
        EXPECT_TRUE(nested_) << why;
        return nested_.get();
    }

private:
    std::unique_ptr<XServer> host_, nested_;
};

TEST_F(X11Capture, SixteenBitPixelsAreReadThroughTheVisualsMasks) {
    auto* nested = nestedOfDepth(16);
    ASSERT_TRUE(nested);
    // Full and empty channels are exact at any width; grey shows each
    // channel's own shift and scale (5 bits of red and blue, 6 of green).
    const struct Area {
        int x, y;
        unsigned width, height;
        Colour colour;
        int tolerance;
    } areas[] = {
        {0, 0, 320, 200, {0x00, 0x00, 0xFF}, 0},     // blue ground
        {10, 20, 100, 50, {0xFF, 0x00, 0x00}, 0},    // red
        {200, 100, 60, 40, {0x00, 0xFF, 0x00}, 0},   // green
        {0, 190, 320, 10, {0xFF, 0xFF, 0xFF}, 0},    // white
        {150, 20, 40, 40, {0x80, 0x40, 0xC0}, 8},    // a mixture, to the channels' precision
    };
    for (const auto& a : areas) fill(*nested, a.x, a.y, a.width, a.height, a.colour);

    CliHome home;
    auto shot = captureOnly(*nested, home);
    ASSERT_EQ(shot.run.status, 0) << shot.run.out << shot.run.err;
    ASSERT_EQ(shot.files.size(), 1u) << shot.run.out;
    auto png = decodePNGFile(shot.files.front());
    ASSERT_TRUE(png);
    ASSERT_EQ(png->width, 320u);
    ASSERT_EQ(png->height, 200u);
    std::size_t wrong = 0;
    for (std::uint32_t y = 0; y < png->height; ++y)
        for (std::uint32_t x = 0; x < png->width; ++x) {
            const Area* top = nullptr;  // the last area painted over this pixel
            for (const auto& a : areas)
                if (static_cast<int>(x) >= a.x && x < a.x + a.width && static_cast<int>(y) >= a.y &&
                    y < a.y + a.height)
                    top = &a;
            auto* p = png->pixel(x, y);
            bool off = std::abs(p[0] - top->colour.r) > top->tolerance || std::abs(p[1] - top->colour.g) > top->tolerance ||
                       std::abs(p[2] - top->colour.b) > top->tolerance || p[3] != 0xFF;
            if (off && wrong++ == 0)
                ADD_FAILURE() << "first wrong pixel at " << x << "," << y << ": " << int{p[0]} << " " << int{p[1]} << " "
                              << int{p[2]};
        }
    EXPECT_EQ(wrong, 0u);
}

TEST_F(X11Capture, AColourMappedRootIsRefusedWithItsReasonAndNothingIsSaved) {
    auto* nested = nestedOfDepth(8);
    ASSERT_TRUE(nested);
    CliHome home;
    auto shot = captureOnly(*nested, home);
    // The command prints why and ends as every capture does, with status 0.
    EXPECT_EQ(shot.run.status, 0);
    EXPECT_NE(shot.run.out.find("Capture failed: "), std::string::npos) << shot.run.out;
    EXPECT_NE(shot.run.out.find("depth 8, 8 bits per pixel, a colour-mapped visual"), std::string::npos) << shot.run.out;
    EXPECT_TRUE(shot.files.empty());
}

}  // namespace
}  // namespace halvane::test::x11_capture
