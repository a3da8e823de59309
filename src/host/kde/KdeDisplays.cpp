// The window server of KDE Plasma on Wayland. A display is an enabled output
// device of KWin; its ID is a hash of its connector name ("DP-1"), which the
// compositor keeps for the monitor on that connector, so every process sees
// the same number. Bounds are in the main display's coordinates (its corner is
// (0, 0)), in KWin's logical layout space (a mode's size divided by the scale).
// Every change is one output configuration: KWin applies it whole or answers
// `failed` and changes nothing.
#include "host/kde/KdeDisplays.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>

#include "host/kde/KWinScreenshot.h"
#include "host/linux/Edid.h"
#include "host/linux/LayoutChange.h"
#include "host/linux/Transactions.h"
#include "os/Messages.h"
#include "os/ModeRecord.h"

namespace halvane::host {
namespace {

constexpr CGError kSuccess = 0;
constexpr CGError kIllegalArgument = 1001;
constexpr CGError kCannotComplete = 1004;

constexpr std::uint32_t kModeValid = 0x1, kModeSafe = 0x2, kModeDefault = 0x4, kModeNative = 0x2000000;

// The scales each mode is offered at: Plasma's own steps up to 200 %, and the
// display's current scale when it is none of them.
constexpr double kScales[] = {1.0, 1.25, 1.5, 1.75, 2.0};

std::uint32_t fnv1a(std::string_view text) {
    std::uint32_t hash = 0x811C9DC5u;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x01000193u;
    }
    return hash;
}

// A display's ID: its connector's name, hashed to 31 bits (never 0).
os::DisplayID idOf(std::string_view connector) {
    auto id = fnv1a(connector) & 0x7FFFFFFFu;
    return id == 0 ? 1 : id;
}

std::string scaleText(double scale) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", scale);
    return text;
}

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

// One entry of a display's mode table: a mode at one of its scales.
struct Entry {
    const KdeMode* mode = nullptr;
    double scale = 1;
    std::int32_t number = 0;
    std::uint32_t flags = 0;
};

// A table entry's number: a hash of the mode's key (and the scale beyond 1),
// the same in every process and after the compositor restarts.
std::int32_t numberOf(const std::string& key, double scale) {
    auto text = std::abs(scale - 1) < 1e-6 ? key : key + "*" + scaleText(scale);
    return static_cast<std::int32_t>(fnv1a(text) & 0x7FFFFFFF);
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
    for (const auto& o : s.outputs) s.ids.push_back(idOf(o.name.empty() ? o.uuid : o.name));
    return s;
}

// wl_output's transforms turn counter-clockwise (4 and above flip first); the
// window server's angles turn clockwise.
std::int32_t degreesOf(std::int32_t transform) {
    switch (transform & 3) {
        case 1: return 270;
        case 2: return 180;
        case 3: return 90;
        default: return 0;
    }
}
std::optional<std::int32_t> turnOf(std::int32_t degrees) {
    switch (degrees) {
        case 0: return 0;
        case 90: return 3;
        case 180: return 2;
        case 270: return 1;
        default: return std::nullopt;
    }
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

struct Change {
    enum class Kind { mode, origin, mirror, enabled, rotation } kind;
    os::DisplayID display = 0;
    std::int32_t number = 0;  // a table entry's number
    std::int32_t x = 0, y = 0;
    os::DisplayID master = 0;
    bool enabled = true;
    std::int32_t transform = 0;
};

// What a display is to show after a commit.
struct Target {
    bool on = false;
    const KdeMode* mode = nullptr;
    double scale = 1;
    std::int64_t x = 0, y = 0;  // the main display's coordinates of before
    std::int32_t transform = 0;
};

// What a display looks like to a watcher of reconfigurations.
struct Seen {
    bool online = false;
    os::Rect bounds;
    std::int32_t width = 0, height = 0, refresh = 0;
    double scale = 1;
    std::int32_t transform = 0;
    bool main = false;
    friend bool operator==(const Seen&, const Seen&) = default;
};

}  // namespace

struct KdeDisplays::State {
    std::unique_ptr<OutputManagement> outputs;
    os::Clock* clock = nullptr;
    std::function<std::optional<os::Bytes>(const Output&)> edidFallback;
    std::function<void(const std::string&)> trace;
    bool reached = false;

