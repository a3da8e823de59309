// The window server of GNOME on Wayland. A display is a monitor of the
// compositor's current state that belongs to a logical monitor; its ID is a
// hash of its connector name ("DP-1"), which the compositor keeps for the
// monitor on that connector, so every process sees the same number. Bounds
// are in the main display's coordinates (the primary logical monitor's corner
// is (0, 0)), in the compositor's layout space. Every change is one
// ApplyMonitorsConfig call with the temporary method: it lasts for the session,
// and GNOME's own "keep these settings?" prompt, which belongs to the
// persistent method, never appears.
#include "host/gnome/GnomeDisplays.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <tuple>

#include "host/linux/Edid.h"
#include "host/linux/LayoutChange.h"
#include "host/linux/Transactions.h"
#include "os/Files.h"
#include "os/Messages.h"
#include "os/ModeRecord.h"
#include "os/System.h"

namespace halvane::host {
namespace {

constexpr CGError kSuccess = 0;
constexpr CGError kFailure = 1000;
constexpr CGError kIllegalArgument = 1001;
constexpr CGError kCannotComplete = 1004;

constexpr std::uint32_t kModeValid = 0x1, kModeSafe = 0x2, kModeDefault = 0x4, kModeInterlaced = 0x40,
                        kModeNative = 0x2000000;

// ApplyMonitorsConfig's methods.
constexpr std::uint32_t kVerify = 0, kTemporary = 1;
// The compositor's layout modes: logical (sizes divided by the scale) and physical.
constexpr std::uint32_t kLogicalLayout = 1;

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

struct Mode {
    std::string id;  // the compositor's mode ID, what applying names
    std::int32_t width = 0, height = 0;
    double refresh = 0, preferredScale = 1;
    std::vector<double> scales;
    bool current = false, preferred = false, interlaced = false;
};

struct Monitor {
    std::string connector, vendor, product, serial, displayName;
    bool builtin = false;
    std::vector<Mode> modes;
    os::DisplayID id = 0;
};

struct Logical {
    std::int32_t x = 0, y = 0;
    double scale = 1;
    std::uint32_t transform = 0;
    bool primary = false;
    std::vector<std::string> connectors;
};

// One entry of a display's mode table: a mode at one of its scales.
struct Entry {
    const Mode* mode = nullptr;
    double scale = 1;
    std::int32_t number = 0;
    std::uint32_t flags = 0;
};

std::string scaleText(double scale) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", scale);
    return text;
}

// A table entry's number: a hash of the compositor's mode ID (and the scale
// beyond 1), the same in every process and after the compositor restarts.
std::int32_t numberOf(const Mode& mode, double scale) {
    auto key = std::abs(scale - 1) < 1e-6 ? mode.id : mode.id + "*" + scaleText(scale);
    return static_cast<std::int32_t>(fnv1a(key) & 0x7FFFFFFF);
}

bool booleanOf(GVariant* dictionary, const char* key) {
    gboolean value = FALSE;
    return g_variant_lookup(dictionary, key, "b", &value) && value != FALSE;
}

struct Snapshot {
    std::uint32_t serial = 0;
    std::vector<Monitor> monitors;
    std::vector<Logical> logicals;
    std::uint32_t layoutMode = kLogicalLayout;

