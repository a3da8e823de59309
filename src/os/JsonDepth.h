#pragma once
// A nesting limit for JSON that other programs may write: the parser refuses a
// value nested too deep while it parses, before the deep part is built or
// anything walks it recursively.
#include <nlohmann/json.hpp>

namespace halvane::os {

// What the depth guard throws; catch it around the parse.
struct JsonTooDeep {};

// A callback for nlohmann::json::parse that throws JsonTooDeep at an array or
// object nested `maxDepth` levels deep (the outermost value is level 0).
inline auto jsonDepthGuard(int maxDepth) {
    return [maxDepth](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            depth >= maxDepth)
            throw JsonTooDeep{};
        return true;
    };
}

}  // namespace halvane::os
