// The capture engine: permission, what is captured at which size, the PNG it
// writes and where, and every failure's description.
#include <gtest/gtest.h>

#include <fstream>

#include "core/capture/CaptureEngine.h"
#include "core/displays/DisplayRegistry.h"
#include "core/services/L10n.h"
#include "support/PngDecode.h"
#include "support/TestRig.h"

namespace halvane::capture_test {
namespace {

using sim::Json;

Json captureRig() {
    return {{"displays",
             {{{"id", 5},
               {"main", true},
               {"bounds", {{"x", 0}, {"y", 0}, {"width", 400}, {"height", 300}}},
               {"screen", {{"name", "Office 27/5K"}}},
               {"modes", {{{"n", 1}, {"w", 400}, {"h", 300}, {"pw", 800}, {"ph", 600}, {"hz", 60}, {"flags", 7}}}},
               {"currentMode", 1}},
              {{"id", 6}, {"bounds", {{"x", 400}, {"y", 0}, {"width", 320}, {"height", 200}}}}}}};
}

DisplayInfo displayWithID(DisplayID id) {
    for (auto& d : DisplayRegistry::shared().onlineDisplays())
        if (d.id == id) return d;
    ADD_FAILURE() << "no display " << id;
    return {};
}

TEST(CaptureFileNameTest, SlashesAndColonsBecomeDashes) {
    using namespace std::chrono;
    auto time = sys_days(year(2025) / 3 / 5) + hours(14) + minutes(7) + seconds(9) + milliseconds(870);
    EXPECT_EQ(CaptureEngine::fileName("Office 27", time), "Halvane Office 27 2025-03-05 at 14.07.09.png");
    EXPECT_EQ(CaptureEngine::fileName("Office 27/5K", time), "Halvane Office 27-5K 2025-03-05 at 14.07.09.png");
    EXPECT_EQ(CaptureEngine::fileName("a:b//c", time), "Halvane a-b--c 2025-03-05 at 14.07.09.png");
}

TEST(CaptureTest, CapturesAtTheModesPixelSize) {
    test::TestMachine machine(captureRig().dump());
    auto result = CaptureEngine::capture(displayWithID(5));
    ASSERT_TRUE(std::holds_alternative<os::Image>(result)) << std::get<CaptureError>(result).errorDescription();
    const auto& image = std::get<os::Image>(result);
    EXPECT_EQ(image.width, 800u);
    EXPECT_EQ(image.height, 600u);
    EXPECT_EQ(machine.traceLines(), std::vector<std::string>{"capture display=5 size=800x600"});

    // The PNG decodes to the same picture: colour bars, and the name drawn in
    // white on a black panel across the middle.
    auto png = CaptureEngine::pngData(image);
    ASSERT_TRUE(png);
    auto decoded = test::decodePNG(*png);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 800u);
    EXPECT_EQ(decoded->height, 600u);
    EXPECT_EQ(decoded->rgba, image.rgba);
    int white = 0, black = 0;
    for (std::uint32_t y = 200; y < 400; ++y)
        for (std::uint32_t x = 0; x < 800; ++x) {
            auto* p = decoded->pixel(x, y);
            if (p[0] == 255 && p[1] == 255 && p[2] == 255) ++white;
            if (p[0] == 0 && p[1] == 0 && p[2] == 0) ++black;
        }
    EXPECT_GT(white, 1000);
    EXPECT_GT(black, 1000);
    EXPECT_EQ(decoded->pixel(10, 10)[0], 192);  // the first bar

