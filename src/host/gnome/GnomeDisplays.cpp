// The window server of GNOME on Wayland. A display is a monitor of the
// compositor's current state that belongs to a logical monitor; the main
// display is the primary logical monitor's. Every change is one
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
#include <sstream>
#include <tuple>

#include "host/linux/HostModules.h"
#include "host/linux/LayoutChange.h"
#include "os/Files.h"
#include "os/Messages.h"
#include "os/System.h"

namespace halvane::host {
namespace {

// Error codes returned by commit and its helpers; only kSuccess (zero) means the compositor
// accepted the configuration, and the others say how it failed.
constexpr CGError kSuccess = 0;
constexpr CGError kFailure = 1000;
constexpr CGError kIllegalArgument = 1001;
constexpr CGError kCannotComplete = 1004;

// ApplyMonitorsConfig's methods.
constexpr std::uint32_t kVerify = 0, kTemporary = 1;
// The compositor's layout modes: logical (sizes divided by the scale) and physical.
constexpr std::uint32_t kLogicalLayout = 1;

// One entry of a monitor's mode list from GetCurrentState. After parsing, scales always has at
// least one value, because a mode that lists none gets 1.
struct Mode {
    std::string id;  // the compositor's mode ID, what applying names
    std::int32_t width = 0, height = 0;
    double refresh = 0, preferredScale = 1;
    std::vector<double> scales;
    bool current = false, preferred = false, interlaced = false;
};

// A monitor as the compositor reports it. id is computed from the connector with
// compositorDisplayID, and every lookup by display ID in this file matches against it.
struct Monitor {
    std::string connector, vendor, product, serial, displayName;
    bool builtin = false;
    std::vector<Mode> modes;
    os::DisplayID id = 0;
};

// A logical monitor: a region of the layout space with its own scale and transform. When
// connectors names more than one monitor, those monitors show the same picture.
struct Logical {
    std::int32_t x = 0, y = 0;
    double scale = 1;
    std::uint32_t transform = 0;
    bool primary = false;
    std::vector<std::string> connectors;
};

// A missing key, or a value that is not a boolean, counts as false, so absent properties such as
// "is-current" read as unset.
bool booleanOf(GVariant* dictionary, const char* key) {
    gboolean value = FALSE;
    return g_variant_lookup(dictionary, key, "b", &value) && value != FALSE;
}

// layoutMode stays logical when the reply does not give "layout-mode". serial is sent back with
// ApplyMonitorsConfig.
struct Snapshot {
    std::uint32_t serial = 0;
    std::vector<Monitor> monitors;
    std::vector<Logical> logicals;
    std::uint32_t layoutMode = kLogicalLayout;