    const Monitor* monitor(os::DisplayID id) const {
        for (const auto& m : monitors)
            if (m.id == id) return &m;
        return nullptr;
    }
    const Logical* logicalOf(const std::string& connector) const {
        for (const auto& l : logicals)
            if (std::find(l.connectors.begin(), l.connectors.end(), connector) != l.connectors.end()) return &l;
        return nullptr;
    }
    const Mode* currentMode(const Monitor& m) const {
        for (const auto& mode : m.modes)
            if (mode.current) return &mode;
        return nullptr;
    }
    // The logical monitor showing a display; null when it is off.
    const Logical* shown(os::DisplayID id) const {
        auto* m = monitor(id);
        return m != nullptr && currentMode(*m) != nullptr ? logicalOf(m->connector) : nullptr;
    }
};

// The compositor's current state, from GetCurrentState's reply.
Snapshot parseState(GVariant* reply) {
    Snapshot s;
    if (reply == nullptr || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})")))
        return s;
    GVariantIter* monitors = nullptr;
    GVariantIter* logicals = nullptr;
    GVariant* properties = nullptr;
    g_variant_get(reply, "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})@a{sv})", &s.serial, &monitors, &logicals,
                  &properties);
    const gchar *connector = nullptr, *vendor = nullptr, *product = nullptr, *serial = nullptr;
    GVariantIter* modes = nullptr;
    GVariant* monitorProperties = nullptr;
    while (g_variant_iter_loop(monitors, "((&s&s&s&s)a(siiddada{sv})@a{sv})", &connector, &vendor, &product, &serial, &modes,
                               &monitorProperties)) {
        Monitor m;
        m.connector = connector;
        m.vendor = vendor;
        m.product = product;
        m.serial = serial;
        m.id = idOf(m.connector);
        m.builtin = booleanOf(monitorProperties, "is-builtin");
        const gchar* name = nullptr;
        if (g_variant_lookup(monitorProperties, "display-name", "&s", &name)) m.displayName = name;
        const gchar* modeID = nullptr;
        gint32 width = 0, height = 0;
        double refresh = 0, preferredScale = 1;
        GVariantIter* scales = nullptr;
        GVariant* modeProperties = nullptr;
        while (g_variant_iter_loop(modes, "(&siiddad@a{sv})", &modeID, &width,
                                   &height, &refresh, &preferredScale, &scales, &modeProperties)) {
            Mode mode{modeID, width, height, refresh, preferredScale, {}, false, false, false};
            double scale = 0;
            while (g_variant_iter_next(scales, "d", &scale)) mode.scales.push_back(scale);
            mode.current = booleanOf(modeProperties, "is-current");
            mode.preferred = booleanOf(modeProperties, "is-preferred");
            mode.interlaced = booleanOf(modeProperties, "is-interlaced");
            if (mode.scales.empty()) mode.scales.push_back(1);
            m.modes.push_back(std::move(mode));
        }
        s.monitors.push_back(std::move(m));
    }
    g_variant_iter_free(monitors);
    gint32 x = 0, y = 0;
    double scale = 1;
    guint32 transform = 0;
    gboolean primary = FALSE;
    GVariantIter* specs = nullptr;
    GVariant* logicalProperties = nullptr;
    while (g_variant_iter_loop(logicals, "(iiduba(ssss)@a{sv})", &x, &y, &scale, &transform, &primary, &specs,
                               &logicalProperties)) {
        Logical l{x, y, scale, transform, primary != FALSE, {}};
        const gchar* spec = nullptr;
        while (g_variant_iter_next(specs, "(&s&s&s&s)", &spec, nullptr, nullptr, nullptr)) l.connectors.emplace_back(spec);
        s.logicals.push_back(std::move(l));
    }
    g_variant_iter_free(logicals);
    guint32 layoutMode = kLogicalLayout;
    if (g_variant_lookup(properties, "layout-mode", "u", &layoutMode)) s.layoutMode = layoutMode;
    g_variant_unref(properties);
    return s;
}

// The compositor's transforms turn counter-clockwise (4 and above flip
// first); the window server's angles turn clockwise.
std::int32_t degreesOf(std::uint32_t transform) {
    switch (transform & 3) {
        case 1: return 270;
        case 2: return 180;
        case 3: return 90;
        default: return 0;
    }
}
std::optional<std::uint32_t> turnOf(std::int32_t degrees) {
    switch (degrees) {
        case 0: return 0;
        case 90: return 3;
        case 180: return 2;
        case 270: return 1;
        default: return std::nullopt;
    }
}

// A mode's size in the compositor's layout space: turned with the transform,
// and divided by the scale in the logical layout mode.
std::pair<std::int64_t, std::int64_t> layoutSize(const Mode& mode, double scale, std::uint32_t transform,
                                                 std::uint32_t layoutMode) {
    double w = mode.width, h = mode.height;
    if ((transform & 1) != 0) std::swap(w, h);
    if (layoutMode == kLogicalLayout && scale > 0) {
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
    std::uint32_t transform = 0;
};

// What a display is to show after a commit.
struct Target {
    bool on = false;
    const Mode* mode = nullptr;
    double scale = 1;
    std::int64_t x = 0, y = 0;  // the main display's coordinates of before
    std::uint32_t transform = 0;
};

// Where a display switched off by this program stood, kept for the session in
// the runtime folder: its offset from the display that became main, its mode,
// scale and transform, and that display's connector.
struct Place {
    std::int64_t dx = 0, dy = 0;
    std::string mode;
    double scale = 1;
    std::uint32_t transform = 0;
    std::string anchor;
};

std::filesystem::path placesFile() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    auto folder = runtime != nullptr && *runtime == '/' ? std::filesystem::path(runtime) / "halvane"
                                                        : os::xdgFolder("XDG_CACHE_HOME", ".cache") / "halvane";
    return folder / "gnome-places";
}

// One line per connector: connector, dx, dy, mode, scale, transform, anchor,
// separated by tabs. Lines that do not read as a place are skipped.
std::map<std::string, Place> readPlaces() {
    std::map<std::string, Place> places;
    auto contents = os::readRegularFile(placesFile(), 64 * 1024);
    if (contents.status != os::ReadStatus::ok) return places;
    std::istringstream lines(contents.bytes);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            fields.push_back(line.substr(start, tab - start));
        fields.push_back(line.substr(start));
        if (fields.size() != 7 || fields[0].empty()) continue;
        char* end = nullptr;
        Place p;
        p.dx = std::strtoll(fields[1].c_str(), &end, 10);
        if (*end != '\0') continue;
        p.dy = std::strtoll(fields[2].c_str(), &end, 10);
        if (*end != '\0') continue;
        p.mode = fields[3];
        p.scale = std::strtod(fields[4].c_str(), &end);
        if (*end != '\0' || !(p.scale > 0 && p.scale <= 8)) continue;
        auto transform = std::strtoul(fields[5].c_str(), &end, 10);
        if (*end != '\0' || transform > 7) continue;
        p.transform = static_cast<std::uint32_t>(transform);
        p.anchor = fields[6];
        places[fields[0]] = p;
    }
    return places;
}