    std::recursive_mutex mutex;
    std::optional<Snapshot> snapshot;
    std::map<os::DisplayID, os::Bytes> edids;
    Transactions<Change> open;
    std::vector<ReconfigurationCallback> callbacks;
    std::map<os::DisplayID, Seen> lastSeen;

    void reach() {
        if (reached) return;
        std::string error;
        if (!outputs->reach(error)) {
            std::fflush(stdout);
            std::fprintf(stderr, "halvanectl: %s\n", error.c_str());
            std::fflush(stderr);
            std::_Exit(1);
        }
        reached = true;
    }

    const Snapshot& now() {
        if (!snapshot) {
            reach();
            snapshot = snapshotOf(outputs->state());
        }
        return *snapshot;
    }
    void forget() {
        snapshot.reset();
        edids.clear();
    }

    void note(const std::string& line) {
        if (trace) trace(line);
    }

    std::vector<os::DisplayID> online() {
        std::vector<os::DisplayID> ids;
        const auto& s = now();
        for (auto id : s.ids)
            if (s.shown(id) != nullptr) ids.push_back(id);
        return ids;
    }

    // The first display of the compositor's output order that is on; with no
    // order, the one at the layout's corner, else the first.
    os::DisplayID mainDisplay() {
        const auto& s = now();
        auto ids = online();
        for (const auto& name : s.order)
            for (auto id : ids)
                if (s.shown(id)->name == name) return id;
        for (auto id : ids)
            if (auto* o = s.shown(id); o->x == 0 && o->y == 0) return id;
        return ids.empty() ? 0 : ids.front();
    }

    std::pair<std::int64_t, std::int64_t> origin() {
        auto* o = now().shown(mainDisplay());
        return o != nullptr ? std::pair<std::int64_t, std::int64_t>{o->x, o->y} : std::pair<std::int64_t, std::int64_t>{0, 0};
    }

    std::pair<std::int64_t, std::int64_t> sizeOf(const KdeOutput& o) { return layoutSize(*o.current(), o.scale, o.transform); }

    // Mirroring on KWin is displays at the same place with the same size: the
    // main display, or the first of them, is the original.
    os::DisplayID mirrorOf(os::DisplayID id) {
        const auto& s = now();
        auto* o = s.shown(id);
        if (o == nullptr) return 0;
        std::vector<os::DisplayID> group;
        for (auto other : online()) {
            auto* p = s.shown(other);
            if (p->x == o->x && p->y == o->y && sizeOf(*p) == sizeOf(*o)) group.push_back(other);
        }
        if (group.size() < 2) return 0;
        auto main = mainDisplay();
        auto original = std::find(group.begin(), group.end(), main) != group.end() ? main : group.front();
        return original == id ? 0 : original;
    }

    os::Rect boundsOf(os::DisplayID id) {
        auto* o = now().shown(id);
        if (o == nullptr) return {};
        auto [ox, oy] = origin();
        auto [w, h] = sizeOf(*o);
        return {static_cast<double>(o->x - ox), static_cast<double>(o->y - oy), static_cast<double>(w),
                static_cast<double>(h)};
    }

    // The display's table: each mode at each scale, in the compositor's order.
    std::vector<Entry> table(os::DisplayID id) {
        std::vector<Entry> entries;
        auto* o = now().output(id);
        if (o == nullptr) return entries;
        std::vector<double> scales(std::begin(kScales), std::end(kScales));
        if (std::none_of(scales.begin(), scales.end(), [&](double s) { return std::abs(s - o->scale) < 1e-3; }))
            scales.push_back(o->scale);
        auto keys = modeKeys(*o);
        for (std::size_t i = 0; i < o->modes.size(); ++i)
            for (double scale : scales) {
                const auto& mode = o->modes[i];
                std::uint32_t flags = kModeValid | kModeSafe;
                if (mode.preferred && std::abs(scale - 1) < 1e-6) flags |= kModeDefault | kModeNative;
                entries.push_back({&mode, scale, numberOf(keys[i], scale), flags});
            }
        return entries;
    }

    std::optional<Entry> currentEntry(os::DisplayID id) {
        auto* o = now().shown(id);
        if (o == nullptr) return std::nullopt;
        auto* current = o->current();
        std::optional<Entry> best;
        for (const auto& e : table(id))
            if (e.mode == current && (!best || std::abs(e.scale - o->scale) < std::abs(best->scale - o->scale))) best = e;
        return best;
    }

