// Capture on GNOME's compositor running headless (HALVANE_MACHINE=gnome):
// through its screen cast and a PipeWire daemon started on the compositor's
// own bus and runtime folder, a window of known pixels on each virtual
// monitor comes back in the PNG; without a daemon, or without the session
// manager that links the stream, the capture ends with its reason and no file.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/MutterSession.h"
#include "support/KWinPainter.h"
#include "support/PipeWireServer.h"
#include "support/PngDecode.h"

namespace halvane::test {
namespace {

enum class PipeWire { none, daemonOnly, withSessionManager };

// The compositor, and beside it as much of PipeWire as the suite asks for.
template <PipeWire kRunning>
class CaptureSession : public MutterSession {
protected:
    static void SetUpTestSuite() {
        MutterSession::SetUpTestSuite();
        if (server_ && kRunning != PipeWire::none)
            pipewire_ = PipeWireServer::start(server_->environment(), kRunning == PipeWire::withSessionManager, pipewireWhy_);
    }
    static void TearDownTestSuite() {
        pipewire_.reset();
        MutterSession::TearDownTestSuite();
    }
    void SetUp() override {
        MutterSession::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (kRunning != PipeWire::none && !pipewire_) GTEST_SKIP() << "no PipeWire: " << pipewireWhy_;
        shots_ = home_.home() / "shots";
        std::filesystem::create_directories(shots_);
    }

    std::vector<std::filesystem::path> shots() const {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(shots_)) files.push_back(entry.path());
        return files;
    }

    // A capture that fails says why in its one line (status 0, as every
    // capture's end), leaves no file, and says the same under --json.
    void expectFailure(const std::string& reason) {
        auto capture = cli({"capture", ids_[1], shots_.string()});
        EXPECT_EQ(capture.status, 0) << capture.err;
        EXPECT_EQ(capture.out.rfind("Capture failed: ", 0), 0u) << capture.out;
        EXPECT_EQ(capture.lines().size(), 1u) << capture.out;
        EXPECT_NE(capture.out.find(reason), std::string::npos) << capture.out;
        EXPECT_EQ(capture.err, "");
        EXPECT_TRUE(shots().empty());
        auto json = cli({"capture", ids_[1], shots_.string(), "--json"});
        EXPECT_NE(json.out.find(R"("changed":false)"), std::string::npos) << json.out;
        EXPECT_NE(json.out.find(reason), std::string::npos) << json.out;
        EXPECT_TRUE(shots().empty());
    }

    static inline std::unique_ptr<PipeWireServer> pipewire_;
    static inline std::string pipewireWhy_;
    std::filesystem::path shots_;
};

using GnomeCapture = CaptureSession<PipeWire::withSessionManager>;
using GnomeCaptureWithoutPipeWire = CaptureSession<PipeWire::none>;
using GnomeCaptureWithoutSessionManager = CaptureSession<PipeWire::daemonOnly>;

TEST_F(GnomeCapture, EachMonitorComesBackAtItsSizeWithThePaintedPixels) {
    struct Case {
        std::size_t display;
        const char* output;  // the painter's name for it: mutter 43 names no wl_output
        std::uint32_t width, height, background;
        KWinPainter::Mark mark;
    };
    // A mark near the top left of one monitor and in the bottom right corner
    // of the other, so a frame turned or shifted shows.
    const Case cases[] = {
        {0, "1920x1080", 1920, 1080, 0x336699, {10, 20, 100, 50, 0xCC2211}},
        {1, "1280x720", 1280, 720, 0x225511, {1200, 690, 80, 30, 0xEEDD00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        std::string why;
        auto painter = KWinPainter::paint(server_->environment(), c.output, c.background, c.mark, why);
        ASSERT_TRUE(painter) << why;
        auto capture = cli({"capture", ids_[c.display], shots_.string()});
        ASSERT_EQ(capture.status, 0) << capture.out << capture.err;
        ASSERT_EQ(capture.out.rfind("Saved: ", 0), 0u) << capture.out;
        auto files = shots();
        ASSERT_EQ(files.size(), 1u);
        auto png = decodePNGFile(files.front());
        ASSERT_TRUE(png);
        EXPECT_EQ(png->width, c.width);
        EXPECT_EQ(png->height, c.height);
        std::size_t wrong = 0;
        for (std::uint32_t y = 0; y < png->height; ++y)
            for (std::uint32_t x = 0; x < png->width; ++x) {
                const auto* p = png->pixel(x, y);
                auto inside = static_cast<std::int32_t>(x) >= c.mark.x && static_cast<std::int32_t>(x) < c.mark.x + c.mark.width &&
                              static_cast<std::int32_t>(y) >= c.mark.y && static_cast<std::int32_t>(y) < c.mark.y + c.mark.height;
                auto rgb = inside ? c.mark.rgb : c.background;
                wrong += p[0] != (rgb >> 16 & 0xFF) || p[1] != (rgb >> 8 & 0xFF) || p[2] != (rgb & 0xFF) || p[3] != 0xFF;
            }
        EXPECT_EQ(wrong, 0u);
        std::filesystem::remove(files.front());
    }
}

TEST_F(GnomeCapture, OnlyACaptureLoadsPipeWireAndCompatSaysItAnswers) {
    // The dynamic loader names every library it opens.
    auto env = server_->environment();
    env["HALVANE_MACHINE"] = "gnome";
    env["LD_DEBUG"] = "files";
    auto list = home_.run({"list"}, env);
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.err.find("libhalvanehost-gnome.so"), std::string::npos);
    EXPECT_EQ(list.err.find("libpipewire"), std::string::npos);
    auto capture = home_.run({"capture", ids_[1], shots_.string()}, env);
    EXPECT_NE(capture.err.find("libpipewire"), std::string::npos);

    auto compat = cli({"compat"});
    EXPECT_NE(compat.out.find("✅  Screen cast"), std::string::npos) << compat.out;
    EXPECT_NE(compat.out.find("✅  PipeWire"), std::string::npos) << compat.out;
}

TEST_F(GnomeCaptureWithoutPipeWire, CaptureSaysNoDaemonAnswersAndCompatSaysSo) {
    expectFailure("no PipeWire daemon answers");
    auto compat = cli({"compat"});
    EXPECT_NE(compat.out.find("✅  Screen cast"), std::string::npos) << compat.out;
    EXPECT_NE(compat.out.find("❌  PipeWire"), std::string::npos) << compat.out;
}

TEST_F(GnomeCaptureWithoutSessionManager, AStreamNobodyLinksEndsWithItsReasonWithinTheBound) {
    expectFailure("gave no frame within 5 s");
}

}  // namespace
}  // namespace halvane::test
