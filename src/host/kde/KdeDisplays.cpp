// The window server of KDE Plasma on Wayland. A display is an enabled output
// device of KWin, laid out in KWin's logical layout space (a mode's size
// divided by the scale); the main display is the first of KWin's output order.
// Every change is one output configuration: KWin applies it whole or answers
// `failed` and changes nothing.
#include "host/kde/KdeDisplays.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <tuple>

#include "host/kde/KWinScreenshot.h"
#include "host/linux/LayoutChange.h"
#include "os/Messages.h"

namespace halvane::host {
namespace {

constexpr CGError kSuccess = 0;
constexpr CGError kIllegalArgument = 1001;
constexpr CGError kCannotComplete = 1004;

// The scales each mode is offered at: Plasma's own steps up to 200 %, and the
// display's current scale when it is none of them.
constexpr double kScales[] = {1.0, 1.25, 1.5, 1.75, 2.0};

// A mode's key: size and refresh rate in millihertz ("1920x1080@60000"), with
// "#2", "#3" for a second or third mode of the same size and rate.
std::vector<std::string> modeKeys(const KdeOutput& o) {
    std::vector<std::string> keys;
    std::map<std::string, int> seen;
    for (const auto& m : o.modes) {
        auto key = std::to_string(m.width) + "x" + std::to_string(m.height) + "@" + std::to_string(m.refresh);
        auto n = ++seen[key];
        keys.push_back(n == 1 ? key : key + "#" + std::to_string(n));
    }
    return keys;
}

struct Snapshot {
    std::vector<KdeOutput> outputs;
    std::vector<std::string> order;
    std::vector<os::DisplayID> ids;  // beside `outputs`