    // The EDID KWin hands out; the connector's in sysfs when it hands none.
    const os::Bytes& edid(os::DisplayID id) {
        if (auto known = edids.find(id); known != edids.end()) return known->second;
        os::Bytes bytes;
        if (auto* o = now().output(id)) {
            bytes = o->edid;
            if (bytes.empty() && edidFallback)
                if (auto found = edidFallback(Output{id, o->name, builtin(*o), {}})) bytes = std::move(*found);
        }
        return edids[id] = std::move(bytes);
    }

    static bool builtin(const KdeOutput& o) {
        return o.name.starts_with("eDP") || o.name.starts_with("LVDS") || o.name.starts_with("DSI");
    }

    // The EDID's identity where there is one, else the compositor's: the EISA
    // ID as the maker code, the serial as text, make and model as the name.
    std::optional<EdidIdentity> identity(os::DisplayID id) {
        if (auto parsed = parseEdid(edid(id))) return parsed;
        auto* o = now().output(id);
        if (o == nullptr) return std::nullopt;
        EdidIdentity e;
        const auto& v = o->eisaId;
        if (v.size() == 3 && std::all_of(v.begin(), v.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
            e.vendor = static_cast<std::uint32_t>(((v[0] - '@') << 10) | ((v[1] - '@') << 5) | (v[2] - '@'));
        e.serialText = o->serial;
        // A serial number that tells apart outputs with the same (or no)
        // maker and model, as settings and presets key displays by it: the
        // serial when it is a number, else a hash of KWin's UUID for the
        // output (which it works out from the connector when there is no
        // EDID), the same in every process.
        char* end = nullptr;
        auto number = std::strtoul(o->serial.c_str(), &end, 0);
        if (!o->serial.empty() && end != nullptr && *end == '\0') e.serial = static_cast<std::uint32_t>(number);
        else e.serial = fnv1a(o->uuid.empty() ? o->name : o->uuid) & 0x7FFFFFFFu;
        auto name = o->make;
        if (!o->model.empty()) name += (name.empty() ? "" : " ") + o->model;
        e.name = name;
        e.widthCm = (o->physicalWidth + 5) / 10;
        e.heightCm = (o->physicalHeight + 5) / 10;
        return e;
    }

    std::uint32_t identityNumber(os::DisplayID id, std::uint32_t EdidIdentity::*field) {
        std::lock_guard lock(mutex);
        auto found = identity(id);
        return found ? (*found).*field : 0;
    }

    std::string nameOf(os::DisplayID id) {
        auto found = identity(id);
        if (found && !found->name.empty()) return found->name;
        auto* o = now().output(id);
        return o != nullptr ? o->name : std::string();
    }

    std::map<os::DisplayID, Seen> look() {
        std::map<os::DisplayID, Seen> seen;
        const auto& s = now();
        auto main = mainDisplay();
        for (auto id : s.ids) {
            auto* o = s.shown(id);
            Seen v;
            if (o != nullptr) {
                auto* m = o->current();
                v = {true, boundsOf(id), m->width, m->height, m->refresh, o->scale, o->transform, id == main};
            }
            seen[id] = v;
        }
        return seen;
    }

    void announce(const std::map<os::DisplayID, Seen>& before, const std::map<os::DisplayID, Seen>& after) {
        std::vector<ReconfigurationCallback> callbacksNow;
        {
            std::lock_guard lock(mutex);
            callbacksNow = callbacks;
        }
        announceChanges(before, after, callbacksNow);
    }

    CGError commit(const std::vector<Change>& changes);
};

// Works out the whole configuration the changes ask for from the devices'
// state now and sends it as one output configuration.
CGError KdeDisplays::State::commit(const std::vector<Change>& changes) {
    forget();
    const auto& s = now();
    const auto [originX, originY] = origin();
    const std::int64_t ox = originX, oy = originY;
    auto oldMain = mainDisplay();
    std::map<os::DisplayID, Target> targets;
    const std::vector<os::DisplayID>& order = s.ids;
    for (auto id : order) {
        Target t;
        if (auto* o = s.shown(id)) t = {true, o->current(), o->scale, o->x - ox, o->y - oy, o->transform};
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
            case Change::Kind::mode: {
                if (!t.on) return kIllegalArgument;
                auto entries = table(change.display);
                auto entry = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.number == change.number; });
                if (entry == entries.end()) return kIllegalArgument;
                t.mode = entry->mode;
                t.scale = entry->scale;
                break;
            }
            case Change::Kind::origin:
                if (!t.on) return kIllegalArgument;
                t.x = change.x;
                t.y = change.y;
                originsMoved = true;
                break;
            case Change::Kind::rotation:
                if (!t.on) return kIllegalArgument;
                t.transform = change.transform;
                break;
            case Change::Kind::mirror:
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
            case Change::Kind::enabled: {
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
        ChangedDisplay d{id, t.on};
        if (t.on) std::tie(d.width, d.height) = size(t);
        d.x = t.x;
        d.y = t.y;
        d.original = mirrors.contains(id) ? mirrors[id] : 0;
        d.mirrorGroup = d.original != 0 ? d.original
                        : std::any_of(mirrors.begin(), mirrors.end(), [&](const auto& m) { return m.second == id; }) ? id
                                                                                                                      : 0;
        if (auto* o = s.shown(id)) {
            auto [w, h] = sizeOf(*o);
            d.unchanged = t.on && d.x == o->x - ox && d.y == o->y - oy && d.width == w && d.height == h;
        }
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
                          t.mode->height, t.mode->refresh, setting.x, setting.y, scaleText(t.scale).c_str(), t.transform,
                          setting.priority);
            sent += text;
        } else {
            sent += " off";
        }
        sent += ";";
        settings.push_back(setting);
    }
    note(sent);
    std::string reason;
    bool applied = outputs->apply(settings, reason);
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

