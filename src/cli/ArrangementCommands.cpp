// The arrangement and capture commands: arrange and capture.

#include <cctype>
#include <filesystem>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>

#include "cli/Commands.h"
#include "cli/Entry.h"
#include "cli/JsonOutput.h"
#include "core/capture/CaptureEngine.h"
#include "core/displays/DisplayRegistry.h"
#include "core/modes/ArrangementEngine.h"
#include "core/services/L10n.h"
#include "os/Machine.h"

namespace halvane::cli {
namespace {

// The one failure text that both the tiling and the placing paths print.
std::string failed() { return L10n::t("排列失败", "Failed"); }

// The display with its origin as the window server has it now.
json::Value placed(const DisplayInfo& display) {
    auto value = json::display(display);
    // origin comes from bounds as the registry reports them now, so it reflects any move already
    // made.
    value["origin"] = {{"x", display.bounds.x}, {"y", display.bounds.y}};
    return value;
}

// The online displays where they are after a change.
json::Value placedDisplays() {
    auto list = json::Value::array();
    // Rereads the registry instead of reusing earlier DisplayInfo values, which still hold
    // positions from before the move.
    for (const auto& d : DisplayRegistry::shared().onlineDisplays()) list.push_back(placed(d));
    return list;
}

}  // namespace

void arrangeCommand() {
    const auto& args = arguments();
    const auto usageMessage = L10n::t("用法: halvanectl arrange <屏> left|right|above|below [参照屏]   或   halvanectl arrange tile",
                                      "Usage: halvanectl arrange <disp> left|right|above|below [anchor]   or   halvanectl arrange tile");
    // Two arguments are the minimum: "tile" alone, or a display plus an edge that is checked
    // below.
    if (args.size() < 2) fail("usage", usageMessage);
    // tile takes no display argument; every online display goes to tileHorizontally and any
    // further arguments are ignored.
    if (args[1] == "tile") {
        bool tiled = ArrangementEngine::tileHorizontally(DisplayRegistry::shared().onlineDisplays());
        if (jsonOutput()) {
            auto doc = json::document();
            doc["action"] = "tile";
            doc["changed"] = tiled;
            doc["displays"] = placedDisplays();
            return json::emit(doc);
        }
        print(tiled ? L10n::t("已水平排列", "Tiled horizontally") : failed());
        return;
    }
    if (args.size() < 3) fail("usage", usageMessage);
    auto display = requireDisplay(args[1]);
    auto edge = ArrangementEdges::fromRawValue(args[2]);
    if (!edge) fail("usage", L10n::t("方向只能是 left|right|above|below", "Edge must be left|right|above|below"));

    std::optional<DisplayInfo> anchor;
    // An explicit anchor wins; otherwise the main display is used, and failing that the display
    // itself.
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
    // moved is false when the engine made no change; JSON output reports it as changed rather than
    // as a failure.
    bool moved = ArrangementEngine::place(display, *anchor, *edge);
    if (jsonOutput()) {
        auto doc = json::document();
        doc["action"] = "place";
        doc["display"] = json::display(display);
        doc["anchor"] = json::display(*anchor);
        doc["edge"] = ArrangementEdges::rawValue(*edge);
        doc["changed"] = moved;
        doc["displays"] = placedDisplays();
        return json::emit(doc);
    }
    if (!moved) {
        print(failed());
        return;
    }
    // The Chinese sentence uses the label as is; the English one lowercases it byte by byte, so
    // "Left" would read "left".
    auto label = ArrangementEdges::label(*edge);
    if (L10n::isChinese()) {
        print(display.name + " 已放到 " + anchor->name + " 的" + label);
    } else {
        // Casting to unsigned char first keeps tolower defined for bytes above 127, such as parts
        // of UTF-8 characters.
        for (char& c : label) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        print(display.name + " placed to the " + label + " of " + anchor->name);
    }
}

void captureCommand() {
    auto display = requireDisplay(displayArgument());
    // In JSON mode permission is requested before json::fail reports the error; in text mode the
    // message is printed first and the request follows.
    if (!CaptureEngine::hasPermission()) {
        if (jsonOutput()) {
            CaptureEngine::requestPermission();
            json::fail("no-permission",
                       L10n::t("需要「屏幕录制」权限：系统设置 → 隐私与安全性 → 屏幕录制，勾选调用它的程序。",
                               "Screen Recording permission required: System Settings → Privacy & Security → Screen Recording."));
        }
        print(L10n::t("需要「屏幕录制」权限：系统设置 → 隐私与安全性 → 屏幕录制，勾选调用它的程序。",
                      "Screen Recording permission required: System Settings → Privacy & Security → Screen Recording."));
        CaptureEngine::requestPermission();
        exitWith(1);
    }
    const auto& args = arguments();
    std::optional<std::filesystem::path> directory;
    // An optional third argument names the folder to save into, with a leading tilde expanded;
    // without it save receives no folder.
    if (args.size() >= 3) directory = expandingTilde(args[2]);

    // The capture runs on a background task; the main thread waits for the
    // message it leaves. The box is written once, before the signal.
    std::string message;
    std::optional<std::filesystem::path> savedTo;
    // Starts at zero, so the acquire below blocks until the task's single release.
    std::counting_semaphore<> done(0);
    // The task captures by reference; message and savedTo are read only after the acquire, which
    // orders the task's writes before those reads.
    std::thread task([&] {
        auto image = CaptureEngine::capture(display);
        if (auto* error = std::get_if<CaptureError>(&image)) {
            message = error->errorDescription();
        } else {
            auto saved = CaptureEngine::save(std::get<os::Image>(image), display, directory);
            if (auto* failure = std::get_if<CaptureError>(&saved))
                message = failure->errorDescription();
            else
                savedTo = std::get<std::filesystem::path>(saved);
            // message is replaced by the saved path only when saving succeeded.
            if (savedTo) message = L10n::t("已保存：", "Saved: ") + savedTo->string();
        }
        done.release();
    });
    done.acquire();
    // The join after the acquire ends the thread; destroying a still-joinable std::thread would
    // call std::terminate.
    task.join();
    if (jsonOutput()) {
        auto doc = json::document();
        doc["display"] = json::display(display);
        if (savedTo) doc["path"] = savedTo->string();
        else doc["message"] = message;  // why nothing was saved
        doc["changed"] = savedTo.has_value();
        return json::emit(doc);
    }
    print(message);
}

}  // namespace halvane::cli