    const KdeOutput* output(os::DisplayID id) const {
        for (std::size_t i = 0; i < outputs.size(); ++i)
            if (ids[i] == id) return &outputs[i];
        return nullptr;
    }
    // The device showing a display; null when it is off.
    const KdeOutput* shown(os::DisplayID id) const {
        auto* o = output(id);
        return o != nullptr && o->enabled && o->current() != nullptr ? o : nullptr;
    }
};

Snapshot snapshotOf(const OutputEvents& events) {
    Snapshot s;
    s.outputs = events.outputs();
    s.order = events.order();
    for (const auto& o : s.outputs) s.ids.push_back(compositorDisplayID(o.name.empty() ? o.uuid : o.name));
    return s;
}

// A mode's size in the layout space: turned with the transform, divided by the scale.
std::pair<std::int64_t, std::int64_t> layoutSize(const KdeMode& mode, double scale, std::int32_t transform) {
    double w = mode.width, h = mode.height;
    if ((transform & 1) != 0) std::swap(w, h);
    if (scale > 0) {
        w = std::round(w / scale);
        h = std::round(h / scale);
    }
    return {static_cast<std::int64_t>(w), static_cast<std::int64_t>(h)};
}

std::pair<std::int64_t, std::int64_t> sizeOf(const KdeOutput& o) { return layoutSize(*o.current(), o.scale, o.transform); }

bool builtin(const KdeOutput& o) {
    return o.name.starts_with("eDP") || o.name.starts_with("LVDS") || o.name.starts_with("DSI");
}

// What a display is to show after a commit.
struct Target {
    bool on = false;
    const KdeMode* mode = nullptr;
    double scale = 1;
    std::int64_t x = 0, y = 0;  // the main display's coordinates of before
    std::int32_t transform = 0;
};
// The common picture of the devices' state: a device's identity as KWin
// states it (the EISA ID as the maker code, the serial as text, make and model
// as the name), each mode at Plasma's scales, and mirror sets as the displays
// at the same place with the same size.
CompositorState commonState(const Snapshot& s) {
    CompositorState state;
    for (const auto& name : s.order)
        for (std::size_t i = 0; i < s.outputs.size(); ++i)
            if (s.outputs[i].name == name) state.mainChoice.push_back(s.ids[i]);
    for (std::size_t i = 0; i < s.outputs.size(); ++i) {
        const auto& o = s.outputs[i];
        CompositorDisplay d;
        d.id = s.ids[i];
        d.connector = o.name;
        d.builtin = builtin(o);
        d.edid = o.edid;
        auto& e = d.stated;
        const auto& v = o.eisaId;
        if (v.size() == 3 && std::all_of(v.begin(), v.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
            e.vendor = static_cast<std::uint32_t>(((v[0] - '@') << 10) | ((v[1] - '@') << 5) | (v[2] - '@'));
        e.serialText = o.serial;
        // A serial number that tells apart outputs with the same (or no)
        // maker and model, as settings and presets key displays by it: the
        // serial when it is a number, else a hash of KWin's UUID for the
        // output (which it works out from the connector when there is no
        // EDID), the same in every process.
        char* end = nullptr;
        auto number = std::strtoul(o.serial.c_str(), &end, 0);
        if (!o.serial.empty() && end != nullptr && *end == '\0') e.serial = static_cast<std::uint32_t>(number);
        else e.serial = compositorHash(o.uuid.empty() ? o.name : o.uuid) & 0x7FFFFFFFu;
        auto name = o.make;
        if (!o.model.empty()) name += (name.empty() ? "" : " ") + o.model;
        e.name = name;
        e.widthCm = (o.physicalWidth + 5) / 10;
        e.heightCm = (o.physicalHeight + 5) / 10;

        std::vector<double> scales(std::begin(kScales), std::end(kScales));
        if (std::none_of(scales.begin(), scales.end(), [&](double scale) { return std::abs(scale - o.scale) < 1e-3; }))
            scales.push_back(o.scale);
        auto keys = modeKeys(o);
        auto* current = o.current();
        for (std::size_t m = 0; m < o.modes.size(); ++m) {
            const auto& mode = o.modes[m];
            if (&mode == current) d.current = static_cast<int>(m);
            auto look = std::to_string(mode.width) + "x" + std::to_string(mode.height) + "@" + std::to_string(mode.refresh);
            d.modes.push_back({keys[m], look, mode.width, mode.height, mode.refresh / 1000.0,
                               mode.refresh > 0 ? 1000.0 / mode.refresh : 0, scales, 1.0, mode.preferred, false});
        }
        if (s.shown(d.id) != nullptr) {
            d.shown = true;
            d.x = o.x;
            d.y = o.y;
            d.scale = o.scale;
            d.transform = static_cast<std::uint32_t>(o.transform);
            std::tie(d.width, d.height) = sizeOf(o);
            for (auto other : s.ids)
                if (auto* p = s.shown(other); p != nullptr && p->x == o.x && p->y == o.y && sizeOf(*p) == sizeOf(o))
                    d.picture.push_back(other);
        }
        state.displays.push_back(std::move(d));
    }
    return state;
}

}  // namespace

struct KdeDisplays::State {
    std::unique_ptr<OutputManagement> outputs;
    os::Clock* clock = nullptr;
    // The devices' state as last read, in KWin's terms.
    Snapshot snapshot;
};

// Works out the whole configuration the changes ask for from the devices'
// state now and sends it as one output configuration.
CGError KdeDisplays::apply(const std::vector<CompositorChange>& changes) {
    forget();
    now();
    const auto& s = state_->snapshot;
    const auto [originX, originY] = origin();
    const std::int64_t ox = originX, oy = originY;
    auto oldMain = mainDisplay();
    std::map<os::DisplayID, Target> targets;
    const std::vector<os::DisplayID>& order = s.ids;
    for (auto id : order) {
        Target t;
        if (auto* o = s.shown(id)) t = {true, o->current(), o->scale, o->x - ox, o->y - oy, o->transform};
        // One that is off keeps the place KWin kept for it, and moves with the layout.
        else if (auto* off = s.output(id)) t = {false, nullptr, off->scale, off->x - ox, off->y - oy, off->transform};
        targets[id] = t;
    }
    auto size = [&](const Target& t) { return layoutSize(*t.mode, t.scale, t.transform); };
    bool originsMoved = false;
    std::map<os::DisplayID, os::DisplayID> mirrors;  // display → its original
    for (auto id : order)
        if (auto original = mirrorOf(id)) mirrors[id] = original;
    auto rightEdge = [&](os::DisplayID except) {
        std::int64_t right = 0;
        for (const auto& [id, other] : targets)
            if (id != except && other.on) right = std::max(right, other.x + size(other).first);
        return right;
    };
    for (const auto& change : changes) {
        auto found = targets.find(change.display);
        if (found == targets.end()) return kIllegalArgument;
        auto& t = found->second;
        switch (change.kind) {
            case CompositorChange::Kind::mode: {
                if (!t.on) return kIllegalArgument;
                auto entries = table(change.display);
                auto entry = std::find_if(entries.begin(), entries.end(), [&](const CompositorModeEntry& e) { return e.number == change.number; });
                if (entry == entries.end()) return kIllegalArgument;
                t.mode = &s.output(change.display)->modes[entry->index];
                t.scale = entry->scale;
                break;
            }
            case CompositorChange::Kind::origin:
                if (!t.on) return kIllegalArgument;
                t.x = change.x;
                t.y = change.y;
                originsMoved = true;
                break;
            case CompositorChange::Kind::rotation:
                if (!t.on) return kIllegalArgument;
                t.transform = static_cast<std::int32_t>(change.transform);
                break;
            case CompositorChange::Kind::mirror:
                if (!t.on) return kIllegalArgument;
                if (change.master == 0) {
                    if (!mirrors.contains(change.display)) break;
                    mirrors.erase(change.display);
                    t.x = rightEdge(change.display);
                    t.y = 0;
                } else {
                    auto master = targets.find(change.master);
                    if (master == targets.end() || !master->second.on) return kIllegalArgument;
                    // A mirror shows the original's picture: a mode of its own with the same size.
                    const KdeMode* same = nullptr;
                    for (const auto& mode : s.output(change.display)->modes)
                        if (mode.width == master->second.mode->width && mode.height == master->second.mode->height &&
                            (same == nullptr || std::abs(mode.refresh - master->second.mode->refresh) <
                                                    std::abs(same->refresh - master->second.mode->refresh)))
                            same = &mode;
                    if (same == nullptr) return kCannotComplete;
                    t = {true, same, master->second.scale, master->second.x, master->second.y, master->second.transform};
                    mirrors[change.display] = mirrors.contains(change.master) ? mirrors[change.master] : change.master;
                }
                break;
            case CompositorChange::Kind::enabled: {
                if (!change.enabled) {
                    t.on = false;
                    mirrors.erase(change.display);
                    break;
                }
                if (t.on) break;
                // KWin keeps a device's place, mode, scale and transform while
                // it is off: it comes back there, or with its preferred mode.
                const auto* o = s.output(change.display);
                const KdeMode* mode = o->current();
                if (mode == nullptr)
                    for (const auto& candidate : o->modes)
                        if (candidate.preferred && mode == nullptr) mode = &candidate;
                if (mode == nullptr && !o->modes.empty()) mode = &o->modes.front();
                if (mode == nullptr) return kCannotComplete;  // a device without modes cannot show anything
                t = {true, mode, o->scale > 0 ? o->scale : 1, o->x - ox, o->y - oy, o->transform};
                break;
            }
        }
    }

    // The displays the change did not place make room for those it did, and
    // none is left apart from the others; then the main display is chosen.
    std::erase_if(mirrors, [&](const auto& entry) { return !targets[entry.first].on || !targets[entry.second].on; });
    std::vector<ChangedDisplay> changed;
    for (auto id : order) {
        const auto& t = targets[id];
        auto d = changedDisplay(id, t.on, t.x, t.y, t.on ? size(t) : std::pair<std::int64_t, std::int64_t>{});
        d.original = mirrors.contains(id) ? mirrors[id] : 0;
        d.mirrorGroup = d.original != 0 ? d.original
                        : std::any_of(mirrors.begin(), mirrors.end(), [&](const auto& m) { return m.second == id; }) ? id
                                                                                                                      : 0;
        changed.push_back(d);
    }
    std::vector<std::uint64_t> named;
    for (const auto& change : changes) named.push_back(change.display);
    settleChange(changed, oldMain, named);
    moveSettled(changed, targets);
    auto main = static_cast<os::DisplayID>(mainAfterChange(changed, oldMain, originsMoved));
    if (main == 0) return kCannotComplete;  // nothing would be left to show the desktop

    // The layout space starts at the top-left of every display; the main
    // display has priority 1, the others follow in the compositor's order.
    const auto [left, top] = topLeft(changed);
    std::vector<os::DisplayID> ranked = {main};
    for (const auto& name : s.order)
        for (auto id : order)
            if (s.output(id)->name == name && targets[id].on && id != main) ranked.push_back(id);
    for (auto id : order)
        if (targets[id].on && std::find(ranked.begin(), ranked.end(), id) == ranked.end()) ranked.push_back(id);
    for (auto id : order)
        if (!targets[id].on) ranked.push_back(id);
    std::vector<OutputSetting> settings;
    std::string sent = "configuration";
    for (auto id : order) {
        const auto& t = targets[id];
        const auto* o = s.output(id);
        OutputSetting setting;
        setting.device = o->handle;
        setting.enabled = t.on;
        setting.priority = static_cast<std::uint32_t>(std::find(ranked.begin(), ranked.end(), id) - ranked.begin()) + 1;
        sent += " " + o->name;
        if (t.on) {
            setting.mode = t.mode->handle;
            setting.x = static_cast<std::int32_t>(t.x - left);
            setting.y = static_cast<std::int32_t>(t.y - top);
            setting.scale = t.scale;
            setting.transform = t.transform;
            char text[160];
            std::snprintf(text, sizeof text, " %dx%d@%d at %d,%d scale %s transform %d priority %u", t.mode->width,
                          t.mode->height, t.mode->refresh, setting.x, setting.y, compositorScaleText(t.scale).c_str(), t.transform,
                          setting.priority);
            sent += text;
        } else {
            // KWin keeps a disabled output's place: it moves with the others,
            // so that `on` finds it beside them again.
            setting.x = static_cast<std::int32_t>(t.x - left);
            setting.y = static_cast<std::int32_t>(t.y - top);
            sent += " off at " + std::to_string(setting.x) + "," + std::to_string(setting.y);
        }
        sent += ";";
        settings.push_back(setting);
    }
    note(sent);
    std::string reason;
    bool applied = state_->outputs->apply(settings, reason);
    forget();
    if (!applied) {
        note("failed: " + reason);
        return kIllegalArgument;
    }
    return kSuccess;
}
std::unique_ptr<KdeDisplays> KdeDisplays::whenNeeded(os::Clock& clock) { return on(sessionOutputManagement(), clock); }

std::unique_ptr<KdeDisplays> KdeDisplays::on(std::unique_ptr<OutputManagement> outputs, os::Clock& clock) {
    auto state = std::make_unique<State>();
    state->outputs = std::move(outputs);
    state->clock = &clock;
    return std::unique_ptr<KdeDisplays>(new KdeDisplays(std::move(state)));
}

// KWin hands out the EDIDs itself: they are read again with each state.
KdeDisplays::KdeDisplays(std::unique_ptr<State> state) : CompositorDisplays(true), state_(std::move(state)) {}
KdeDisplays::~KdeDisplays() = default;

bool KdeDisplays::reach(std::string& error) { return state_->outputs->reach(error); }

std::optional<std::string> KdeDisplays::overrideFilesUnused() {
    return os::localized("KDE Plasma 不读取 HiDPI 覆盖文件：它的缩放模式列在 `modes <显示器> --all` 里，用 `set-mode` 选用",
                         "KDE Plasma reads no HiDPI override files: its scaled modes are listed by `modes <display> --all` "
                         "and chosen with `set-mode`");
}

// Every output into DPMS mode Off, as each reports it back.
std::optional<os::DisplaySleep> KdeDisplays::sleepDisplays() {
    std::lock_guard lock(mutex_);
    reachOrExit();
    auto saving = state_->outputs->powerSave();
    note(saving.outcome == PowerSaving::Outcome::off ? std::string("power saving: every output Off") : "power saving: " + saving.reason);
    return os::DisplaySleep{saving.outcome == PowerSaving::Outcome::off, saving.reason};
}

CompositorState KdeDisplays::read() {
    state_->snapshot = snapshotOf(state_->outputs->state());
    return commonState(state_->snapshot);
}

// The events come on the connection the other calls use: a tenth of a second
// at a time, under the lock.
bool KdeDisplays::waitForChange(int milliseconds) {
    std::lock_guard lock(mutex_);
    reachOrExit();
    return state_->outputs->waitForChange(std::min(milliseconds, 100));
}

// KWin turns every output it shows (in its compositing if the hardware cannot).
CGError KdeDisplays::rotationSupported(os::DisplayID, std::uint32_t) { return kSuccess; }

std::vector<os::ReadinessCheck> KdeDisplays::readiness(bool& reachable) {
    std::lock_guard lock(mutex_);
    std::vector<os::ReadinessCheck> checks;
    std::string error;
    reachable = CompositorDisplays::reachable(error);
    if (!reachable) {
        checks.push_back({"Output management", false, error});
        return checks;
    }
    checks.push_back({"Output management", true, "KWin at WAYLAND_DISPLAY " + state_->outputs->describe()});
    auto screenshot = kwinScreenshotReadiness();
    checks.push_back({"Screenshot service", screenshot.first, screenshot.second});
    return checks;
}

// KWin's screenshot service, asked for the output by its connector's name.
std::variant<os::Image, std::string> KdeDisplays::capture(const os::CaptureRequest& request) {
    std::string name;
    {
        std::lock_guard lock(mutex_);
        auto* d = now().shown(request.display);
        if (d == nullptr) return os::localized("KWin 没有显示这台显示器", "KWin does not show the display");
        name = d->connector;
    }
    return kwinCaptureScreen(name, request.showsCursor);
}

}  // namespace halvane::host
