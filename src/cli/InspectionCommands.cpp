// The inspection commands: name, log and compat.
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>

#include "cli/Commands.h"
#include "cli/Entry.h"
#include "core/displays/DisplayNameStore.h"
#include "core/services/L10n.h"
#include "core/services/Log.h"
#include "core/services/Platform.h"

namespace halvane::cli {
namespace {

constexpr std::int64_t kDefaultLogLines = 40;

// A signed decimal integer with an optional sign and nothing else.
std::optional<std::int64_t> signedInteger(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The check's name padded to 40 columns, with at least two spaces after it.
std::string paddedCheckName(const std::string& name) {
    constexpr std::size_t kWidth = 40;
    std::size_t width = name.size() > kWidth - 2 ? name.size() + 2 : kWidth;
    return name + std::string(width - name.size(), ' ');
}

}  // namespace

void nameCommand() {
    auto display = requireDisplay(displayArgument());
    const auto& args = arguments();
    auto& store = DisplayNameStore::shared();
    if (args.size() < 3) {
        print(display.name + "  (" + display.persistentKey() + ")");
        if (auto custom = store.name(display.persistentKey()))
            print(L10n::t("自定义名称：", "Custom name: ") + *custom +
                  L10n::t("（用 - 恢复系统名称）", " (pass - to restore the system name)"));
        return;
    }
    const auto& argument = args[2];
    if (argument == "-") {
        store.setName(std::nullopt, display.persistentKey());
        print(L10n::t("已恢复系统名称", "System name restored"));
        return;
    }
    store.setName(argument, display.persistentKey());
    print(L10n::t("已重命名为「", "Renamed to “") + argument + L10n::t("」", "”"));
}

void logCommand() {
    const auto& args = arguments();
    std::int64_t count = kDefaultLogLines;
    if (args.size() >= 2)
        if (auto parsed = signedInteger(args[1])) count = *parsed;
    // A negative count asks for that many lines from the end, as `tail -5` does.
    std::uint64_t wanted = count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);

    const auto& path = Log::fileURL();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        print(L10n::t("还没有日志：", "No log yet: ") + path.string());
        return;
    }
    std::ostringstream content;
    content << in.rdbuf();
    std::string text = content.str();

    // The pieces between line feeds, empty ones kept: find where the last
    // `wanted` of them begin.
    std::size_t start = text.size() + 1;
    std::uint64_t taken = 0;
    while (taken < wanted && start > 0) {
        auto feed = start >= 2 ? text.rfind('\n', start - 2) : std::string::npos;
        start = feed == std::string::npos ? 0 : feed + 1;
        ++taken;
    }
    print(wanted == 0 ? std::string() : text.substr(start));
    print("— " + path.string());
}

void compatCommand() {
    int failures = 0;
    for (const auto& check : Platform::compatibilityReport()) {
        if (!check.ok) ++failures;
        print(std::string(check.ok ? "✅" : "❌") + "  " + paddedCheckName(check.name) + check.detail);
    }
    print("");
    if (failures == 0)
        print(L10n::t("全部通过 —— 这台机器上 Halvane 的所有通道都可用。",
                      "All clear — every channel Halvane depends on is available on this machine."));
    else
        print(std::to_string(failures) +
              L10n::t(" 项不可用。对应功能会自动降级，不会崩溃；把这份输出贴进 issue 即可。",
                      " unavailable. The matching features degrade rather than crash — paste this output into an issue."));
}

}  // namespace halvane::cli
