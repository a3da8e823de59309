// The layout command: the arrangement of the online displays drawn in the
// terminal, and the displays this program switched off listed below it.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cli/Commands.h"
#include "cli/Entry.h"
#include "cli/JsonOutput.h"
#include "core/displays/DisplayRegistry.h"
#include "core/power/OffDisplayStore.h"
#include "core/reports/DetailsEngine.h"
#include "core/reports/LayoutPicture.h"
#include "core/services/L10n.h"

namespace halvane::cli {
namespace {

// Width used when neither COLUMNS nor the terminal gives one.
constexpr int kDefaultColumns = 80;
// Upper bound on the columns given to the picture, whether they come from COLUMNS or from the
// terminal.
constexpr int kMostColumns = 1000;

// An empty variable counts as unset.
const char* nonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

// COLUMNS wins when it holds a whole positive number with nothing after it. "1500", or a number
// too large for int, gives 1000. "80x", "0" or plain text fall through to the terminal size of
// standard output, then to 80.
int terminalColumns() {
    if (const char* given = nonEmptyEnv("COLUMNS")) {
        std::string_view text = given;
        int value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc::result_out_of_range || (error == std::errc() && end == text.data() + text.size() && value > kMostColumns))
            return kMostColumns;
        if (error == std::errc() && end == text.data() + text.size() && value > 0) return value;
    }
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return std::min(static_cast<int>(size.ws_col), kMostColumns);
    return kDefaultColumns;
}

bool localeIsUTF8() {
    // The first of the variables that is set decides, as for the C library.
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = nonEmptyEnv(name);
        if (value == nullptr) continue;
        // Only the codeset after the dot is compared, without any @modifier and case-blind:
        // "en_US.UTF-8@euro" gives "utf-8" and counts. A set value with no dot, such as "C",
        // answers false without looking at later variables.
        std::string codeset = value;
        if (auto dot = codeset.find('.'); dot != std::string::npos) codeset.erase(0, dot + 1);
        else return false;
        if (auto at = codeset.find('@'); at != std::string::npos) codeset.erase(at);
        for (char& c : codeset) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return codeset == "utf-8" || codeset == "utf8";
    }
    return false;
}

void layoutCommand() {
    const auto& args = arguments();
    // begin() + 1 skips the command word. The ASCII style is chosen by the flag or by a locale
    // that is not UTF-8.
    bool ascii = std::find(args.begin() + 1, args.end(), "--ascii") != args.end() || !localeIsUTF8();
    int columns = terminalColumns();
    auto online = DisplayRegistry::shared().onlineDisplays();
    auto off = OffDisplayStore::stillOff(OffDisplayStore::shared().records(), online);
    auto picture = LayoutPicture::draw(online, columns,
                                       ascii ? LayoutPicture::Style::ascii : LayoutPicture::Style::unicode);

    if (jsonOutput()) {
        auto doc = json::document();
        doc["columns"] = columns;
        doc["width"] = picture.width;
        doc["height"] = picture.height;
        doc["displays"] = json::Value::array();
        for (const auto& d : online) {
            auto record = json::displayRecord(d);
            // A display found in several boxes takes the last box's cell; one found in no box gets
            // no "cell" member.
            for (const auto& box : picture.boxes)
                if (std::find(box.displays.begin(), box.displays.end(), d.id) != box.displays.end())
                    record["cell"] = {{"column", box.column}, {"row", box.row}, {"width", box.width}, {"height", box.height}};
            doc["displays"].push_back(std::move(record));
        }
        doc["off"] = json::Value::array();
        for (const auto& r : off) doc["off"].push_back({{"id", r.displayID}, {"name", r.name}, {"key", r.key}});
        return json::emit(doc);
    }

    // Lines of text under the picture keep to the width as well.
    auto fitted = [&](const std::string& line) {
        auto shown = escapeControlCharacters(line);
        std::replace(shown.begin(), shown.end(), '\t', ' ');
        // Control characters are escaped and tabs made spaces first, so the width count matches
        // what the terminal shows. A line too wide keeps columns-1 leading columns plus a
        // one-column ellipsis: at 80 columns, a 90-column line becomes 79 columns and "…".
        if (DetailsEngine::displayWidth(shown) <= static_cast<std::size_t>(columns)) return shown;
        std::string ellipsis = ascii ? "~" : "…";
        auto room = static_cast<std::size_t>(std::max(columns - 1, 0));
        return DetailsEngine::leadingColumns(shown, room) + ellipsis;
    };
    if (online.empty()) print(fitted(L10n::t("没有在线的显示器", "No display is online")));
    // Picture lines are printed as drawn; only the text lines around them go through fitted.
    for (const auto& line : picture.lines) print(line);
    if (picture.cut)
        print(fitted(L10n::t(fmt::format("（画面在第 {} 列截断，加宽终端可看到全部）", columns),
                             fmt::format("(cut at {} columns: widen the terminal to see it all)", columns))));
    if (off.empty()) return;
    print("");
    print(fitted(L10n::t("已关闭：", "Switched off:")));
    for (const auto& r : off) print(fitted(fmt::format("  [{}] {}", r.displayID, r.name)));
}

}  // namespace halvane::cli
