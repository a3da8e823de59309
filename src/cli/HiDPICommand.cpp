// The hidpi command: show, install or remove a display's HiDPI override file.
#include <fmt/format.h>

#include "cli/Commands.h"
#include "cli/Entry.h"
#include "cli/JsonOutput.h"
#include "core/modes/HiDPIOverride.h"
#include "core/services/L10n.h"

namespace halvane::cli {
namespace {

// Prints the plan for a person, in the run's language: target, path, whether the file is installed
// now, and each logical size with its pixel size at twice each side (1280 × 800 shows 2560 × 1600
// pixels). A blank line follows, then the file itself.
void showPlan(const DisplayInfo& display, const HiDPIOverride::Plan& plan) {
    print(L10n::t("目标：", "Target: ") + plan.displayName);
    print(L10n::t("路径：", "Path: ") + plan.installPath);
    print(L10n::t("已安装：", "Installed: ") +
          (HiDPIOverride::isInstalled(display) ? L10n::t("是", "yes") : L10n::t("否", "no")));
    print(L10n::t("将加入的 HiDPI 档位：", "HiDPI sizes it would add:"));
    for (const auto& [width, height] : plan.logicalSizes) {
        // The sizes are doubles, so they are cast to whole numbers before printing and doubling;
        // 1440.0 prints as 1440 and its pixel width as 2880, with no decimals shown.
        auto w = static_cast<std::int64_t>(width), h = static_cast<std::int64_t>(height);
        print(fmt::format("  {} × {}   ({} × {} {})", w, h, 2 * w, 2 * h, L10n::t("像素", "pixels")));
    }
    print("");
    // The file as it would be written, line by line, its tab indentation included.
    printLines(std::string_view(reinterpret_cast<const char*>(plan.plist.data()), plan.plist.size()));
}

// The plan: where the file goes, whether it is there, the sizes it adds and
// the file itself.
void reportPlan(const DisplayInfo& display, const HiDPIOverride::Plan& plan) {
    auto doc = json::document();
    doc["display"] = json::display(display);
    doc["action"] = "show";
    doc["target"] = plan.displayName;
    doc["path"] = plan.installPath;
    doc["installed"] = HiDPIOverride::isInstalled(display);
    // Each size becomes one object holding its logical and doubled pixel sides, pushed in the
    // plan's order.
    doc["sizes"] = json::Value::array();
    for (const auto& [width, height] : plan.logicalSizes) {
        auto w = static_cast<std::int64_t>(width), h = static_cast<std::int64_t>(height);
        doc["sizes"].push_back({{"width", w}, {"height", h}, {"pixelWidth", 2 * w}, {"pixelHeight", 2 * h}});
    }
    // The plist bytes go into the document as one string, the same bytes the text form prints line
    // by line.
    doc["plist"] = std::string(plan.plist.begin(), plan.plist.end());
    json::emit(doc);
}

// Reports the outcome of install or remove. With "--json" the result is "done", "cancelled" or
// "failed", changed is true only for installed, and message appears only on failure. Otherwise one
// line is printed: the caller's done text for installed, the failure message after "Failed:".
void report(const DisplayInfo& display, std::string_view action, const HiDPIOverride::InstallResult& result,
            std::string_view zhDone, std::string_view enDone) {
    using Kind = HiDPIOverride::InstallResult::Kind;
    if (jsonOutput()) {
        auto doc = json::document();
        doc["display"] = json::display(display);
        doc["action"] = action;
        // installed maps to "done"; every other kind that is not cancelled maps to "failed".
        doc["result"] = result.kind == Kind::installed ? "done" : result.kind == Kind::cancelled ? "cancelled" : "failed";
        doc["changed"] = result.kind == Kind::installed;
        if (result.kind == Kind::failed) doc["message"] = result.message;
        return json::emit(doc);
    }
    switch (result.kind) {
        case Kind::installed: print(L10n::t(zhDone, enDone)); break;
        case Kind::cancelled: print(L10n::t("已取消", "Cancelled")); break;
        case Kind::failed: print(L10n::t("失败：", "Failed: ") + result.message); break;
    }
}

}  // namespace

// The command words are "hidpi", an optional display and an optional action. Both the unavailable
// check and a missing plan stop with status 1 before any action runs, so install and remove always
// have a plan.
void hidpiCommand() {
    auto display = requireDisplay(displayArgument());
    // Nothing is planned, written or started where no override file is read.
    if (auto reason = HiDPIOverride::unavailable()) fail("unavailable", *reason);
    auto plan = HiDPIOverride::plan(display);
    if (!plan) fail("no-plan", L10n::t("无法生成覆盖文件", "Could not build an override"));
    const auto& args = arguments();
    // Any third word other than install or remove, a misspelt one included, falls through to
    // showing the plan, as does no third word.
    std::string action = args.size() >= 3 ? args[2] : "show";
    if (action == "install") {
        // The notice is printed before install runs, so it appears even if the install is then
        // cancelled or fails.
        print(L10n::t("将写入 " + plan->installPath + "，需要管理员密码，重启后生效。",
                      "Writing " + plan->installPath + " — needs an admin password, effective after a restart."));
        report(display, action, HiDPIOverride::install(*plan), "已写入", "Written");
    } else if (action == "remove") {
        report(display, action, HiDPIOverride::remove(*plan), "已移除", "Removed");
    } else if (jsonOutput()) {
        reportPlan(display, *plan);
    } else {
        showPlan(display, *plan);
    }
}

}  // namespace halvane::cli
