// The window server of an X11 desktop. A display is a connected RandR output
// driven by a CRTC; its ID is the output's XID, which the server keeps for its
// whole life and gives every client alike. Coordinates are the main display's:
// X places every CRTC at or right of and below the screen's corner, so the
// bounds handed out are the CRTC's place minus the main display's.
#include "host/x11/X11Displays.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "host/linux/Edid.h"
#include "host/linux/HostModules.h"
#include "host/x11/X11State.h"
#include "os/Messages.h"
#include "os/ModeRecord.h"

namespace halvane::host {

using namespace x11;

std::vector<os::ReadinessCheck> X11Displays::readiness(bool& reachable) {
    std::lock_guard lock(state_->mutex);
    std::vector<os::ReadinessCheck> checks;
    std::string error;
    reachable = state_->tryConnect(error);
    if (!reachable) {
        checks.push_back({"X server", false, error});
        return checks;
    }
    checks.push_back({"X server", true,
                      "DISPLAY " + displayName() + ", RandR " + std::to_string(state_->randrMajor) + "." +
                          std::to_string(state_->randrMinor)});
    auto* connection = state_->conn;
    std::vector<xcb_randr_get_crtc_gamma_size_cookie_t> sizes;
    for (auto id : state_->online())
        sizes.push_back(xcb_randr_get_crtc_gamma_size(connection, state_->now().shown(id)->id));
    std::size_t shown = sizes.size(), ramps = 0;
    for (auto cookie : sizes)
        if (auto size = answer(connection, xcb_randr_get_crtc_gamma_size_reply, cookie); size != nullptr && size->size > 0)
            ++ramps;
    checks.push_back({"Gamma ramps", shown > 0 && ramps == shown,
                      std::to_string(ramps) + " of " + std::to_string(shown) +
                          " displays can be dimmed in software" + (ramps == shown ? "" : ": the driver gives the others no gamma ramp")});
    return checks;
}

X11Displays::X11Displays(std::unique_ptr<State> state) : state_(std::move(state)) {}
X11Displays::~X11Displays() = default;
void X11Displays::setEDIDFallback(std::function<std::optional<os::Bytes>(const Output&)> fallback) {
    std::lock_guard lock(state_->mutex);
    state_->edidFallback = std::move(fallback);
}

std::vector<Output> X11Displays::outputs() {
    std::lock_guard lock(state_->mutex);
    std::vector<Output> list;
    for (auto id : state_->online()) {
        auto* o = state_->now().output(id);
        list.push_back({static_cast<os::DisplayID>(id), o->name, builtinName(o->name), state_->edidProperty(id).value_or(os::Bytes{})});
    }
    return list;
}

// Each new look at the display list reads the server again, so a command that
// waits (for a display to come back, for a confirmation) sees other clients' changes.
std::optional<std::vector<os::DisplayID>> X11Displays::onlineDisplayList(std::uint32_t max) {
    std::lock_guard lock(state_->mutex);
    state_->forget();
    std::vector<os::DisplayID> ids;
    for (auto id : state_->online())
        if (ids.size() < max) ids.push_back(static_cast<os::DisplayID>(id));
    return ids;
}

std::optional<std::vector<os::DisplayID>> X11Displays::activeDisplayList(std::uint32_t max) {
    std::lock_guard lock(state_->mutex);
    std::vector<os::DisplayID> ids;
    for (auto id : state_->online())
        if (state_->mirrorOf(id) == 0 && ids.size() < max) ids.push_back(static_cast<os::DisplayID>(id));
    return ids;
}

os::DisplayID X11Displays::mainDisplayID() {
    std::lock_guard lock(state_->mutex);
    return static_cast<os::DisplayID>(state_->mainOutput());
}

std::int32_t X11Displays::isBuiltin(os::DisplayID id) {
    std::lock_guard lock(state_->mutex);
    auto* o = state_->now().output(id);
    return o != nullptr && builtinName(o->name) ? 1 : 0;
}

std::int32_t X11Displays::isMain(os::DisplayID id) {
    std::lock_guard lock(state_->mutex);
    return id != 0 && state_->mainOutput() == id ? 1 : 0;
}

// X has no sleep of its own for one output; a display in power saving still
// shows its CRTC.
std::int32_t X11Displays::isAsleep(os::DisplayID) { return 0; }
std::uint32_t X11Displays::vendorNumber(os::DisplayID id) { return state_->edidNumber(id, &EdidIdentity::vendor); }
std::uint32_t X11Displays::modelNumber(os::DisplayID id) { return state_->edidNumber(id, &EdidIdentity::model); }
std::uint32_t X11Displays::serialNumber(os::DisplayID id) { return state_->edidNumber(id, &EdidIdentity::serial); }
std::uint32_t X11Displays::unitNumber(os::DisplayID id) {
    std::lock_guard lock(state_->mutex);
    auto ids = state_->online();
    auto it = std::find(ids.begin(), ids.end(), id);
    return it == ids.end() ? 0 : static_cast<std::uint32_t>(it - ids.begin());
}

os::Rect X11Displays::bounds(os::DisplayID id) {
    std::lock_guard lock(state_->mutex);
    auto* c = state_->now().shown(id);
    if (c == nullptr) return {};
    auto [ox, oy] = state_->origin();
    return {static_cast<double>(c->x - ox), static_cast<double>(c->y - oy), static_cast<double>(c->width),
            static_cast<double>(c->height)};
}

double X11Displays::rotation(os::DisplayID id) {
    std::lock_guard lock(state_->mutex);
    auto* c = state_->now().shown(id);
    return c != nullptr ? degreesOf(c->rotation) : 0.0;
}

os::DisplayID X11Displays::mirrorsDisplay(os::DisplayID id) {
    std::lock_guard lock(state_->mutex);
    return static_cast<os::DisplayID>(state_->mirrorOf(id));
}

std::string X11Displays::connectorName(os::DisplayID id) {
    std::lock_guard lock(state_->mutex);
    auto* o = state_->now().output(id);
    return o != nullptr ? o->name : std::string();
}

namespace {
os::PublicModeRef publicMode(const ModeInfo& m, std::uint32_t flags) {
    auto mode = std::make_shared<os::PublicMode>();
    mode->ioDisplayModeID = m.number;
    mode->width = mode->pixelWidth = m.width;
    mode->height = mode->pixelHeight = m.height;
    mode->refreshRate = m.refresh;
    mode->ioFlags = flags;
    mode->usableForDesktopGUI = true;
    return mode;
}

}  // namespace

std::vector<os::PublicModeRef> X11Displays::allModes(os::DisplayID id) {
    std::lock_guard lock(state_->mutex);
    std::vector<os::PublicModeRef> modes;
    for (auto [m, flags] : state_->modesOf(id)) modes.push_back(publicMode(*m, flags));
    return modes;
}

os::PublicModeRef X11Displays::currentMode(os::DisplayID id) {
    std::lock_guard lock(state_->mutex);
    auto* c = state_->now().shown(id);
    if (c == nullptr) return nullptr;
    for (auto [m, flags] : state_->modesOf(id))
        if (m->id == c->mode) return publicMode(*m, flags);
    return nullptr;
}

std::optional<std::string> X11Displays::displayUUID(os::DisplayID id) {
    std::lock_guard lock(state_->mutex);
    auto* o = state_->now().output(id);
    if (o == nullptr || !o->connected) return std::nullopt;
    return host::displayUUID(state_->identity(id), o->name);
}

std::optional<std::string> X11Displays::overrideFilesUnused() {
    return os::localized("X11 不读取 HiDPI 覆盖文件，X 服务器也不为单个输出提供缩放模式：`modes` 列出输出自己的模式",
                         "X11 reads no HiDPI override files, and the X server offers no scaled modes per output: "
                         "`modes` lists the output's own modes");
}

std::optional<os::DisplaySleep> X11Displays::sleepDisplays() {
    std::lock_guard lock(state_->mutex);
    auto* connection = state_->connection();
    std::string error;
    using Sleep = void(xcb_connection_t*, const char*, os::DisplaySleep*);
    auto* sleep = moduleFunction<Sleep>("x11-dpms", "halvane_module_dpms_sleep", error);
    if (sleep == nullptr) return os::DisplaySleep{false, error};
    os::DisplaySleep result;
    sleep(connection, displayName().c_str(), &result);
    lostIfBroken(connection);
    return result;
}

void X11Displays::registerReconfigurationCallback(ReconfigurationCallback callback) {
    std::lock_guard lock(state_->mutex);
    state_->callbacks.push_back(std::move(callback));
}

std::vector<os::Screen> X11Displays::screens() {
    std::lock_guard lock(state_->mutex);
    std::vector<os::Screen> list;
    for (auto id : state_->online()) {
        if (state_->mirrorOf(id) != 0) continue;
        os::Screen screen;
        screen.deviceDescription.emplace("NSScreenNumber", static_cast<std::int64_t>(id));
        auto edid = state_->identity(id);
        screen.localizedName = edid && !edid->name.empty() ? edid->name : state_->now().output(id)->name;
        screen.backingScaleFactor = 1.0;
        auto* c = state_->now().shown(id);
        if (auto m = state_->now().modes.find(c->mode); m != state_->now().modes.end() && m->second.refresh > 0)
            screen.maximumRefreshInterval = screen.minimumRefreshInterval = 1.0 / m->second.refresh;
        list.push_back(std::move(screen));
    }
    return list;
}

CGError X11Displays::modeCount(CGDirectDisplayID id, std::int32_t* count) {
    if (count == nullptr) return kIllegalArgument;
    std::lock_guard lock(state_->mutex);
    auto* o = state_->now().output(id);
    if (o == nullptr || !o->connected) return kIllegalArgument;
    *count = static_cast<std::int32_t>(state_->modesOf(id).size());
    return kSuccess;
}

CGError X11Displays::modeDescription(CGDirectDisplayID id, std::int32_t index, void* record, std::int32_t length) {
    if (record == nullptr || length < static_cast<std::int32_t>(os::ModeRecord::Layout::size)) return kIllegalArgument;
    std::lock_guard lock(state_->mutex);
    const auto& modes = state_->modesOf(id);
    if (index < 0 || static_cast<std::size_t>(index) >= modes.size()) return kIllegalArgument;
    auto [m, flags] = modes[static_cast<std::size_t>(index)];
    os::ModeRecord::Fields fields;
    fields.number = m->number;
    fields.flags = flags;
    fields.width = fields.pixelWidth = m->width;
    fields.height = fields.pixelHeight = m->height;
    fields.refreshRate = static_cast<std::uint32_t>(std::lround(m->refresh));
    fields.dpi = state_->dpiOf(*state_->now().output(id), *m);
    fields.scale = 1.0f;
    os::ModeRecord::encode(fields, static_cast<std::uint8_t*>(record));
    return kSuccess;
}

CGError X11Displays::currentModeNumber(CGDirectDisplayID id, std::int32_t* number) {
    if (number == nullptr) return kIllegalArgument;
    std::lock_guard lock(state_->mutex);
    auto* c = state_->now().shown(id);
    if (c == nullptr) return kIllegalArgument;
    auto mode = state_->now().modes.find(c->mode);
    if (mode == state_->now().modes.end()) return kFailure;
    *number = mode->second.number;
    return kSuccess;
}

HVDictionaryRef X11Displays::createInfoDictionary(CGDirectDisplayID id) {
    std::lock_guard lock(state_->mutex);
    auto* o = state_->now().output(id);
    if (o == nullptr || !o->connected) return nullptr;
    os::PropertyDictionary info;
    if (auto edid = state_->identity(id)) addIdentity(*edid, info);
    auto [width, height] = state_->physicalSize(*o);
    if (width > 0 && height > 0) {
        info.emplace("DisplayHorizontalImageSize", width);
        info.emplace("DisplayVerticalImageSize", height);
    }
    return new os::PropertyValue(std::move(info));
}

}  // namespace halvane::host
