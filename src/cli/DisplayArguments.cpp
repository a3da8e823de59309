// Display arguments and the list command.
#include <charconv>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "cli/Commands.h"
#include "cli/Entry.h"
#include "cli/JsonOutput.h"
#include "core/displays/DisplayRegistry.h"
#include "core/services/L10n.h"

namespace halvane::cli {
namespace {

// Parses the whole text as a decimal Integer with one optional leading '+': "+7" gives 7, while
// "++7", "7a", the empty text and a value that overflows Integer give nothing; a '-' parses only
// for signed types.
template <class Integer>
std::optional<Integer> wholeNumber(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    Integer value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The shortest form of a double with at least one decimal (2.0, 1.5).
std::string shortestDecimal(double value) {
    // fmt's default form is the shortest that reads back the same value, so 2.0 prints as "2" and
    // gets ".0"; 1.5, 1e+20, nan and inf already hold one of the searched characters and stay as
    // they are.
    auto text = fmt::format("{}", value);
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

// Tries the three readings in order, so an ID takes precedence over an index: with displays whose
// IDs are 1 and 5, "1" picks ID 1 although index 1 is the second display. Only texts of one or two
// characters can be indices, so "+3" still is one, while "-1" fails the range test.
std::optional<DisplayInfo> displayMatching(const std::string& text) {
    auto displays = DisplayRegistry::shared().onlineDisplays();
    if (auto id = wholeNumber<std::uint32_t>(text)) {
        for (const auto& d : displays)
            if (d.id == *id) return d;
    }
    if (auto index = wholeNumber<std::int64_t>(text); index && text.size() <= 2 && *index >= 0 &&
                                                       *index < static_cast<std::int64_t>(displays.size()))
        return displays[static_cast<std::size_t>(*index)];
    auto locale = L10n::currentLocaleTag();
    for (const auto& d : displays)
        if (localizedCaseInsensitiveContains(d.name, text, locale)) return d;
    return std::nullopt;
}

// On a miss, JSON mode reports through json::fail with the online displays attached; the text
// lines list them as "id=name" pairs, and exitWith(1) ends the run.
DisplayInfo requireDisplay(const std::optional<std::string>& argument) {
    if (argument)
        if (auto display = displayMatching(*argument)) return *display;
    auto message = L10n::t("找不到显示器：", "No such display: ") +
                   (argument ? *argument : L10n::t("(未指定)", "(not specified)"));
    auto online = DisplayRegistry::shared().onlineDisplays();
    if (jsonOutput()) {
        auto available = json::Value::array();
        for (const auto& d : online) available.push_back(json::display(d));
        json::fail("no-such-display", message, {{"available", available}});
    }
    print(message);
    std::string available;
    for (const auto& d : online) available += (available.empty() ? "" : ", ") + fmt::format("{}={}", d.id, d.name);
    print(L10n::t("可用：", "Available: ") + available);
    exitWith(1);
}

std::optional<std::string> displayArgument() {
    const auto& args = arguments();
    // Index 0 is the command word, since run removes the options before dispatch.
    if (args.size() >= 2) return args[1];
    return std::nullopt;
}

void listCommand() {
    if (jsonOutput()) {
        auto doc = json::document();
        doc["displays"] = json::Value::array();
        for (const auto& d : DisplayRegistry::shared().onlineDisplays()) doc["displays"].push_back(json::displayRecord(d));
        return json::emit(doc);
    }
    for (const auto& d : DisplayRegistry::shared().onlineDisplays()) {
        // The connection label always comes first; the other tags are joined to it with slashes.
        std::vector<std::string> tags = {d.connection.label()};
        if (d.isMain) tags.push_back(L10n::t("主屏", "main"));
        if (d.isMirrored()) tags.push_back(L10n::t("镜像", "mirrored"));
        // Twins share their name too: what tells them apart is shown with them.
        if (d.isTwin()) tags.push_back(d.twinLabel);
        print(fmt::format("[{}] {}  ({})", d.id, d.name, fmt::join(tags, "/")));
        print(fmt::format("      {}   {}{}{}{}x", d.resolutionSummary(), L10n::t("旋转 ", "rotation "),
                          Rotations::label(d.rotation), L10n::t("   缩放 ", "   scale "),
                          shortestDecimal(d.backingScale)));
        if (d.currentMode)
            print(fmt::format("      {} #{}: {}", L10n::t("当前模式", "current mode"), d.currentMode->id,
                              d.currentMode->describe()));
    }
}

}  // namespace halvane::cli
