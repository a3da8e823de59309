// The arrangement and capture commands: arrange and capture.

#include <cctype>
#include <filesystem>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>

#include "cli/Commands.h"
#include "cli/Entry.h"
#include "core/capture/CaptureEngine.h"
#include "core/displays/DisplayRegistry.h"
#include "core/modes/ArrangementEngine.h"
#include "core/services/L10n.h"
#include "os/Machine.h"

namespace halvane::cli {
namespace {

std::string failed() { return L10n::t("排列失败", "Failed"); }

}  // namespace

void arrangeCommand() {
    const auto& args = arguments();
    const auto usageMessage = L10n::t("用法: halvanectl arrange <屏> left|right|above|below [参照屏]   或   halvanectl arrange tile",
                                      "Usage: halvanectl arrange <disp> left|right|above|below [anchor]   or   halvanectl arrange tile");
    if (args.size() < 2) fail(usageMessage);
    if (args[1] == "tile") {
        print(ArrangementEngine::tileHorizontally(DisplayRegistry::shared().onlineDisplays())
                  ? L10n::t("已水平排列", "Tiled horizontally")
                  : failed());
        return;
    }
    if (args.size() < 3) fail(usageMessage);
    auto display = requireDisplay(args[1]);
    auto edge = ArrangementEdges::fromRawValue(args[2]);
    if (!edge) fail(L10n::t("方向只能是 left|right|above|below", "Edge must be left|right|above|below"));

    std::optional<DisplayInfo> anchor;
    if (args.size() >= 4) {
        anchor = requireDisplay(args[3]);
    } else {
        for (const auto& d : DisplayRegistry::shared().onlineDisplays())
            if (d.isMain) {
                anchor = d;
                break;
            }
        if (!anchor) anchor = display;  // placing against itself fails below
    }
    if (!ArrangementEngine::place(display, *anchor, *edge)) {
        print(failed());
        return;
    }
    auto label = ArrangementEdges::label(*edge);
    if (L10n::isChinese()) {
        print(display.name + " 已放到 " + anchor->name + " 的" + label);
    } else {
        for (char& c : label) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        print(display.name + " placed to the " + label + " of " + anchor->name);
    }
}

void captureCommand() {
    auto display = requireDisplay(displayArgument());
    if (!CaptureEngine::hasPermission()) {
        print(L10n::t("需要「屏幕录制」权限：系统设置 → 隐私与安全性 → 屏幕录制，勾选调用它的程序。",
                      "Screen Recording permission required: System Settings → Privacy & Security → Screen Recording."));
        CaptureEngine::requestPermission();
        exitWith(1);
    }
    const auto& args = arguments();
    std::optional<std::filesystem::path> directory;
    if (args.size() >= 3) directory = expandingTilde(args[2]);

    // The capture runs on a background task; the main thread waits for the
    // message it leaves. The box is written once, before the signal.
    std::string message;
    std::counting_semaphore<> done(0);
    std::thread task([&] {
        auto image = CaptureEngine::capture(display);
        if (auto* error = std::get_if<CaptureError>(&image)) {
            message = error->errorDescription();
        } else {
            auto saved = CaptureEngine::save(std::get<os::Image>(image), display, directory);
            if (auto* failure = std::get_if<CaptureError>(&saved))
                message = failure->errorDescription();
            else
                message = L10n::t("已保存：", "Saved: ") + std::get<std::filesystem::path>(saved).string();
        }
        done.release();
    });
    done.acquire();
    task.join();
    print(message);
}

}  // namespace halvane::cli