void writePlaces(const std::map<std::string, Place>& places) {
    auto file = placesFile();
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    std::string text;
    for (const auto& [connector, p] : places) {
        auto clean = [](const std::string& s) { return s.find_first_of("\t\n") == std::string::npos; };
        if (!clean(connector) || !clean(p.mode) || !clean(p.anchor)) continue;
        text += connector + "\t" + std::to_string(p.dx) + "\t" + std::to_string(p.dy) + "\t" + p.mode + "\t" +
                scaleText(p.scale) + "\t" + std::to_string(p.transform) + "\t" + p.anchor + "\n";
    }
    os::writeAtomically(file, text, os::WriteMode::replace, 0600, false);
}

// What a display looks like to a watcher of reconfigurations.
struct Seen {
    bool online = false;
    os::Rect bounds;
    std::string mode;
    double scale = 1;
    std::uint32_t transform = 0;
    bool main = false;
    friend bool operator==(const Seen&, const Seen&) = default;
};

}  // namespace

struct GnomeDisplays::State {
    std::unique_ptr<DisplayConfigService> service;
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

    const Snapshot& now() {
        if (!snapshot) {
            std::string error;
            if (!reached && !service->reach(error)) {
                std::fflush(stdout);
                std::fprintf(stderr, "halvanectl: %s\n", error.c_str());
                std::fflush(stderr);
                std::_Exit(1);
            }
            reached = true;
            auto reply = service->currentState();
            snapshot = parseState(reply.get());
        }
        return *snapshot;
    }
    void forget() { snapshot.reset(); }

    void note(const std::string& line) {
        if (trace) trace(line);
    }

    std::vector<os::DisplayID> online() {
        std::vector<os::DisplayID> ids;
        const auto& s = now();
        for (const auto& m : s.monitors)
            if (s.shown(m.id) != nullptr) ids.push_back(m.id);
        return ids;
    }

    os::DisplayID mainDisplay() {
        const auto& s = now();
        auto ids = online();
        for (auto id : ids)
            if (s.shown(id)->primary) return id;
        for (auto id : ids)
            if (auto* l = s.shown(id); l->x == 0 && l->y == 0) return id;
        return ids.empty() ? 0 : ids.front();
    }

    std::pair<std::int64_t, std::int64_t> origin() {
        auto* l = now().shown(mainDisplay());
        return l != nullptr ? std::pair<std::int64_t, std::int64_t>{l->x, l->y} : std::pair<std::int64_t, std::int64_t>{0, 0};
    }

    // The display a display mirrors: the main display, or the first, of the
    // logical monitor they share.
    os::DisplayID mirrorOf(os::DisplayID id) {
        const auto& s = now();
        auto* l = s.shown(id);
        if (l == nullptr || l->connectors.size() < 2) return 0;
        std::vector<os::DisplayID> group;
        for (const auto& connector : l->connectors)
            if (s.shown(idOf(connector)) == l) group.push_back(idOf(connector));
        if (group.size() < 2) return 0;
        auto main = mainDisplay();
        auto original = std::find(group.begin(), group.end(), main) != group.end() ? main : group.front();
        return original == id ? 0 : original;
    }

    os::Rect boundsOf(os::DisplayID id) {
        const auto& s = now();
        auto* l = s.shown(id);
        if (l == nullptr) return {};
        auto [ox, oy] = origin();
        auto [w, h] = layoutSize(*s.currentMode(*s.monitor(id)), l->scale, l->transform, s.layoutMode);
        return {static_cast<double>(l->x - ox), static_cast<double>(l->y - oy), static_cast<double>(w),
                static_cast<double>(h)};
    }

    // The display's table: each mode at each of its scales, in the compositor's order.
    std::vector<Entry> table(os::DisplayID id) {
        std::vector<Entry> entries;
        auto* m = now().monitor(id);
        if (m == nullptr) return entries;
        for (const auto& mode : m->modes)
            for (double scale : mode.scales) {
                std::uint32_t flags = kModeValid | kModeSafe;
                if (mode.preferred && std::abs(scale - mode.preferredScale) < 1e-6) flags |= kModeDefault | kModeNative;
                if (mode.interlaced) flags |= kModeInterlaced;
                entries.push_back({&mode, scale, numberOf(mode, scale), flags});
            }
        return entries;
    }

    std::optional<Entry> currentEntry(os::DisplayID id) {
        const auto& s = now();
        auto* l = s.shown(id);
        if (l == nullptr) return std::nullopt;
        auto* current = s.currentMode(*s.monitor(id));
        std::optional<Entry> best;
        for (const auto& e : table(id))
            if (e.mode == current && (!best || std::abs(e.scale - l->scale) < std::abs(best->scale - l->scale))) best = e;
        return best;
    }