KdeDisplays::KdeDisplays(std::unique_ptr<State> state) : state_(std::move(state)) {}
KdeDisplays::~KdeDisplays() = default;

void KdeDisplays::setTrace(std::function<void(const std::string&)> trace) {
    std::lock_guard lock(state_->mutex);
    state_->trace = std::move(trace);
}

std::vector<os::ReadinessCheck> KdeDisplays::readiness(bool& reachable) {
    std::lock_guard lock(state_->mutex);
    std::vector<os::ReadinessCheck> checks;
    std::string error;
    reachable = state_->reached || state_->outputs->reach(error);
    if (!reachable) {
        checks.push_back({"Output management", false, error});
        return checks;
    }
    state_->reached = true;
    checks.push_back({"Output management", true, "KWin at WAYLAND_DISPLAY " + state_->outputs->describe()});
    auto screenshot = kwinScreenshotReadiness();
    checks.push_back({"Screenshot service", screenshot.first, screenshot.second});
    return checks;
}

void KdeDisplays::waitWatchingServer(std::chrono::nanoseconds duration) {
    using namespace std::chrono;
    auto deadline = steady_clock::now() + duration;
    for (;;) {
        auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0) return;
        bool changed;
        {
            std::lock_guard lock(state_->mutex);
            state_->reach();
            changed = state_->outputs->waitForChange(static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
        }
        if (!changed) continue;
        std::map<os::DisplayID, Seen> before, after;
        {
            std::lock_guard lock(state_->mutex);
            before = state_->lastSeen;
            state_->forget();
            after = state_->lastSeen = state_->look();
        }
        if (!before.empty()) state_->announce(before, after);
    }
}

void KdeDisplays::setEDIDFallback(std::function<std::optional<os::Bytes>(const Output&)> fallback) {
    std::lock_guard lock(state_->mutex);
    state_->edidFallback = std::move(fallback);
}

std::vector<Output> KdeDisplays::outputs() {
    std::lock_guard lock(state_->mutex);
    std::vector<Output> list;
    for (auto id : state_->online()) {
        auto* o = state_->now().output(id);
        list.push_back({id, o->name, State::builtin(*o), o->edid});
    }
    return list;
}

std::optional<std::vector<os::DisplayID>> KdeDisplays::onlineDisplayList(std::uint32_t max) {
    std::lock_guard lock(state_->mutex);
    state_->forget();
    std::vector<os::DisplayID> ids;
    for (auto id : state_->online())
        if (ids.size() < max) ids.push_back(id);
    if (state_->lastSeen.empty()) state_->lastSeen = state_->look();
    return ids;
}

std::optional<std::vector<os::DisplayID>> KdeDisplays::activeDisplayList(std::uint32_t max) {
    std::lock_guard lock(state_->mutex);
    std::vector<os::DisplayID> ids;
    for (auto id : state_->online())
        if (state_->mirrorOf(id) == 0 && ids.size() < max) ids.push_back(id);
    return ids;
}

