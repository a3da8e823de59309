#include "core/memory/StoredJson.h"

#include "os/JsonDepth.h"

namespace halvane::StoredJson {

Json parse(std::string_view text) {
    if (text.size() > kMaxBytes) return Json(Json::value_t::discarded);
    try {
        return Json::parse(text.begin(), text.end(), os::jsonDepthGuard(kMaxDepth), /*allow_exceptions=*/false);
    } catch (const os::JsonTooDeep&) {
        return Json(Json::value_t::discarded);
    }
}

}  // namespace halvane::StoredJson
