#include "core/memory/StoredJson.h"

#include "os/JsonDepth.h"

namespace halvane::StoredJson {

Json parse(std::string_view text) {
    if (text.size() > kMaxBytes) return Json(Json::value_t::discarded);
    if (!os::jsonNestsWithin(text, kMaxDepth)) return Json(Json::value_t::discarded);
    return Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

}  // namespace halvane::StoredJson
