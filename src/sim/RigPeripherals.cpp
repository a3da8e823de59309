// The rig's colour, capture and desktop services. The rig describes colour
// profiles, child processes and HTTP answers.
#include <fmt/format.h>

#include "sim/RigMachine.h"
#include "sim/RigServices.h"

namespace halvane::sim {
namespace {

std::string commandLine(const std::string& executable, const std::vector<std::string>& arguments) {
    std::string line = executable;
    for (const auto& argument : arguments) line += " " + Json(argument).dump();
    return line;
}

}  // namespace

void RigPeripherals::iterateInstalledProfiles(const std::function<bool(const os::PropertyDictionary&)>& visit) {
    for (const auto& profile : arrayAt(rig_.doc(), "colorProfiles")) {
        auto info = toPropertyValue(profile);
        if (auto dict = info.get<os::PropertyDictionary>(); dict != nullptr && !visit(*dict)) return;
    }
}

std::optional<os::PropertyDictionary> RigPeripherals::copyDeviceInfo(const std::string&, const std::string&) {
    return std::nullopt;
}

bool RigPeripherals::setCustomProfiles(const std::string& deviceClass, const std::string& deviceUUID,
                                       const std::optional<os::PropertyDictionary>& profiles) {
    rig_.trace(fmt::format("ColorSyncDeviceSetCustomProfiles class={} device={} profiles={}", deviceClass, deviceUUID,
                           profiles ? std::to_string(profiles->size()) : "none"));
    return false;
}

std::optional<std::string> RigPeripherals::profileDescription(const std::string& url) {
    for (const auto& profile : arrayAt(rig_.doc(), "colorProfiles"))
        if (profile.value("kColorSyncProfileURL", "") == url && profile.contains("kColorSyncProfileDescription"))
            return profile["kColorSyncProfileDescription"].get<std::string>();
    return std::nullopt;
}

bool RigPeripherals::preflightAccess() {
    return objectAt(rig_.doc(), "permissions").value("screenCapture", true);
}

bool RigPeripherals::requestAccess() {
    rig_.trace("CGRequestScreenCaptureAccess");
    return preflightAccess();
}

bool RigPeripherals::isShareable(std::uint32_t display) {
    for (const auto& d : arrayAt(rig_.doc(), "displays"))
        if (d["id"].get<std::uint64_t>() == display) return d.value("online", true) && !d.value("asleep", false);
    return false;
}

std::variant<os::Image, std::string> RigPeripherals::capture(const os::CaptureRequest& request) {
    rig_.trace(fmt::format("capture display={} size={}x{}", request.display, request.width, request.height));
    if (!isShareable(request.display)) return std::string("The display is not available for capture.");
    // A calm gradient stands in for the desktop.
    os::Image image{request.width, request.height, {}};
    image.rgba.resize(static_cast<std::size_t>(request.width) * request.height * 4);
    for (std::uint32_t y = 0; y < request.height; ++y)
        for (std::uint32_t x = 0; x < request.width; ++x) {
            auto* pixel = &image.rgba[(static_cast<std::size_t>(y) * request.width + x) * 4];
            pixel[0] = static_cast<std::uint8_t>(40 + 120 * x / std::max(1u, request.width));
            pixel[1] = static_cast<std::uint8_t>(60 + 100 * y / std::max(1u, request.height));
            pixel[2] = 160;
            pixel[3] = 255;
        }
    return image;
}

bool RigPeripherals::openURL(const std::string& url) {
    rig_.trace("open URL " + url);
    return true;
}

bool RigPeripherals::setPasteboard(const std::string& type, const os::Bytes& data) {
    rig_.trace(fmt::format("pasteboard {} {} bytes", type, data.size()));
    return true;
}

void RigPeripherals::postNotification(const std::string& name) { rig_.trace("notify " + name); }

bool RigPeripherals::launch(const std::string& executable, const std::vector<std::string>& arguments) {
    rig_.trace("launch " + commandLine(executable, arguments));
    return objectAt(rig_.doc(), "processes").contains(executable);
}

std::optional<os::ProcessResult> RigPeripherals::run(const std::string& executable,
                                                     const std::vector<std::string>& arguments) {
    rig_.trace("run " + commandLine(executable, arguments));
    const auto& processes = objectAt(rig_.doc(), "processes");
    if (auto it = processes.find(executable); it != processes.end() && it->is_object())
        return os::ProcessResult{it->value("status", 0), it->value("standardError", "")};
    return std::nullopt;
}

std::optional<os::HTTPResponse> RigPeripherals::send(const std::string& method, const std::string& url,
                                                     const std::map<std::string, std::string>&,
                                                     const std::string& body, double) {
    rig_.trace(fmt::format("http {} {} {}", method, url, body));
    const auto& answers = objectAt(rig_.doc(), "http");
    if (auto it = answers.find(url); it != answers.end() && it->is_object())
        return os::HTTPResponse{it->value("status", 200), {}, it->value("body", "")};
    return std::nullopt;
}

}  // namespace halvane::sim
