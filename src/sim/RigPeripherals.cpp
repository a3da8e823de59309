// The rig's colour, capture and desktop services. The rig describes colour
// profiles, child processes and HTTP answers.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "sim/RigAdministrator.h"
#include "sim/RigMachine.h"
#include "sim/RigServices.h"
#include "sim/TestPattern.h"

namespace halvane::sim {
namespace {

// Appends each argument as a JSON string literal so that spaces and quotes stay visible, e.g.
// /usr/bin/pmset "displaysleepnow".
std::string commandLine(const std::string& executable, const std::vector<std::string>& arguments) {
    std::string line = executable;
    for (const auto& argument : arguments) line += " " + Json(argument).dump();
    return line;
}

}  // namespace

// Each rig colorProfiles entry is converted in turn; entries that aren't dictionaries are skipped,
// and the walk stops as soon as visit returns false.
void RigPeripherals::iterateInstalledProfiles(const std::function<bool(const os::PropertyDictionary&)>& visit) {
    for (const auto& profile : arrayAt(rig_.doc(), "colorProfiles")) {
        auto info = toPropertyValue(profile);
        if (auto dict = info.get<os::PropertyDictionary>(); dict != nullptr && !visit(*dict)) return;
    }
}

// The display whose ColorSync device is `deviceUUID`, by its position in the
// rig; only displays that describe a ColorSync device (`colorSync`) have one.
std::optional<std::size_t> RigPeripherals::colorDevice(const std::string& deviceClass, const std::string& deviceUUID) const {
    // Only kDisplayDeviceClass is answered; every other class finds no device.
    if (deviceClass != kDisplayDeviceClass) return std::nullopt;
    const auto& displays = arrayAt(rig_.doc(), "displays");
    // When several displays share a UUID, the first one with a colorSync object wins.
    for (std::size_t i = 0; i < displays.size(); ++i)
        if (displays[i].contains("colorSync") && displays[i]["colorSync"].is_object() &&
            displayUUIDOf(displays[i]) == deviceUUID)
            return i;
    return std::nullopt;
}

std::optional<os::PropertyDictionary> RigPeripherals::copyDeviceInfo(const std::string& deviceClass,
                                                                     const std::string& deviceUUID) {
    auto index = colorDevice(deviceClass, deviceUUID);
    if (!index) return std::nullopt;
    // colorDevice has already checked that this colorSync object exists.
    const auto& device = rig_.doc()["displays"][*index]["colorSync"];
    // The default profile ID falls back to "1" when the rig gives none.
    os::PropertyDictionary info{{"kColorSyncDeviceClass", kDisplayDeviceClass},
                                {"kColorSyncDeviceID", deviceUUID},
                                {"kColorSyncDeviceDefaultProfileID", device.value("defaultProfileID", "1")}};
    os::PropertyDictionary factory;
    // Each string URL becomes a dictionary holding a profile URL, and non-string entries are
    // dropped.
    for (const auto& [id, url] : objectAt(device, "factoryProfiles").items())
        if (url.is_string()) factory.emplace(id, os::PropertyDictionary{{"kColorSyncDeviceProfileURL", url.get<std::string>()}});
    info.emplace("kColorSyncFactoryProfiles", std::move(factory));
    // The custom-profiles key is present only when the rig holds a non-empty customProfiles
    // object.
    if (const auto& custom = objectAt(device, "customProfiles"); !custom.empty())
        info.emplace("kColorSyncCustomProfiles", toPropertyValue(custom));
    return info;
}

bool RigPeripherals::setCustomProfiles(const std::string& deviceClass, const std::string& deviceUUID,
                                       const std::optional<os::PropertyDictionary>& profiles) {
    // Traced before any check, so refused and unknown devices still show up in the trace.
    rig_.trace(fmt::format("ColorSyncDeviceSetCustomProfiles class={} device={} profiles={}", deviceClass, deviceUUID,
                           profiles ? std::to_string(profiles->size()) : "none"));
    auto index = colorDevice(deviceClass, deviceUUID);
    if (!index) return false;
    const auto& device = rig_.doc()["displays"][*index]["colorSync"];
    // Lets a rig simulate a device that rejects custom profiles.
    if (device.value("refusesCustomProfiles", false)) return false;
    // The default-profile key stands for the device's own default profile ID.
    Json assigned = Json::object();
    std::string defaultID = device.value("defaultProfileID", "1");
    // A nullopt request iterates nothing and leaves assigned empty.
    for (const auto& [key, value] : profiles.value_or(os::PropertyDictionary{})) {
        auto url = value.get<std::string>();
        // A single non-string value rejects the whole call before the rig is written.
        if (url == nullptr) return false;
        // With defaultProfileID "1", a URL given under the default-profile key is stored under
        // "1".
        assigned[key == "kColorSyncDeviceDefaultProfileID" ? defaultID : key] = *url;
    }
    // Returns the outcome of rig_.update. Clearing removes customProfiles; otherwise update
    // merges, overwriting matching IDs and keeping the others.
    return rig_.update([&](Json& doc) {
        auto& colorSync = doc["displays"][*index]["colorSync"];
        if (!profiles) colorSync.erase("customProfiles");
        else colorSync["customProfiles"].update(assigned);
    });
}

std::optional<std::string> RigPeripherals::profileDescription(const std::string& url) {
    // Returns the first profile with this URL that has a string description.
    for (const auto& profile : arrayAt(rig_.doc(), "colorProfiles"))
        if (profile.value("kColorSyncProfileURL", "") == url && profile.contains("kColorSyncProfileDescription") &&
            profile["kColorSyncProfileDescription"].is_string())
            return profile["kColorSyncProfileDescription"].get<std::string>();
    return std::nullopt;
}

bool RigPeripherals::preflightAccess() {
    // Access counts as granted unless the rig sets permissions.screenCapture to false.
    return objectAt(rig_.doc(), "permissions").value("screenCapture", true);
}

bool RigPeripherals::requestAccess() {
    rig_.trace("CGRequestScreenCaptureAccess");
    // When access is already granted, it returns without writing the rig.
    if (preflightAccess()) return true;
    // requestGrants simulates the user agreeing; persisting screenCapture makes later preflight
    // checks succeed.
    if (!objectAt(rig_.doc(), "permissions").value("requestGrants", false)) return false;
    rig_.update([](Json& doc) { doc["permissions"]["screenCapture"] = true; });
    return true;
}

std::variant<std::vector<os::ShareableDisplay>, std::string> RigPeripherals::shareableDisplays() {
    // A string shareableContentError makes the whole listing fail with that message.
    if (auto error = objectAt(rig_.doc(), "system").find("shareableContentError");
        error != objectAt(rig_.doc(), "system").end() && error->is_string())
        return error->get<std::string>();
    std::vector<os::ShareableDisplay> displays;
    for (const auto& d : arrayAt(rig_.doc(), "displays")) {
        // Displays that are offline, asleep or marked shareable: false are left out.
        if (!isOnline(d, clock_) || d.value("asleep", false) || !d.value("shareable", true)) continue;
        const auto& bounds = objectAt(d, "bounds");
        // Bounds become whole points clamped to 0–65535, and missing or non-numeric values become
        // 0: 1439.6 gives 1440 and -5 gives 0.
        auto points = [&](const char* key) {
            auto it = bounds.find(key);
            double value = it != bounds.end() && it->is_number() ? it->get<double>() : 0.0;
            return static_cast<std::uint32_t>(std::clamp(std::lround(value), 0L, 65535L));
        };
        displays.push_back({d["id"].get<std::uint32_t>(), points("width"), points("height")});
    }
    return displays;
}

std::variant<os::Image, std::string> RigPeripherals::capture(const os::CaptureRequest& request) {
    rig_.trace(fmt::format("capture display={} size={}x{}", request.display, request.width, request.height));
    // Going through shareableDisplays means capture fails with the same error and only listed
    // displays can be captured.
    auto content = shareableDisplays();
    if (auto* error = std::get_if<std::string>(&content)) return *error;
    const auto& shareable = std::get<std::vector<os::ShareableDisplay>>(content);
    if (std::none_of(shareable.begin(), shareable.end(),
                     [&](const os::ShareableDisplay& d) { return d.displayID == request.display; }))
        return std::string("The display is not available for capture.");
    // Width and height must each lie between 1 and 16384.
    if (request.width == 0 || request.height == 0 || request.width > 16384 || request.height > 16384)
        return std::string("The stream configuration has an invalid size.");
    const Json* display = nullptr;
    // The shareable check above guarantees a match; when IDs repeat, the last display wins.
    for (const auto& d : arrayAt(rig_.doc(), "displays"))
        if (d["id"].get<std::uint64_t>() == request.display) display = &d;
    // captureError lets a rig make capture of a single display fail.
    if (auto error = display->find("captureError"); error != display->end() && error->is_string())
        return error->get<std::string>();

    // What the display shows: its name and its mode, over a test pattern.
    std::string name = objectAt(*display, "screen").value("name", fmt::format("Display {}", request.display));
    const auto& bounds = objectAt(*display, "bounds");
    // {:g} drops trailing zeros, e.g. "1512 x 982 pt".
    std::string mode = fmt::format("{:g} x {:g} pt", bounds.value("width", 0.0), bounds.value("height", 0.0));
    for (const auto& m : arrayAt(*display, "modes"))
        if (m.value("n", -1) == display->value("currentMode", -2) && m.contains("hz") && m["hz"].is_number())
            mode += fmt::format(" @ {:g} Hz", m["hz"].get<double>());
    // Draws three text lines over the pattern: the name, the mode and the pixel size.
    return renderTestPattern(request.width, request.height,
                             {name, mode, fmt::format("{} x {} px", request.width, request.height)});
}

// Only traces the URL and reports success.
bool RigPeripherals::openURL(const std::string& url) {
    rig_.trace("open URL " + url);
    return true;
}

// Only traces the type and size and reports success.
bool RigPeripherals::setPasteboard(const std::string& type, const os::Bytes& data) {
    rig_.trace(fmt::format("pasteboard {} {} bytes", type, data.size()));
    return true;
}

void RigPeripherals::postNotification(const std::string& name) { rig_.trace("notify " + name); }

// The power-management tool's "displaysleepnow" puts every display of the rig
// to sleep; nothing real is ever started.
bool RigPeripherals::standIn(const std::string& executable, const std::vector<std::string>& arguments) {
    // Matches exactly one call: pmset with the single argument displaysleepnow.
    if (executable != "/usr/bin/pmset" || arguments != std::vector<std::string>{"displaysleepnow"}) return false;
    rig_.update([](Json& doc) {
        // Marks every display asleep, which also drops them from shareableDisplays.
        if (auto displays = doc.find("displays"); displays != doc.end() && displays->is_array())
            for (auto& d : *displays) d["asleep"] = true;
    });
    return true;
}

bool RigPeripherals::launch(const std::string& executable, const std::vector<std::string>& arguments) {
    rig_.trace("launch " + commandLine(executable, arguments));
    return standIn(executable, arguments) || objectAt(rig_.doc(), "processes").contains(executable);
}

std::optional<os::ProcessResult> RigPeripherals::run(const std::string& executable,
                                                     const std::vector<std::string>& arguments) {
    rig_.trace("run " + commandLine(executable, arguments));
    if (standIn(executable, arguments)) return os::ProcessResult{0, ""};
    // osascript calls are handed to runAdministratorScript instead of the processes table.
    if (executable == "/usr/bin/osascript") return runAdministratorScript(rig_, arguments);
    const auto& processes = objectAt(rig_.doc(), "processes");
    if (auto it = processes.find(executable); it != processes.end() && it->is_object())
        return os::ProcessResult{numberAt<int>(*it, "status"), it->value("standardError", "")};
    // An executable with no object entry gives nullopt.
    return std::nullopt;
}

std::optional<os::HTTPResponse> RigPeripherals::send(const std::string& method, const std::string& url,
                                                     const std::map<std::string, std::string>&,
                                                     const std::string& body, double) {
    // Headers and timeout are ignored, and answers are keyed by exact URL only, whatever the
    // method.
    rig_.trace(fmt::format("http {} {} {}", method, url, body));
    const auto& answers = objectAt(rig_.doc(), "http");
    if (auto it = answers.find(url); it != answers.end() && it->is_object())
        return os::HTTPResponse{numberAt<int>(*it, "status", 200), {}, it->value("body", "")};
    return std::nullopt;
}

}  // namespace halvane::sim