    // Without a current mode, the size the shareable content reports (points).
    result = CaptureEngine::capture(displayWithID(6));
    ASSERT_TRUE(std::holds_alternative<os::Image>(result));
    EXPECT_EQ(std::get<os::Image>(result).width, 320u);
    EXPECT_EQ(machine.traceLines().back(), "capture display=6 size=320x200");
}

TEST(CaptureTest, WithoutPermissionNothingIsCaptured) {
    auto rig = captureRig();
    rig["permissions"] = {{"screenCapture", false}};
    test::TestMachine machine(rig.dump());
    EXPECT_FALSE(CaptureEngine::hasPermission());
    auto result = CaptureEngine::capture(displayWithID(5));
    ASSERT_TRUE(std::holds_alternative<CaptureError>(result));
    EXPECT_EQ(std::get<CaptureError>(result), CaptureError::noPermission());
    EXPECT_EQ(machine.traceLines(),
              (std::vector<std::string>{"CGRequestScreenCaptureAccess",
                                        "open URL x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"}));

    // A request that the system grants opens nothing; the capture still fails this time.
    machine.rig().rig().update([](Json& doc) { doc["permissions"]["requestGrants"] = true; });
    EXPECT_TRUE(std::holds_alternative<CaptureError>(CaptureEngine::capture(displayWithID(5))));
    EXPECT_EQ(machine.traceLines().size(), 3u);
    EXPECT_EQ(machine.traceLines().back(), "CGRequestScreenCaptureAccess");
    EXPECT_TRUE(CaptureEngine::hasPermission());
}

TEST(CaptureTest, PlatformFailuresAndUnavailableDisplays) {
    test::TestMachine machine(captureRig().dump());
    auto display = displayWithID(5);
    auto errorOf = [&] {
        auto result = CaptureEngine::capture(display);
        return std::holds_alternative<CaptureError>(result) ? std::get<CaptureError>(result) : CaptureError{};
    };
    machine.rig().rig().update([](Json& doc) { doc["displays"][0]["shareable"] = false; });
    EXPECT_EQ(errorOf(), CaptureError::displayUnavailable());
    machine.rig().rig().update([](Json& doc) {
        doc["displays"][0].erase("shareable");
        doc["displays"][0]["asleep"] = true;
    });
    EXPECT_EQ(errorOf(), CaptureError::displayUnavailable());
    machine.rig().rig().update([](Json& doc) {
        doc["displays"][0].erase("asleep");
        doc["displays"][0]["captureError"] = "The stream stopped.";
    });
    EXPECT_EQ(errorOf(), CaptureError::captureFailed("The stream stopped."));
    machine.rig().rig().update([](Json& doc) { doc["system"]["shareableContentError"] = "No content."; });
    EXPECT_EQ(errorOf(), CaptureError::captureFailed("No content."));
    // Only the screenshot requests reach the capture itself.
    EXPECT_EQ(machine.traceLines(), std::vector<std::string>{"capture display=5 size=800x600"});
}

TEST(CaptureTest, ErrorDescriptionsInBothLanguages) {
    test::TestMachine machine;
    L10n::setTransientOverride(Language::english);
    EXPECT_EQ(CaptureError::captureFailed("x").errorDescription(), "Capture failed: x");
    EXPECT_EQ(CaptureError::writeFailed("PNG encoding").errorDescription(), "Could not save: PNG encoding");
    EXPECT_EQ(CaptureError::noPermission().errorDescription(),
              "Screen Recording permission is required. System Settings has been opened — tick Halvane, then try again.");
    EXPECT_EQ(CaptureError::displayUnavailable().errorDescription(), "This display cannot be captured right now.");
    L10n::setTransientOverride(Language::chinese);
    EXPECT_EQ(CaptureError::captureFailed("x").errorDescription(), "截图失败：x");
    EXPECT_EQ(CaptureError::writeFailed("y").errorDescription(), "保存失败：y");
    EXPECT_EQ(CaptureError::noPermission().errorDescription(), "需要「屏幕录制」权限。已打开系统设置，勾选 Halvane 后重试。");
    EXPECT_EQ(CaptureError::displayUnavailable().errorDescription(), "这块屏当前无法截取。");
    L10n::setTransientOverride(std::nullopt);
}

TEST(CaptureSaveTest, WritesThePNGWhereAsked) {
    test::TestMachine machine(captureRig().dump());
    auto display = displayWithID(5);
    auto image = std::get<os::Image>(CaptureEngine::capture(display));
    auto name = CaptureEngine::fileName("Office 27/5K", os::machine().clock().now());

    // Into a given folder; a second save within the same second takes the next free name.
    auto folder = machine.folder() / "shots";
    std::filesystem::create_directories(folder);
    auto second = name.substr(0, name.size() - 4) + " 2.png";
    for (const auto& expected : {name, second}) {
        auto saved = CaptureEngine::save(image, display, folder);
        ASSERT_TRUE(std::holds_alternative<std::filesystem::path>(saved));
        EXPECT_EQ(std::get<std::filesystem::path>(saved), folder / expected);
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 2);
    auto decoded = test::decodePNGFile(folder / name);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 800u);
    EXPECT_EQ(machine.logEntries().back(), "INFO captured Office 27/5K → " + second);

    // By default onto the Desktop, or into the home folder when there is none.
    auto home = test::testHome();
    std::filesystem::remove_all(home / "Desktop");
    auto saved = CaptureEngine::save(image, display, std::nullopt);
    EXPECT_EQ(std::get<std::filesystem::path>(saved), home / name);
    std::filesystem::remove(home / name);
    std::filesystem::create_directories(home / "Desktop");
    saved = CaptureEngine::save(image, display, std::nullopt);
    EXPECT_EQ(std::get<std::filesystem::path>(saved), home / "Desktop" / name);
    std::filesystem::remove_all(home / "Desktop");
}

TEST(CaptureSaveTest, FailuresLeaveNoFileAndLogNothing) {
    test::TestMachine machine(captureRig().dump());
    auto display = displayWithID(5);
    auto image = std::get<os::Image>(CaptureEngine::capture(display));
    machine.clearLog();

    auto missing = machine.folder() / "no" / "such";
    auto saved = CaptureEngine::save(image, display, missing);
    ASSERT_TRUE(std::holds_alternative<CaptureError>(saved));
    const auto& error = std::get<CaptureError>(saved);
    EXPECT_EQ(error.kind, CaptureError::Kind::writeFailed);
    EXPECT_NE(error.message.find("No such file or directory"), std::string::npos) << error.message;
    EXPECT_FALSE(std::filesystem::exists(missing));

    // An image that cannot be encoded.
    EXPECT_EQ(CaptureEngine::pngData(os::Image{}), std::nullopt);
    EXPECT_EQ(CaptureEngine::pngData(os::Image{2, 2, os::Bytes(15)}), std::nullopt);
    saved = CaptureEngine::save(os::Image{}, display, machine.folder());
    EXPECT_EQ(std::get<CaptureError>(saved), CaptureError::writeFailed("PNG encoding"));
    EXPECT_TRUE(machine.logEntries().empty());

    // The pasteboard gets the same PNG.
    EXPECT_FALSE(CaptureEngine::copyToPasteboard(os::Image{}));
    EXPECT_TRUE(CaptureEngine::copyToPasteboard(image));
    EXPECT_EQ(machine.traceLines().back(),
              "pasteboard public.png " + std::to_string(CaptureEngine::pngData(image)->size()) + " bytes");
}

}  // namespace
}  // namespace halvane::capture_test