    const os::Bytes& edid(os::DisplayID id) {
        if (auto known = edids.find(id); known != edids.end()) return known->second;
        os::Bytes bytes;
        auto* m = now().monitor(id);
        if (m != nullptr && edidFallback)
            if (auto found = edidFallback(Output{id, m->connector, m->builtin, {}})) bytes = std::move(*found);
        return edids[id] = std::move(bytes);
    }

    // The EDID's identity where the connector's EDID can be read, else the
    // compositor's: a three-letter maker code and hexadecimal product and
    // serial numbers, as it gives them for a monitor whose EDID it read.
    std::optional<EdidIdentity> identity(os::DisplayID id) {
        if (auto parsed = parseEdid(edid(id))) return parsed;
        auto* m = now().monitor(id);
        if (m == nullptr) return std::nullopt;
        EdidIdentity e;
        if (m->vendor.size() == 3 && std::all_of(m->vendor.begin(), m->vendor.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
            e.vendor = static_cast<std::uint32_t>(((m->vendor[0] - '@') << 10) | ((m->vendor[1] - '@') << 5) | (m->vendor[2] - '@'));
        auto hex = [](const std::string& text) -> std::optional<std::uint32_t> {
            if (text.size() < 3 || text.size() > 10 || !text.starts_with("0x")) return std::nullopt;
            char* end = nullptr;
            auto value = std::strtoul(text.c_str() + 2, &end, 16);
            return *end == '\0' ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(value)) : std::nullopt;
        };
        e.model = hex(m->product).value_or(0);
        if (auto number = hex(m->serial)) e.serial = *number;
        else e.serialText = m->serial;
        e.name = m->displayName;
        return e;
    }

    // One of the identity's numbers; 0 for a display the compositor does not list.
    std::uint32_t identityNumber(os::DisplayID id, std::uint32_t EdidIdentity::*field) {
        std::lock_guard lock(mutex);
        auto found = identity(id);
        return found ? (*found).*field : 0;
    }

    std::string nameOf(os::DisplayID id) {
        auto found = identity(id);
        if (found && !found->name.empty()) return found->name;
        auto* m = now().monitor(id);
        return m != nullptr ? m->connector : std::string();
    }

    std::map<os::DisplayID, Seen> look() {
        std::map<os::DisplayID, Seen> seen;
        const auto& s = now();
        auto main = mainDisplay();
        for (const auto& m : s.monitors) {
            auto* l = s.shown(m.id);
            auto* mode = s.currentMode(m);
            seen[m.id] = {l != nullptr, boundsOf(m.id), l != nullptr && mode != nullptr ? mode->id : "",
                          l != nullptr ? l->scale : 1, l != nullptr ? l->transform : 0, m.id == main};
        }
        return seen;
    }

    // Calls the callbacks for every display whose state changed since `before`.
    void announce(const std::map<os::DisplayID, Seen>& before, const std::map<os::DisplayID, Seen>& after) {
        std::vector<ReconfigurationCallback> callbacksNow;
        {
            std::lock_guard lock(mutex);
            callbacksNow = callbacks;
        }
        announceChanges(before, after, callbacksNow);
    }

    CGError commit(const std::vector<Change>& changes, bool verifyOnly = false);
    CGError commitOnce(const std::vector<Change>& changes, bool verifyOnly, bool ignorePlaces, bool& stale,
                       bool& usedPlace);
};

// Sends the configuration the changes ask for; a configuration the compositor
// finds based on stale information is worked out again from its new state,
// once.
CGError GnomeDisplays::State::commit(const std::vector<Change>& changes, bool verifyOnly) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool stale = false, usedPlace = false;
        auto result = commitOnce(changes, verifyOnly, false, stale, usedPlace);
        // A stored place the compositor refuses is no reason to leave a display dark.
        if (result != kSuccess && !stale && usedPlace) result = commitOnce(changes, verifyOnly, true, stale, usedPlace);
        if (!stale) return result;
    }
    return kFailure;
}