    // Linear search that returns the first monitor with this ID, or null when there is none.
    const Monitor* monitor(os::DisplayID id) const {
        for (const auto& m : monitors)
            if (m.id == id) return &m;
        return nullptr;
    }
    // The first logical monitor whose connector list includes this connector, or null.
    const Logical* logicalOf(const std::string& connector) const {
        for (const auto& l : logicals)
            if (std::find(l.connectors.begin(), l.connectors.end(), connector) != l.connectors.end()) return &l;
        return nullptr;
    }
    // The first mode marked current, or null when the monitor has none.
    const Mode* currentMode(const Monitor& m) const {
        for (const auto& mode : m.modes)
            if (mode.current) return &mode;
        return nullptr;
    }
    // The logical monitor showing a display; null when it is off.
    const Logical* shown(os::DisplayID id) const {
        // A monitor with no current mode counts as off even if a logical monitor lists its
        // connector. So a non-null result always comes with a non-null currentMode.
        auto* m = monitor(id);
        return m != nullptr && currentMode(*m) != nullptr ? logicalOf(m->connector) : nullptr;
    }
};

// The compositor's current state, from GetCurrentState's reply.
Snapshot parseState(GVariant* reply) {
    Snapshot s;
    // A missing reply, or one of another type, gives an empty snapshot with serial 0. Every later
    // lookup then finds no monitor.
    if (reply == nullptr || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})")))
        return s;
    GVariantIter* monitors = nullptr;
    GVariantIter* logicals = nullptr;
    GVariant* properties = nullptr;
    // The @a{sv} properties come back as a new reference and are released after layout-mode is
    // read. The two iterators are freed once each loop ends.
    g_variant_get(reply, "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})@a{sv})", &s.serial, &monitors, &logicals,
                  &properties);
    const gchar *connector = nullptr, *vendor = nullptr, *product = nullptr, *serial = nullptr;
    GVariantIter* modes = nullptr;
    GVariant* monitorProperties = nullptr;
    // g_variant_iter_loop frees the previous round's values on each turn, so the borrowed &s
    // strings are copied into the Monitor before the next turn. The nested modes iterator and
    // monitorProperties are released by the loop, not here.
    while (g_variant_iter_loop(monitors, "((&s&s&s&s)a(siiddada{sv})@a{sv})", &connector, &vendor, &product, &serial, &modes,
                               &monitorProperties)) {
        Monitor m;
        m.connector = connector;
        m.vendor = vendor;
        m.product = product;
        m.serial = serial;
        m.id = compositorDisplayID(m.connector);
        m.builtin = booleanOf(monitorProperties, "is-builtin");
        const gchar* name = nullptr;
        if (g_variant_lookup(monitorProperties, "display-name", "&s", &name)) m.displayName = name;
        const gchar* modeID = nullptr;
        gint32 width = 0, height = 0;
        double refresh = 0, preferredScale = 1;
        GVariantIter* scales = nullptr;
        GVariant* modeProperties = nullptr;
        // Same borrowing rule as the outer loop: modeID is copied into the Mode, and scales and
        // modeProperties are released by the loop on its next turn.
        while (g_variant_iter_loop(modes, "(&siiddad@a{sv})", &modeID, &width,
                                   &height, &refresh, &preferredScale, &scales, &modeProperties)) {
            Mode mode{modeID, width, height, refresh, preferredScale, {}, false, false, false};
            double scale = 0;
            while (g_variant_iter_next(scales, "d", &scale)) mode.scales.push_back(scale);
            mode.current = booleanOf(modeProperties, "is-current");
            mode.preferred = booleanOf(modeProperties, "is-preferred");
            mode.interlaced = booleanOf(modeProperties, "is-interlaced");
            // Guarantees later code a scale to pick, both for table entries and for the
            // stored-scale check when a display is switched back on.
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
    // When the key is missing or not a u, the snapshot keeps its logical default.
    if (g_variant_lookup(properties, "layout-mode", "u", &layoutMode)) s.layoutMode = layoutMode;
    g_variant_unref(properties);
    return s;
}

// A mode's size in the compositor's layout space: turned with the transform,
// and divided by the scale in the logical layout mode.
std::pair<std::int64_t, std::int64_t> layoutSize(const Mode& mode, double scale, std::uint32_t transform,
                                                 std::uint32_t layoutMode) {
    // Example: a 3840x2160 mode with transform 1 at scale 2 in the logical layout is swapped to
    // 2160x3840 and then rounded to 1080x1920. In the physical layout, or with a non-positive
    // scale, no division happens.
    double w = mode.width, h = mode.height;
    if ((transform & 1) != 0) std::swap(w, h);
    if (layoutMode == kLogicalLayout && scale > 0) {
        w = std::round(w / scale);
        h = std::round(h / scale);
    }
    return {static_cast<std::int64_t>(w), static_cast<std::int64_t>(h)};
}

// What a display is to show after a commit.
struct Target {
    // on false leaves mode null, and size() must not be called on such a target.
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
    // Measured from the display that was main when the place was written.
    std::int64_t dx = 0, dy = 0;
    std::string mode;
    double scale = 1;
    std::uint32_t transform = 0;
    // The main display's connector at switch-off time. A switch-on only uses the place while that
    // connector's display is on.
    std::string anchor;
};

// Uses XDG_RUNTIME_DIR only when it is an absolute path; otherwise the cache folder from
// os::xdgFolder. Either way the file sits in a halvane subfolder, so the runtime choice lasts only
// as long as that folder does.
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
    // The read is capped at 64 KiB. A missing or unreadable file, or any status other than ok,
    // gives an empty map, so no displays have a stored place.
    auto contents = os::readRegularFile(placesFile(), 64 * 1024);
    if (contents.status != os::ReadStatus::ok) return places;
    std::istringstream lines(contents.bytes);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        // Splits at every tab, keeping empty fields. The last substr is pushed even when it is
        // empty, so a line ending in a tab still counts its final field.
        for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            fields.push_back(line.substr(start, tab - start));
        fields.push_back(line.substr(start));
        // The line must have exactly seven fields and a connector. Mode and anchor may be empty.
        if (fields.size() != 7 || fields[0].empty()) continue;
        char* end = nullptr;
        Place p;
        p.dx = std::strtoll(fields[1].c_str(), &end, 10);
        // A number must use the whole field. An empty field also passes and reads as 0, because
        // end then points at the terminator.
        if (*end != '\0') continue;
        p.dy = std::strtoll(fields[2].c_str(), &end, 10);
        if (*end != '\0') continue;
        p.mode = fields[3];
        p.scale = std::strtod(fields[4].c_str(), &end);
        // The scale must lie in (0, 8]. NaN fails the comparison and skips the line.
        if (*end != '\0' || !(p.scale > 0 && p.scale <= 8)) continue;
        auto transform = std::strtoul(fields[5].c_str(), &end, 10);
        // Transforms outside 0..7 are skipped, matching the eight values the compositor's
        // transform field takes.
        if (*end != '\0' || transform > 7) continue;
        p.transform = static_cast<std::uint32_t>(transform);
        p.anchor = fields[6];
        // A later line for the same connector replaces an earlier one.
        places[fields[0]] = p;
    }
    return places;
}

void writePlaces(const std::map<std::string, Place>& places) {
    auto file = placesFile();
    std::error_code ec;
    // Errors are ignored here; a folder that cannot be made shows up only as a failed write.
    std::filesystem::create_directories(file.parent_path(), ec);
    std::string text;
    for (const auto& [connector, p] : places) {
        // A tab or newline inside connector, mode or anchor would break the line format readPlaces
        // expects, so such entries are left out of the file.
        auto clean = [](const std::string& s) { return s.find_first_of("\t\n") == std::string::npos; };
        if (!clean(connector) || !clean(p.mode) || !clean(p.anchor)) continue;
        text += connector + "\t" + std::to_string(p.dx) + "\t" + std::to_string(p.dy) + "\t" + p.mode + "\t" +
                compositorScaleText(p.scale) + "\t" + std::to_string(p.transform) + "\t" + p.anchor + "\n";
    }
    // Replaces the whole file with mode 0600. An empty map writes an empty file, which clears
    // every stored place.
    os::writeAtomically(file, text, os::WriteMode::replace, 0600, false);
}
// The common picture of the compositor's state: a monitor's identity as the
// compositor gives it for a monitor whose EDID it read (a three-letter maker
// code and hexadecimal product and serial numbers), its modes at each of their
// scales, and the logical monitor it belongs to.
CompositorState commonState(const Snapshot& s) {
    CompositorState state;
    auto hex = [](const std::string& text) -> std::optional<std::uint32_t> {
        // Accepts "0x" followed by one to eight characters. Example: "0x1A2B" gives 6699, while
        // "1A2B" or "0x" gives nullopt.
        if (text.size() < 3 || text.size() > 10 || !text.starts_with("0x")) return std::nullopt;
        char* end = nullptr;
        auto value = std::strtoul(text.c_str() + 2, &end, 16);
        return *end == '\0' ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(value)) : std::nullopt;
    };
    for (const auto& m : s.monitors) {
        CompositorDisplay d;
        d.id = m.id;
        d.connector = m.connector;
        d.builtin = m.builtin;
        auto& e = d.stated;
        // EDID's maker code packs three letters as five bits each with 'A' as 1. Example: "ABC"
        // gives (1<<10)|(2<<5)|3 = 1091. Any other vendor text leaves the vendor unset.
        if (m.vendor.size() == 3 && std::all_of(m.vendor.begin(), m.vendor.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
            e.vendor = static_cast<std::uint32_t>(((m.vendor[0] - '@') << 10) | ((m.vendor[1] - '@') << 5) | (m.vendor[2] - '@'));
        // A product that does not read as hex gives model 0. A serial that does not read as hex is
        // kept as text instead.
        e.model = hex(m.product).value_or(0);
        if (auto number = hex(m.serial)) e.serial = *number;
        else e.serialText = m.serial;
        e.name = m.displayName;
        auto* current = s.currentMode(m);
        for (const auto& mode : m.modes) {
            // d.modes receives one entry per monitor mode in the same order, so the index of
            // current matches its position in m.modes.
            if (&mode == current) d.current = static_cast<int>(d.modes.size());
            // The mode ID fills both of the first two fields. The sixth is the frame period
            // 1/refresh, which is 0 for a zero refresh so nothing divides by zero.
            d.modes.push_back({mode.id, mode.id, mode.width, mode.height, mode.refresh, mode.refresh > 0 ? 1.0 / mode.refresh : 0,
                               mode.scales, mode.preferredScale, mode.preferred, mode.interlaced});
        }
        // shown only returns a logical monitor when the display has a current mode, so current is
        // non-null in the layoutSize call below.
        if (auto* l = s.shown(m.id)) {
            d.shown = true;
            d.x = l->x;
            d.y = l->y;
            d.scale = l->scale;
            d.transform = l->transform;
            std::tie(d.width, d.height) = layoutSize(*current, l->scale, l->transform, s.layoutMode);
            // The picture holds every member of this logical monitor that is itself shown, this
            // display included; members without a current mode are left out.
            for (const auto& connector : l->connectors)
                if (s.shown(compositorDisplayID(connector)) == l) d.picture.push_back(compositorDisplayID(connector));
            // Every shown monitor of the primary logical monitor is a main candidate, so a main
            // display and its mirrors all appear.
            if (l->primary) state.mainChoice.push_back(m.id);
        }
        state.displays.push_back(std::move(d));
    }
    return state;
}

}  // namespace

// The service is owned here. The clock is handed to the screen cast module on capture, and the
// snapshot is replaced on every read.
struct GnomeDisplays::State {
    std::unique_ptr<DisplayConfigService> service;
    os::Clock* clock = nullptr;
    // The compositor's state as last read, in its own terms.
    Snapshot snapshot;
};

// Sends the configuration the changes ask for; a configuration the compositor
// finds based on stale information is worked out again from its new state,
// once.
CGError GnomeDisplays::commit(const std::vector<CompositorChange>& changes, bool verifyOnly) {
    // Two rounds at most. A stale reply starts the next round from the compositor's new state, and
    // a second stale reply gives up with kFailure.
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool stale = false, usedPlace = false;
        auto result = commitOnce(changes, verifyOnly, false, stale, usedPlace);
        // A stored place the compositor refuses is no reason to leave a display dark.
        if (result != kSuccess && !stale && usedPlace) result = commitOnce(changes, verifyOnly, true, stale, usedPlace);
        if (!stale) return result;
    }
    return kFailure;
}