os::DisplayID KdeDisplays::mainDisplayID() {
    std::lock_guard lock(state_->mutex);
    return state_->mainDisplay();
}
std::int32_t KdeDisplays::isBuiltin(os::DisplayID id) {
    std::lock_guard lock(state_->mutex);
    auto* o = state_->now().output(id);
    return o != nullptr && State::builtin(*o) ? 1 : 0;
}
std::int32_t KdeDisplays::isMain(os::DisplayID id) {
    std::lock_guard lock(state_->mutex);
    return id != 0 && state_->mainDisplay() == id ? 1 : 0;
}
std::int32_t KdeDisplays::isAsleep(os::DisplayID) { return 0; }
std::uint32_t KdeDisplays::vendorNumber(os::DisplayID id) { return state_->identityNumber(id, &EdidIdentity::vendor); }
std::uint32_t KdeDisplays::modelNumber(os::DisplayID id) { return state_->identityNumber(id, &EdidIdentity::model); }
std::uint32_t KdeDisplays::serialNumber(os::DisplayID id) { return state_->identityNumber(id, &EdidIdentity::serial); }
std::uint32_t KdeDisplays::unitNumber(os::DisplayID id) {
    std::lock_guard lock(state_->mutex);
    auto ids = state_->online();
    auto it = std::find(ids.begin(), ids.end(), id);
    return it == ids.end() ? 0 : static_cast<std::uint32_t>(it - ids.begin());
}
os::Rect KdeDisplays::bounds(os::DisplayID id) {
    std::lock_guard lock(state_->mutex);
    return state_->boundsOf(id);
}
double KdeDisplays::rotation(os::DisplayID id) {
    std::lock_guard lock(state_->mutex);
    auto* o = state_->now().shown(id);
    return o != nullptr ? degreesOf(o->transform) : 0.0;
}
os::DisplayID KdeDisplays::mirrorsDisplay(os::DisplayID id) {
    std::lock_guard lock(state_->mutex);
    return state_->mirrorOf(id);
}

namespace {
os::PublicModeRef publicMode(const Entry& e) {
    auto mode = std::make_shared<os::PublicMode>();
    mode->ioDisplayModeID = e.number;
    mode->pixelWidth = e.mode->width;
    mode->pixelHeight = e.mode->height;
    mode->width = static_cast<std::int64_t>(std::lround(e.mode->width / e.scale));
    mode->height = static_cast<std::int64_t>(std::lround(e.mode->height / e.scale));
    mode->refreshRate = e.mode->refresh / 1000.0;
    mode->ioFlags = e.flags;
    mode->usableForDesktopGUI = true;
    return mode;
}
}  // namespace

std::vector<os::PublicModeRef> KdeDisplays::allModes(os::DisplayID id) {
    std::lock_guard lock(state_->mutex);
    std::vector<os::PublicModeRef> modes;
    for (const auto& e : state_->table(id)) modes.push_back(publicMode(e));
    return modes;
}

os::PublicModeRef KdeDisplays::currentMode(os::DisplayID id) {
    std::lock_guard lock(state_->mutex);
    auto e = state_->currentEntry(id);
    return e ? publicMode(*e) : nullptr;
}

CGError KdeDisplays::beginConfiguration(CGDisplayConfigRef* config) {
    std::lock_guard lock(state_->mutex);
    return state_->open.begin(config) ? kSuccess : kIllegalArgument;
}

namespace {
CGError stage(KdeDisplays::State& state, CGDisplayConfigRef config, Change change) {
    if (state.now().output(change.display) == nullptr) return kIllegalArgument;
    return state.open.stage(config, change) ? kSuccess : kIllegalArgument;
}
}  // namespace