CGError GnomeDisplays::State::commitOnce(const std::vector<Change>& changes, bool verifyOnly, bool ignorePlaces,
                                         bool& stale, bool& usedPlace) {
    forget();
    const auto& s = now();
    const auto [originX, originY] = origin();
    const std::int64_t ox = originX, oy = originY;  // plain names: lambdas below use them
    auto oldMain = mainDisplay();
    std::map<os::DisplayID, Target> targets;
    std::vector<os::DisplayID> order;
    for (const auto& m : s.monitors) {
        order.push_back(m.id);
        Target t;
        if (auto* l = s.shown(m.id)) t = {true, s.currentMode(m), l->scale, l->x - ox, l->y - oy, l->transform};
        targets[m.id] = t;
    }
    auto size = [&](const Target& t) { return layoutSize(*t.mode, t.scale, t.transform, s.layoutMode); };
    auto places = readPlaces();
    bool placesChanged = false, originsMoved = false;
    std::map<os::DisplayID, os::DisplayID> mirrors;  // display → its original, as they stand after the change
    for (auto id : order)
        if (auto original = mirrorOf(id)) mirrors[id] = original;
    auto rightEdge = [&](os::DisplayID except) {
        std::int64_t right = 0;
        for (const auto& [id, other] : targets)
            if (id != except && other.on) right = std::max(right, other.x + size(other).first);
        return right;
    };
    std::vector<std::pair<os::DisplayID, Place>> switchedOff;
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
                    mirrors.erase(change.display);
                    t.x = rightEdge(change.display);
                    t.y = 0;
                } else {
                    auto master = targets.find(change.master);
                    if (master == targets.end() || !master->second.on) return kIllegalArgument;
                    // A mirror shows the original's picture: a mode of its own list with the same size.
                    const Mode* same = nullptr;
                    for (const auto& mode : s.monitor(change.display)->modes)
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
                    if (t.on) {
                        Place p{t.x, t.y, t.mode->id, t.scale, t.transform, ""};
                        switchedOff.emplace_back(change.display, p);
                    }
                    t.on = false;
                    mirrors.erase(change.display);
                    break;
                }
                if (t.on) break;
                const auto* m = s.monitor(change.display);
                auto place = places.find(m->connector);
                const Target* anchor = nullptr;
                if (!ignorePlaces && place != places.end())
                    for (const auto& other : s.monitors)
                        if (other.connector == place->second.anchor && targets[other.id].on) anchor = &targets[other.id];
                const Mode* mode = nullptr;
                for (const auto& candidate : m->modes)
                    if (anchor != nullptr && candidate.id == place->second.mode) mode = &candidate;
                if (mode == nullptr)
                    for (const auto& candidate : m->modes)
                        if (candidate.preferred && mode == nullptr) mode = &candidate;
                if (mode == nullptr && !m->modes.empty()) mode = &m->modes.front();
                if (mode == nullptr) return kCannotComplete;  // a monitor without modes cannot show anything
                t = {true, mode, mode->preferredScale, 0, 0, 0};
                if (anchor != nullptr && mode->id == place->second.mode) {
                    usedPlace = true;
                    t.x = anchor->x + place->second.dx;
                    t.y = anchor->y + place->second.dy;
                    t.transform = place->second.transform;
                    if (std::find_if(mode->scales.begin(), mode->scales.end(),
                                     [&](double sc) { return std::abs(sc - place->second.scale) < 1e-3; }) != mode->scales.end())
                        t.scale = place->second.scale;
                } else {
                    t.x = rightEdge(change.display);
                }
                if (places.erase(m->connector) > 0) placesChanged = true;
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
        d.mirrorGroup = d.original = mirrors.contains(id) ? mirrors[id] : 0;
        if (auto* l = s.shown(id)) {
            auto [w, h] = layoutSize(*s.currentMode(*s.monitor(id)), l->scale, l->transform, s.layoutMode);
            d.unchanged = t.on && d.x == l->x - ox && d.y == l->y - oy && d.width == w && d.height == h;
        }
        changed.push_back(d);
    }
    std::vector<std::uint64_t> named;
    for (const auto& change : changes) named.push_back(change.display);
    settleChange(changed, oldMain, named);
    moveSettled(changed, targets);
    auto main = static_cast<os::DisplayID>(mainAfterChange(changed, oldMain, originsMoved));
    if (main == 0) return kCannotComplete;  // nothing would be left to show the desktop

    // The layout space starts at the top-left of every display.
    const auto [left, top] = topLeft(changed);
    GVariantBuilder logicals;
    g_variant_builder_init(&logicals, G_VARIANT_TYPE("a(iiduba(ssa{sv}))"));
    for (auto id : order) {
        const auto& t = targets[id];
        if (!t.on || mirrors.contains(id)) continue;
        g_variant_builder_open(&logicals, G_VARIANT_TYPE("(iiduba(ssa{sv}))"));
        g_variant_builder_add(&logicals, "i", static_cast<gint32>(t.x - left));
        g_variant_builder_add(&logicals, "i", static_cast<gint32>(t.y - top));
        g_variant_builder_add(&logicals, "d", t.scale);
        g_variant_builder_add(&logicals, "u", t.transform);
        g_variant_builder_add(&logicals, "b", id == main);
        g_variant_builder_open(&logicals, G_VARIANT_TYPE("a(ssa{sv})"));
        for (auto member : order) {
            if (member != id && !(mirrors.contains(member) && mirrors[member] == id)) continue;
            g_variant_builder_add(&logicals, "(ss@a{sv})", s.monitor(member)->connector.c_str(),
                                  targets[member].mode->id.c_str(), g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
        }
        g_variant_builder_close(&logicals);
        g_variant_builder_close(&logicals);
    }
    Variant parameters(g_variant_ref_sink(g_variant_new("(uua(iiduba(ssa{sv}))@a{sv})", s.serial,
                                                        verifyOnly ? kVerify : kTemporary, &logicals,
                                                        g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0))));
    gchar* printed = g_variant_print(parameters.get(), TRUE);
    std::string sent = printed;
    g_free(printed);
    note("ApplyMonitorsConfig " + sent);
    std::string reason;
    auto result = service->apply(parameters.get(), reason);
    if (result == DisplayConfigService::Result::stale) {
        note("stale: " + reason);
        stale = true;
        forget();
        return kFailure;
    }
    if (result == DisplayConfigService::Result::refused) {
        note("refused: " + reason);
        forget();
        return kIllegalArgument;
    }
    if (!verifyOnly) {
        for (auto& [id, place] : switchedOff) {
            place.dx -= targets[main].x;
            place.dy -= targets[main].y;
            place.anchor = s.monitor(main)->connector;
            places[s.monitor(id)->connector] = place;
            placesChanged = true;
        }
        if (placesChanged) writePlaces(places);
    }
    // The state read above describes the displays from before.
    forget();
    return kSuccess;
}