CGError GnomeDisplays::commitOnce(const std::vector<CompositorChange>& changes, bool verifyOnly, bool ignorePlaces,
                                  bool& stale, bool& usedPlace) {
    // Drops what is held and reads again, so the configuration is built from the compositor's
    // state right now. s below refers to the snapshot that read fills.
    forget();
    now();
    const auto& s = state_->snapshot;
    // Every target's x and y are taken relative to this origin. Change origins and places use the
    // same frame.
    const auto [originX, originY] = origin();
    const std::int64_t ox = originX, oy = originY;  // plain names: lambdas below use them
    auto oldMain = mainDisplay();
    std::map<os::DisplayID, Target> targets;
    std::vector<os::DisplayID> order;
    // order keeps the compositor's monitor order, so the logical monitors are sent in a stable
    // order. Targets start as the current layout, with off displays marked off.
    for (const auto& m : s.monitors) {
        order.push_back(m.id);
        Target t;
        if (auto* l = s.shown(m.id)) t = {true, s.currentMode(m), l->scale, l->x - ox, l->y - oy, l->transform};
        targets[m.id] = t;
    }
    // Only valid for targets that are on, since an off target has no mode.
    auto size = [&](const Target& t) { return layoutSize(*t.mode, t.scale, t.transform, s.layoutMode); };
    auto places = readPlaces();
    bool placesChanged = false, originsMoved = false;
    // Starts from the mirrors as they stand now; the changes below add and remove entries.
    std::map<os::DisplayID, os::DisplayID> mirrors;  // display → its original, as they stand after the change
    for (auto id : order)
        if (auto original = mirrorOf(id)) mirrors[id] = original;
    // The largest right edge among the other displays that are on, or 0 when there are none. A
    // display placed here starts at y 0 beside the rest.
    auto rightEdge = [&](os::DisplayID except) {
        std::int64_t right = 0;
        for (const auto& [id, other] : targets)
            if (id != except && other.on) right = std::max(right, other.x + size(other).first);
        return right;
    };
    std::vector<std::pair<os::DisplayID, Place>> switchedOff;
    for (const auto& change : changes) {
        auto found = targets.find(change.display);
        // One unknown display makes the whole change fail before anything is sent.
        if (found == targets.end()) return kIllegalArgument;
        auto& t = found->second;
        switch (change.kind) {
            case CompositorChange::Kind::mode: {
                if (!t.on) return kIllegalArgument;
                // A table entry picks both a mode and one of its scales: entry->index indexes the
                // monitor's mode list and entry->scale is the chosen scale.
                auto entries = table(change.display);
                auto entry = std::find_if(entries.begin(), entries.end(), [&](const CompositorModeEntry& e) { return e.number == change.number; });
                if (entry == entries.end()) return kIllegalArgument;
                t.mode = &s.monitor(change.display)->modes[entry->index];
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
                t.transform = change.transform;
                break;
            case CompositorChange::Kind::mirror:
                if (!t.on) return kIllegalArgument;
                // Master 0 ends mirroring; the display then moves right of all others.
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
                    // No mode of the original's size means the display cannot mirror it.
                    if (same == nullptr) return kCannotComplete;
                    // Takes the original's scale, position and transform, so both fall in one
                    // logical monitor.
                    t = {true, same, master->second.scale, master->second.x, master->second.y, master->second.transform};
                    // Mirroring a mirror records the original at the root. Example: B mirrors A,
                    // then C mirrors B, so C maps to A and all three share A's logical monitor.
                    mirrors[change.display] = mirrors.contains(change.master) ? mirrors[change.master] : change.master;
                }
                break;
            case CompositorChange::Kind::enabled: {
                if (!change.enabled) {
                    if (t.on) {
                        // Saved in the old main display's coordinates; they are rebased onto the
                        // new main display once the compositor accepts the change.
                        Place p{t.x, t.y, t.mode->id, t.scale, t.transform, ""};
                        switchedOff.emplace_back(change.display, p);
                    }
                    t.on = false;
                    mirrors.erase(change.display);
                    break;
                }
                // Switching on a display that is already on changes nothing, and its stored place
                // stays.
                if (t.on) break;
                const auto* m = s.monitor(change.display);
                auto place = places.find(m->connector);
                const Target* anchor = nullptr;
                // The anchor must be on in the targets as earlier changes in this list left them.
                if (!ignorePlaces && place != places.end())
                    for (const auto& other : s.monitors)
                        if (other.connector == place->second.anchor && targets[other.id].on) anchor = &targets[other.id];
                const Mode* mode = nullptr;
                // The stored mode only counts when there is an anchor; otherwise the preferred
                // mode is used, then the first listed.
                for (const auto& candidate : m->modes)
                    if (anchor != nullptr && candidate.id == place->second.mode) mode = &candidate;
                if (mode == nullptr)
                    for (const auto& candidate : m->modes)
                        if (candidate.preferred && mode == nullptr) mode = &candidate;
                if (mode == nullptr && !m->modes.empty()) mode = &m->modes.front();
                if (mode == nullptr) return kCannotComplete;  // a monitor without modes cannot show anything
                // A fresh start uses the mode's preferred scale, no transform and the origin; a
                // place or the right edge then moves it.
                t = {true, mode, mode->preferredScale, 0, 0, 0};
                if (anchor != nullptr && mode->id == place->second.mode) {
                    usedPlace = true;
                    t.x = anchor->x + place->second.dx;
                    t.y = anchor->y + place->second.dy;
                    t.transform = place->second.transform;
                    // The stored scale is taken only if this mode still offers it within 0.001;
                    // otherwise the preferred scale stays.
                    if (std::find_if(mode->scales.begin(), mode->scales.end(),
                                     [&](double sc) { return std::abs(sc - place->second.scale) < 1e-3; }) != mode->scales.end())
                        t.scale = place->second.scale;
                } else {
                    t.x = rightEdge(change.display);
                }
                // A place is used up once its display is switched back on, whether or not it
                // applied.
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
        // changed holds one entry per monitor in the same order as order, with no size for
        // displays that are off.
        auto d = changedDisplay(id, t.on, t.x, t.y, t.on ? size(t) : std::pair<std::int64_t, std::int64_t>{});
        d.mirrorGroup = d.original = mirrors.contains(id) ? mirrors[id] : 0;
        changed.push_back(d);
    }
    std::vector<std::uint64_t> named;
    // The displays the changes named, which settleChange treats as placed by the change.
    for (const auto& change : changes) named.push_back(change.display);
    settleChange(changed, oldMain, named);
    moveSettled(changed, targets);
    auto main = static_cast<os::DisplayID>(mainAfterChange(changed, oldMain, originsMoved));
    // Zero means no display would be left to show the desktop.
    if (main == 0) return kCannotComplete;  // nothing would be left to show the desktop

    // The layout space starts at the top-left of every display.
    const auto [left, top] = topLeft(changed);
    GVariantBuilder logicals;
    g_variant_builder_init(&logicals, G_VARIANT_TYPE("a(iiduba(ssa{sv}))"));
    for (auto id : order) {
        const auto& t = targets[id];
        // A mirror is left out here because it is sent as a member of its original's logical
        // monitor.
        if (!t.on || mirrors.contains(id)) continue;
        g_variant_builder_open(&logicals, G_VARIANT_TYPE("(iiduba(ssa{sv}))"));
        g_variant_builder_add(&logicals, "i", static_cast<gint32>(t.x - left));
        g_variant_builder_add(&logicals, "i", static_cast<gint32>(t.y - top));
        g_variant_builder_add(&logicals, "d", t.scale);
        g_variant_builder_add(&logicals, "u", t.transform);
        // Only the main display's logical monitor is marked primary.
        g_variant_builder_add(&logicals, "b", id == main);
        g_variant_builder_open(&logicals, G_VARIANT_TYPE("a(ssa{sv})"));
        for (auto member : order) {
            // The members are the display itself and every display whose recorded original is this
            // one.
            if (member != id && !(mirrors.contains(member) && mirrors[member] == id)) continue;
            g_variant_builder_add(&logicals, "(ss@a{sv})", s.monitor(member)->connector.c_str(),
                                  targets[member].mode->id.c_str(), g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
        }
        g_variant_builder_close(&logicals);
        g_variant_builder_close(&logicals);
    }
    // g_variant_ref_sink takes ownership of the floating value, and Variant releases it. The
    // snapshot's serial is sent with the configuration so the compositor can tell it was built
    // from an older state.
    Variant parameters(g_variant_ref_sink(g_variant_new("(uua(iiduba(ssa{sv}))@a{sv})", s.serial,
                                                        verifyOnly ? kVerify : kTemporary, &logicals,
                                                        g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0))));
    // The configuration is printed in full for the note log.
    gchar* printed = g_variant_print(parameters.get(), TRUE);
    std::string sent = printed;
    g_free(printed);
    note("ApplyMonitorsConfig " + sent);
    std::string reason;
    auto result = state_->service->apply(parameters.get(), reason);
    // commit retries with fresh state; forget makes that next read happen.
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
    // Only a real apply touches stored places; a verify-only probe leaves the file unchanged.
    if (!verifyOnly) {
        for (auto& [id, place] : switchedOff) {
            // Example: a display switched off at (1920, 0) while the new main display sits at
            // (-1280, 0) is stored with dx 3200 from that display.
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
// The session bus service is reached lazily, when a display is first asked about.
std::unique_ptr<GnomeDisplays> GnomeDisplays::whenNeeded(os::Clock& clock) { return on(sessionDisplayConfig(), clock); }

// Builds the state before the constructor, which takes it whole.
std::unique_ptr<GnomeDisplays> GnomeDisplays::on(std::unique_ptr<DisplayConfigService> service, os::Clock& clock) {
    auto state = std::make_unique<State>();
    state->service = std::move(service);
    state->clock = &clock;
    return std::unique_ptr<GnomeDisplays>(new GnomeDisplays(std::move(state)));
}

// The EDIDs come from the connectors, read once a process.
GnomeDisplays::GnomeDisplays(std::unique_ptr<State> state) : CompositorDisplays(false), state_(std::move(state)) {}
// Defined here, where State is a complete type, so unique_ptr<State> can be destroyed.
GnomeDisplays::~GnomeDisplays() = default;

// Forwards to the service, which does the reaching and fills error when the service is absent.
bool GnomeDisplays::reach(std::string& error) { return state_->service->reach(error); }

// Returns the message in the run's language.
std::optional<std::string> GnomeDisplays::overrideFilesUnused() {
    return os::localized("GNOME 不读取 HiDPI 覆盖文件：它的缩放模式列在 `modes <显示器> --all` 里，用 `set-mode` 选用",
                         "GNOME reads no HiDPI override files: its scaled modes are listed by `modes <display> --all` "
                         "and chosen with `set-mode`");
}

// Reports success only when the read-back mode is 3. A different mode becomes the error text, and
// a refusal keeps the service's reason.
std::optional<os::DisplaySleep> GnomeDisplays::sleepDisplays() {
    constexpr std::int32_t kPowerSaveOff = 3;
    std::lock_guard lock(mutex_);
    reachOrExit();
    std::string error;
    auto mode = state_->service->setPowerSaveMode(kPowerSaveOff, error);
    if (mode && *mode == kPowerSaveOff) return os::DisplaySleep{true, {}};
    if (mode) error = os::localized("它的省电模式仍是 " + std::to_string(*mode), "its power-save mode is still " + std::to_string(*mode));
    return os::DisplaySleep{false, os::localized("GNOME 的显示配置服务没有让显示器休眠：" + error,
                                                 "GNOME's display configuration service did not put the displays to sleep: " + error)};
}

// Each read replaces the snapshot that commitOnce builds from. A reply that does not parse gives
// no displays.
CompositorState GnomeDisplays::read() {
    auto reply = state_->service->currentState();
    state_->snapshot = parseState(reply.get());
    return commonState(state_->snapshot);
}

CGError GnomeDisplays::apply(const std::vector<CompositorChange>& changes) { return commit(changes); }

// Forwards to the service's own wait.
bool GnomeDisplays::waitForChange(int milliseconds) { return state_->service->waitForChange(milliseconds); }

// Supported when the compositor would take some other angle.
CGError GnomeDisplays::rotationSupported(os::DisplayID id, std::uint32_t transform) {
    // Example: for transform 1 it tries 3 and then 2, skipping 1. The flip bit (4) is kept in
    // every probe, and each probe is a verify-only commit.
    for (std::uint32_t turn : {3u, 2u, 1u}) {
        if (turn == (transform & 3)) continue;
        CompositorChange change{CompositorChange::Kind::rotation};
        change.display = id;
        change.transform = (transform & 4) | turn;
        if (commit({change}, /*verifyOnly=*/true) == kSuccess) return kSuccess;
    }
    return kCannotComplete;
}

// An unreachable service gives a single failed check, and nothing else is asked.
std::vector<os::ReadinessCheck> GnomeDisplays::readiness(bool& reachable) {
    std::lock_guard lock(mutex_);
    std::vector<os::ReadinessCheck> checks;
    std::string error;
    reachable = CompositorDisplays::reachable(error);
    if (!reachable) {
        checks.push_back({"Display configuration service", false, error});
        return checks;
    }
    auto owner = state_->service->describe();
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    checks.push_back({"Display configuration service", true,
                      "org.gnome.Mutter.DisplayConfig" + (owner.empty() ? std::string() : " at " + owner) +
                          (wayland != nullptr && *wayland != '\0' ? ", WAYLAND_DISPLAY " + std::string(wayland) : "")});
    // What capture needs: the screen cast and a PipeWire daemon.
    using Readiness = void(std::vector<os::ReadinessCheck>*);
    // The screen cast module adds its own checks; when it cannot be loaded, one failed check
    // carries the load error.
    if (auto* cast = moduleFunction<Readiness>("gnome-screencast", "halvane_module_screencast_readiness", error)) {
        std::vector<os::ReadinessCheck> more;
        cast(&more);
        checks.insert(checks.end(), more.begin(), more.end());
    } else {
        checks.push_back({"Screen cast", false, error});
    }
    return checks;
}

// The compositor hands pixels to clients through its screen cast, as a
// PipeWire stream: the screen cast module records the display's connector
// and reads one frame. It is opened here, so no other command loads PipeWire.
std::variant<os::Image, std::string> GnomeDisplays::capture(const os::CaptureRequest& request) {
    // The connector is read under the lock, and the lock is released before the module records, so
    // the capture runs unlocked.
    std::string connector;
    {
        std::lock_guard lock(mutex_);
        auto* d = now().shown(request.display);
        if (d == nullptr) return os::localized("GNOME 没有显示这台显示器", "GNOME does not show the display");
        connector = d->connector;
    }
    using Capture = void(const char*, bool, os::Clock*, std::variant<os::Image, std::string>*);
    std::string error;
    auto* capture = moduleFunction<Capture>("gnome-screencast", "halvane_module_screencast_capture", error);
    // A module that cannot be loaded returns its load error as the result.
    if (capture == nullptr) return error;
    std::variant<os::Image, std::string> image;
    // The module writes either the frame or an error message into image.
    capture(connector.c_str(), request.showsCursor, state_->clock, &image);
    return image;
}

}  // namespace halvane::host
