/*
 * Implements the bounded reading and the guarded writing of JSON text kept in the defaults suite.
 * parse checks size and nesting before handing the text to the JSON library. put refuses an
 * oversized value, leaving the suite untouched and returning a localized refusal line. setAside
 * moves a value that could not be read to a timestamped key. put and setAside change only the
 * dictionary passed to them.
 */
#include "core/memory/StoredJson.h"

#include <fmt/format.h>

#include "core/services/L10n.h"
#include "core/services/Log.h"
#include "os/JsonDepth.h"

namespace halvane::StoredJson {

Json parse(std::string_view text) {
    // Size is checked first, so the nesting scan below never walks more than kMaxBytes of text.
    if (text.size() > kMaxBytes) return Json(Json::value_t::discarded);
    if (!os::jsonNestsWithin(text, kMaxDepth)) return Json(Json::value_t::discarded);
    // With exceptions off, malformed text gives a discarded value instead of throwing, the same
    // answer as the two early returns.
    return Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

std::string put(os::PropertyDictionary& suite, const char* key, std::string_view text) {
    if (text.size() > kMaxBytes) {
        Log::error(fmt::format("not stored: \"{}\" would take {} bytes, more than the {} a stored value may hold", key,
                               text.size(), kMaxBytes));
        return L10n::t(fmt::format("“{}”将占 {} 字节，超过一项设置能读回的 {} 字节；什么也没有保存", key, text.size(), kMaxBytes),
                       fmt::format("\"{}\" would take {} bytes, more than the {} a stored value can be read back with; "
                                   "nothing was stored",
                                   key, text.size(), kMaxBytes));
    }
    // The text goes in as data bytes, the form dataText reads back.
    suite.insert_or_assign(key, bytes(text));
    return {};
}

void setAside(os::PropertyDictionary& suite, const char* key) {
    auto it = suite.find(key);
    if (it == suite.end()) return;
    auto since1970 = std::chrono::duration_cast<std::chrono::milliseconds>(
                         os::machine().clock().now().time_since_epoch()).count();
    // For example, key "presets" at 1234 milliseconds gives "presets.unreadable-1234".
    auto kept = fmt::format("{}.unreadable-{}", key, since1970);
    suite.insert_or_assign(kept, std::move(it->second));
    // Only the entry under the original key goes, so the next write starts afresh while the old
    // bytes live on under the kept key.
    suite.erase(suite.find(key));
    Log::error(fmt::format("the stored \"{}\" could not be read; kept it as \"{}\" and started afresh", key, kept));
}

}  // namespace halvane::StoredJson
