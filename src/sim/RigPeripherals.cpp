// The rig's sound, colour, capture and desktop services.
#include <fmt/format.h>

#include "sim/RigServices.h"

namespace halvane::sim {

bool RigPeripherals::hasPermission() {
    return rig_.doc().value("permissions", Json::object()).value("screenCapture", true);
}

bool RigPeripherals::openURL(const std::string& url) {
    rig_.trace("open URL " + url);
    return true;
}

void RigPeripherals::copyToPasteboard(const std::string& text) { rig_.trace("pasteboard " + text); }

void RigPeripherals::postNotification(const std::string& name) { rig_.trace("notify " + name); }

std::optional<os::ProcessResult> RigPeripherals::run(const std::string& executable,
                                                     const std::vector<std::string>& arguments) {
    std::string line = "run " + executable;
    for (const auto& argument : arguments) line += " " + Json(argument).dump();
    rig_.trace(line);
    const auto& processes = rig_.doc().value("processes", Json::object());
    if (auto it = processes.find(executable); it != processes.end() && it->is_object())
        return os::ProcessResult{it->value("status", 0), it->value("output", "")};
    return std::nullopt;
}

}  // namespace halvane::sim