std::unique_ptr<GnomeDisplays> GnomeDisplays::whenNeeded(os::Clock& clock) { return on(sessionDisplayConfig(), clock); }

std::unique_ptr<GnomeDisplays> GnomeDisplays::on(std::unique_ptr<DisplayConfigService> service, os::Clock& clock) {
    auto state = std::make_unique<State>();
    state->service = std::move(service);
    state->clock = &clock;
    return std::unique_ptr<GnomeDisplays>(new GnomeDisplays(std::move(state)));
}

GnomeDisplays::GnomeDisplays(std::unique_ptr<State> state) : state_(std::move(state)) {}
GnomeDisplays::~GnomeDisplays() = default;

void GnomeDisplays::setTrace(std::function<void(const std::string&)> trace) {
    std::lock_guard lock(state_->mutex);
    state_->trace = std::move(trace);
}

std::vector<os::ReadinessCheck> GnomeDisplays::readiness(bool& reachable) {
    std::lock_guard lock(state_->mutex);
    std::vector<os::ReadinessCheck> checks;
    std::string error;
    reachable = state_->reached || state_->service->reach(error);
    if (!reachable) {
        checks.push_back({"Display configuration service", false, error});
        return checks;
    }
    state_->reached = true;
    auto owner = state_->service->describe();
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    checks.push_back({"Display configuration service", true,
                      "org.gnome.Mutter.DisplayConfig" + (owner.empty() ? std::string() : " at " + owner) +
                          (wayland != nullptr && *wayland != '\0' ? ", WAYLAND_DISPLAY " + std::string(wayland) : "")});
    return checks;
}

void GnomeDisplays::waitWatchingServer(std::chrono::nanoseconds duration) {
    using namespace std::chrono;
    auto deadline = steady_clock::now() + duration;
    for (;;) {
        auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0) return;
        bool changed = state_->service->waitForChange(static_cast<int>(left.count()));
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

void GnomeDisplays::setEDIDFallback(std::function<std::optional<os::Bytes>(const Output&)> fallback) {
    std::lock_guard lock(state_->mutex);
    state_->edidFallback = std::move(fallback);
}

std::vector<Output> GnomeDisplays::outputs() {
    std::lock_guard lock(state_->mutex);
    std::vector<Output> list;
    for (auto id : state_->online()) {
        auto* m = state_->now().monitor(id);
        list.push_back({id, m->connector, m->builtin, {}});
    }
    return list;
}

// Each new look at the display list asks the compositor again, so a command
// that waits sees other clients' changes.
std::optional<std::vector<os::DisplayID>> GnomeDisplays::onlineDisplayList(std::uint32_t max) {
    std::lock_guard lock(state_->mutex);
    state_->forget();
    std::vector<os::DisplayID> ids;
    for (auto id : state_->online())
        if (ids.size() < max) ids.push_back(id);
    if (state_->lastSeen.empty()) state_->lastSeen = state_->look();
    return ids;
}

std::optional<std::vector<os::DisplayID>> GnomeDisplays::activeDisplayList(std::uint32_t max) {
    std::lock_guard lock(state_->mutex);
    std::vector<os::DisplayID> ids;
    for (auto id : state_->online())
        if (state_->mirrorOf(id) == 0 && ids.size() < max) ids.push_back(id);
    return ids;
}

os::DisplayID GnomeDisplays::mainDisplayID() {
    std::lock_guard lock(state_->mutex);
    return state_->mainDisplay();
}
std::int32_t GnomeDisplays::isBuiltin(os::DisplayID id) {
    std::lock_guard lock(state_->mutex);
    auto* m = state_->now().monitor(id);
    return m != nullptr && m->builtin ? 1 : 0;
}
std::int32_t GnomeDisplays::isMain(os::DisplayID id) {
    std::lock_guard lock(state_->mutex);
    return id != 0 && state_->mainDisplay() == id ? 1 : 0;
}
std::int32_t GnomeDisplays::isAsleep(os::DisplayID) { return 0; }
std::uint32_t GnomeDisplays::vendorNumber(os::DisplayID id) { return state_->identityNumber(id, &EdidIdentity::vendor); }
std::uint32_t GnomeDisplays::modelNumber(os::DisplayID id) { return state_->identityNumber(id, &EdidIdentity::model); }
std::uint32_t GnomeDisplays::serialNumber(os::DisplayID id) { return state_->identityNumber(id, &EdidIdentity::serial); }
std::uint32_t GnomeDisplays::unitNumber(os::DisplayID id) {
    std::lock_guard lock(state_->mutex);
    auto ids = state_->online();
    auto it = std::find(ids.begin(), ids.end(), id);
    return it == ids.end() ? 0 : static_cast<std::uint32_t>(it - ids.begin());
}
os::Rect GnomeDisplays::bounds(os::DisplayID id) {
    std::lock_guard lock(state_->mutex);
    return state_->boundsOf(id);
}
double GnomeDisplays::rotation(os::DisplayID id) {
    std::lock_guard lock(state_->mutex);
    auto* l = state_->now().shown(id);
    return l != nullptr ? degreesOf(l->transform) : 0.0;
}
os::DisplayID GnomeDisplays::mirrorsDisplay(os::DisplayID id) {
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
    mode->refreshRate = e.mode->refresh;
    mode->ioFlags = e.flags;
    mode->usableForDesktopGUI = true;
    return mode;
}
}  // namespace