CGError KdeDisplays::configureMode(CGDisplayConfigRef config, os::DisplayID id, const os::PublicMode& mode) {
    return configurePrivateMode(config, id, mode.ioDisplayModeID);
}
CGError KdeDisplays::configureOrigin(CGDisplayConfigRef config, os::DisplayID id, std::int32_t x, std::int32_t y) {
    std::lock_guard lock(state_->mutex);
    if (state_->now().shown(id) == nullptr) return kIllegalArgument;
    Change change{Change::Kind::origin};
    change.display = id;
    change.x = x;
    change.y = y;
    return stage(*state_, config, change);
}
CGError KdeDisplays::configureMirror(CGDisplayConfigRef config, os::DisplayID id, os::DisplayID master) {
    std::lock_guard lock(state_->mutex);
    if (master == id || state_->now().shown(id) == nullptr || (master != 0 && state_->now().shown(master) == nullptr))
        return kIllegalArgument;
    Change change{Change::Kind::mirror};
    change.display = id;
    change.master = master;
    return stage(*state_, config, change);
}
CGError KdeDisplays::configurePrivateMode(CGDisplayConfigRef config, CGDirectDisplayID id, std::int32_t number) {
    std::lock_guard lock(state_->mutex);
    auto entries = state_->table(id);
    if (state_->now().shown(id) == nullptr ||
        std::none_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.number == number; }))
        return kIllegalArgument;
    Change change{Change::Kind::mode};
    change.display = id;
    change.number = number;
    return stage(*state_, config, change);
}
CGError KdeDisplays::configureEnabled(CGDisplayConfigRef config, CGDirectDisplayID id, bool enabled) {
    std::lock_guard lock(state_->mutex);
    if (enabled && state_->table(id).empty()) return kIllegalArgument;
    Change change{Change::Kind::enabled};
    change.display = id;
    change.enabled = enabled;
    return stage(*state_, config, change);
}

CGError KdeDisplays::cancelConfiguration(CGDisplayConfigRef config) {
    std::lock_guard lock(state_->mutex);
    return state_->open.cancel(config) ? kSuccess : kIllegalArgument;
}

CGError KdeDisplays::completeConfiguration(CGDisplayConfigRef config, std::uint32_t) {
    std::map<os::DisplayID, Seen> before, after;
    CGError result = kSuccess;
    {
        std::lock_guard lock(state_->mutex);
        auto changes = state_->open.complete(config);
        if (!changes) return kIllegalArgument;
        state_->forget();
        before = state_->look();
        if (!changes->empty()) result = state_->commit(*changes);
        state_->forget();
        after = state_->lastSeen = state_->look();
    }
    state_->announce(before, after);
    return result;
}

std::optional<std::string> KdeDisplays::displayUUID(os::DisplayID id) {
    std::lock_guard lock(state_->mutex);
    auto* o = state_->now().output(id);
    if (o == nullptr) return std::nullopt;
    return host::displayUUID(state_->identity(id), o->name);
}

std::optional<std::string> KdeDisplays::colorSpaceName(os::DisplayID id) {
    std::lock_guard lock(state_->mutex);
    if (state_->now().shown(id) == nullptr) return std::nullopt;
    return "kCGColorSpaceSRGB";
}

// Night Color is KWin's own: a client gets no gamma ramps.
std::optional<os::TransferFormula> KdeDisplays::transferFormula(os::DisplayID) { return std::nullopt; }
CGError KdeDisplays::setTransferFormula(os::DisplayID, const os::TransferFormula&) { return kCannotComplete; }
void KdeDisplays::restoreColorSyncSettings() {}

void KdeDisplays::registerReconfigurationCallback(ReconfigurationCallback callback) {
    std::lock_guard lock(state_->mutex);
    state_->callbacks.push_back(std::move(callback));
}

std::vector<os::Screen> KdeDisplays::screens() {
    std::lock_guard lock(state_->mutex);
    std::vector<os::Screen> list;
    for (auto id : state_->online()) {
        if (state_->mirrorOf(id) != 0) continue;
        os::Screen screen;
        screen.deviceDescription.emplace("NSScreenNumber", static_cast<std::int64_t>(id));
        screen.localizedName = state_->nameOf(id);
        const auto* o = state_->now().shown(id);
        screen.backingScaleFactor = o->scale;
        if (auto* mode = o->current(); mode != nullptr && mode->refresh > 0)
            screen.maximumRefreshInterval = screen.minimumRefreshInterval = 1000.0 / mode->refresh;
        list.push_back(std::move(screen));
    }
    return list;
}

bool KdeDisplays::preflightAccess() { return true; }
bool KdeDisplays::requestAccess() { return true; }

std::variant<std::vector<os::ShareableDisplay>, std::string> KdeDisplays::shareableDisplays() {
    std::lock_guard lock(state_->mutex);
    std::vector<os::ShareableDisplay> list;
    for (auto id : state_->online()) {
        if (state_->mirrorOf(id) != 0) continue;
        auto b = state_->boundsOf(id);
        list.push_back({id, static_cast<std::uint32_t>(b.width), static_cast<std::uint32_t>(b.height)});
    }
    return list;
}

// KWin's screenshot service, asked for the output by its connector's name.
std::variant<os::Image, std::string> KdeDisplays::capture(const os::CaptureRequest& request) {
    std::string name;
    {
        std::lock_guard lock(state_->mutex);
        auto* o = state_->now().shown(request.display);
        if (o == nullptr) return os::localized("KWin 没有显示这台显示器", "KWin does not show the display");
        name = o->name;
    }
    return kwinCaptureScreen(name, request.showsCursor);
}

CGError KdeDisplays::modeCount(CGDirectDisplayID id, std::int32_t* count) {
    if (count == nullptr) return kIllegalArgument;
    std::lock_guard lock(state_->mutex);
    if (state_->now().output(id) == nullptr) return kIllegalArgument;
    *count = static_cast<std::int32_t>(state_->table(id).size());
    return kSuccess;
}

CGError KdeDisplays::modeDescription(CGDirectDisplayID id, std::int32_t index, void* record, std::int32_t length) {
    if (record == nullptr || length < static_cast<std::int32_t>(os::ModeRecord::Layout::size)) return kIllegalArgument;
    std::lock_guard lock(state_->mutex);
    auto entries = state_->table(id);
    if (index < 0 || static_cast<std::size_t>(index) >= entries.size()) return kIllegalArgument;
    const auto& e = entries[static_cast<std::size_t>(index)];
    os::ModeRecord::Fields fields;
    fields.number = e.number;
    fields.flags = e.flags;
    fields.pixelWidth = static_cast<std::uint32_t>(e.mode->width);
    fields.pixelHeight = static_cast<std::uint32_t>(e.mode->height);
    fields.width = static_cast<std::uint32_t>(std::lround(e.mode->width / e.scale));
    fields.height = static_cast<std::uint32_t>(std::lround(e.mode->height / e.scale));
    fields.refreshRate = static_cast<std::uint32_t>(std::lround(e.mode->refresh / 1000.0));
    auto identity = state_->identity(id);
    fields.dpi = identity && identity->widthCm > 0
                     ? static_cast<std::uint32_t>(std::lround(e.mode->width * 2.54 / identity->widthCm))
                     : 72;
    fields.scale = static_cast<float>(e.scale);
    os::ModeRecord::encode(fields, static_cast<std::uint8_t*>(record));
    return kSuccess;
}

CGError KdeDisplays::currentModeNumber(CGDirectDisplayID id, std::int32_t* number) {
    if (number == nullptr) return kIllegalArgument;
    std::lock_guard lock(state_->mutex);
    auto e = state_->currentEntry(id);
    if (!e) return kIllegalArgument;
    *number = e->number;
    return kSuccess;
}

// Asking for the angle a display already has is how its support is probed:
// KWin turns every output it shows (in its compositing if the hardware cannot).
CGError KdeDisplays::setRotation(CGDirectDisplayID id, std::int32_t degrees) {
    auto wanted = turnOf(degrees);
    std::int32_t current = 0;
    {
        std::lock_guard lock(state_->mutex);
        state_->forget();
        auto* o = state_->now().shown(id);
        if (o == nullptr || !wanted) return kIllegalArgument;
        current = o->transform;
    }
    if ((current & 3) == *wanted) return kSuccess;
    CGDisplayConfigRef config = nullptr;
    beginConfiguration(&config);
    {
        std::lock_guard lock(state_->mutex);
        Change change{Change::Kind::rotation};
        change.display = id;
        change.transform = (current & 4) | *wanted;
        stage(*state_, config, change);
    }
    return completeConfiguration(config, os::kConfigurePermanently);
}

HVDictionaryRef KdeDisplays::createInfoDictionary(CGDirectDisplayID id) {
    std::lock_guard lock(state_->mutex);
    if (state_->now().output(id) == nullptr) return nullptr;
    os::PropertyDictionary info;
    if (auto edid = state_->identity(id)) {
        addIdentity(*edid, info);
        if (edid->widthCm > 0 && edid->heightCm > 0) {
            info.emplace("DisplayHorizontalImageSize", static_cast<std::int64_t>(edid->widthCm) * 10);
            info.emplace("DisplayVerticalImageSize", static_cast<std::int64_t>(edid->heightCm) * 10);
        }
    }
    return new os::PropertyValue(std::move(info));
}

}  // namespace halvane::host