std::vector<os::PublicModeRef> GnomeDisplays::allModes(os::DisplayID id) {
    std::lock_guard lock(state_->mutex);
    std::vector<os::PublicModeRef> modes;
    for (const auto& e : state_->table(id)) modes.push_back(publicMode(e));
    return modes;
}

os::PublicModeRef GnomeDisplays::currentMode(os::DisplayID id) {
    std::lock_guard lock(state_->mutex);
    auto e = state_->currentEntry(id);
    return e ? publicMode(*e) : nullptr;
}

CGError GnomeDisplays::beginConfiguration(CGDisplayConfigRef* config) {
    std::lock_guard lock(state_->mutex);
    return state_->open.begin(config) ? kSuccess : kIllegalArgument;
}

namespace {
CGError stage(GnomeDisplays::State& state, CGDisplayConfigRef config, Change change) {
    if (state.now().monitor(change.display) == nullptr) return kIllegalArgument;
    return state.open.stage(config, change) ? kSuccess : kIllegalArgument;
}
}  // namespace

CGError GnomeDisplays::configureMode(CGDisplayConfigRef config, os::DisplayID id, const os::PublicMode& mode) {
    return configurePrivateMode(config, id, mode.ioDisplayModeID);
}
CGError GnomeDisplays::configureOrigin(CGDisplayConfigRef config, os::DisplayID id, std::int32_t x, std::int32_t y) {
    std::lock_guard lock(state_->mutex);
    if (state_->now().shown(id) == nullptr) return kIllegalArgument;
    Change change{Change::Kind::origin};
    change.display = id;
    change.x = x;
    change.y = y;
    return stage(*state_, config, change);
}
CGError GnomeDisplays::configureMirror(CGDisplayConfigRef config, os::DisplayID id, os::DisplayID master) {
    std::lock_guard lock(state_->mutex);
    if (master == id || state_->now().shown(id) == nullptr || (master != 0 && state_->now().shown(master) == nullptr))
        return kIllegalArgument;
    Change change{Change::Kind::mirror};
    change.display = id;
    change.master = master;
    return stage(*state_, config, change);
}
CGError GnomeDisplays::configurePrivateMode(CGDisplayConfigRef config, CGDirectDisplayID id, std::int32_t number) {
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
CGError GnomeDisplays::configureEnabled(CGDisplayConfigRef config, CGDirectDisplayID id, bool enabled) {
    std::lock_guard lock(state_->mutex);
    if (enabled && state_->table(id).empty()) return kIllegalArgument;
    Change change{Change::Kind::enabled};
    change.display = id;
    change.enabled = enabled;
    return stage(*state_, config, change);
}

CGError GnomeDisplays::cancelConfiguration(CGDisplayConfigRef config) {
    std::lock_guard lock(state_->mutex);
    return state_->open.cancel(config) ? kSuccess : kIllegalArgument;
}

CGError GnomeDisplays::completeConfiguration(CGDisplayConfigRef config, std::uint32_t) {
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

std::optional<std::string> GnomeDisplays::displayUUID(os::DisplayID id) {
    std::lock_guard lock(state_->mutex);
    auto* m = state_->now().monitor(id);
    if (m == nullptr) return std::nullopt;
    return host::displayUUID(state_->identity(id), m->connector);
}

std::optional<std::string> GnomeDisplays::colorSpaceName(os::DisplayID id) {
    std::lock_guard lock(state_->mutex);
    if (state_->now().shown(id) == nullptr) return std::nullopt;
    return "kCGColorSpaceSRGB";
}

std::optional<os::TransferFormula> GnomeDisplays::transferFormula(os::DisplayID) { return std::nullopt; }
CGError GnomeDisplays::setTransferFormula(os::DisplayID, const os::TransferFormula&) { return kCannotComplete; }
void GnomeDisplays::restoreColorSyncSettings() {}

void GnomeDisplays::registerReconfigurationCallback(ReconfigurationCallback callback) {
    std::lock_guard lock(state_->mutex);
    state_->callbacks.push_back(std::move(callback));
}

std::vector<os::Screen> GnomeDisplays::screens() {
    std::lock_guard lock(state_->mutex);
    std::vector<os::Screen> list;
    for (auto id : state_->online()) {
        if (state_->mirrorOf(id) != 0) continue;
        os::Screen screen;
        screen.deviceDescription.emplace("NSScreenNumber", static_cast<std::int64_t>(id));
        screen.localizedName = state_->nameOf(id);
        const auto& s = state_->now();
        screen.backingScaleFactor = s.shown(id)->scale;
        if (auto* mode = s.currentMode(*s.monitor(id)); mode != nullptr && mode->refresh > 0)
            screen.maximumRefreshInterval = screen.minimumRefreshInterval = 1.0 / mode->refresh;
        list.push_back(std::move(screen));
    }
    return list;
}

bool GnomeDisplays::preflightAccess() { return true; }
bool GnomeDisplays::requestAccess() { return true; }

std::variant<std::vector<os::ShareableDisplay>, std::string> GnomeDisplays::shareableDisplays() {
    std::lock_guard lock(state_->mutex);
    std::vector<os::ShareableDisplay> list;
    for (auto id : state_->online()) {
        if (state_->mirrorOf(id) != 0) continue;
        auto b = state_->boundsOf(id);
        list.push_back({id, static_cast<std::uint32_t>(b.width), static_cast<std::uint32_t>(b.height)});
    }
    return list;
}

// A Wayland compositor hands pixels only to its screen-cast service, as a
// PipeWire stream; this machine does not take that path.
std::variant<os::Image, std::string> GnomeDisplays::capture(const os::CaptureRequest&) {
    return os::localized("GNOME 只通过它的屏幕录制服务（PipeWire）交出画面，这台机器还不支持", 
                         "GNOME hands out the screen only through its screen-cast service (PipeWire), which this machine does not use yet");
}

CGError GnomeDisplays::modeCount(CGDirectDisplayID id, std::int32_t* count) {
    if (count == nullptr) return kIllegalArgument;
    std::lock_guard lock(state_->mutex);
    if (state_->now().monitor(id) == nullptr) return kIllegalArgument;
    *count = static_cast<std::int32_t>(state_->table(id).size());
    return kSuccess;
}

CGError GnomeDisplays::modeDescription(CGDirectDisplayID id, std::int32_t index, void* record, std::int32_t length) {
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
    fields.refreshRate = static_cast<std::uint32_t>(std::lround(e.mode->refresh));
    auto identity = state_->identity(id);
    fields.dpi = identity && identity->widthCm > 0
                     ? static_cast<std::uint32_t>(std::lround(e.mode->width * 2.54 / identity->widthCm))
                     : 72;
    fields.scale = static_cast<float>(e.scale);
    os::ModeRecord::encode(fields, static_cast<std::uint8_t*>(record));
    return kSuccess;
}

CGError GnomeDisplays::currentModeNumber(CGDirectDisplayID id, std::int32_t* number) {
    if (number == nullptr) return kIllegalArgument;
    std::lock_guard lock(state_->mutex);
    auto e = state_->currentEntry(id);
    if (!e) return kIllegalArgument;
    *number = e->number;
    return kSuccess;
}

// Asking for the angle a display already has is how its support is probed:
// it succeeds when the compositor would take some other angle.
CGError GnomeDisplays::setRotation(CGDirectDisplayID id, std::int32_t degrees) {
    auto wanted = turnOf(degrees);
    std::uint32_t current = 0;
    {
        std::lock_guard lock(state_->mutex);
        state_->forget();
        auto* l = state_->now().shown(id);
        if (l == nullptr || !wanted) return kIllegalArgument;
        current = l->transform;
    }
    auto turnedTo = [&](std::uint32_t turn) {
        Change change{Change::Kind::rotation};
        change.display = id;
        change.transform = (current & 4) | turn;
        return change;
    };
    if ((current & 3) == *wanted) {
        std::lock_guard lock(state_->mutex);
        for (std::uint32_t turn : {3u, 2u, 1u})
            if (turn != (current & 3) && state_->commit({turnedTo(turn)}, /*verifyOnly=*/true) == kSuccess) return kSuccess;
        return kCannotComplete;
    }
    CGDisplayConfigRef config = nullptr;
    beginConfiguration(&config);
    {
        std::lock_guard lock(state_->mutex);
        stage(*state_, config, turnedTo(*wanted));
    }
    return completeConfiguration(config, os::kConfigurePermanently);
}

HVDictionaryRef GnomeDisplays::createInfoDictionary(CGDirectDisplayID id) {
    std::lock_guard lock(state_->mutex);
    if (state_->now().monitor(id) == nullptr) return nullptr;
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
