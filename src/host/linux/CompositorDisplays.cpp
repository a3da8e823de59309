/*
 * Turns the state a Wayland compositor reports into the window server's display, mode and
 * configuration calls. A CompositorState snapshot is read through the backend's reach and read on
 * first use, and reused until forget drops it. The public calls lock mutex_ and derive IDs, the
 * main display, bounds, mirroring and mode tables from that snapshot. The configure calls stage
 * changes in open_, and completion sends them as one list through apply. Completion, and a change
 * seen while waiting, compares a look before and after and hands both to the registered callbacks
 * outside the lock.
 */
#include "host/linux/CompositorDisplays.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "os/Messages.h"
#include "os/ModeRecord.h"

namespace halvane::host {
namespace {

constexpr CGError kSuccess = 0;
constexpr CGError kIllegalArgument = 1001;
constexpr CGError kCannotComplete = 1004;

// ioFlags bits that table gives each entry.
constexpr std::uint32_t kModeValid = 0x1, kModeSafe = 0x2, kModeDefault = 0x4, kModeInterlaced = 0x40,
                        kModeNative = 0x2000000;

// A table entry's number: a hash of the mode's key (and the scale beyond 1),
// the same in every process and after the compositor restarts.
std::int32_t numberOf(const std::string& key, double scale) {
    // A scale within 1e-6 of 1 adds nothing to the key. Any other scale adds its text to three
    // decimals, so 1.5 hashes key + "*1.500", and scales that round alike share a number. Clearing
    // the top bit makes the number a non-negative int32.
    auto text = std::abs(scale - 1) < 1e-6 ? key : key + "*" + compositorScaleText(scale);
    return static_cast<std::int32_t>(compositorHash(text) & 0x7FFFFFFF);
}

// The compositor's transforms turn counter-clockwise (4 and above flip
// first); the window server's angles turn clockwise.
std::int32_t degreesOf(std::uint32_t transform) {
    // Only the turn bits count; a flip bit does not change the angle. Example: transform 5 is a
    // flip with turn 1, reported as 270 degrees.
    switch (transform & 3) {
        case 1: return 270;
        case 2: return 180;
        case 3: return 90;
        default: return 0;
    }
}
std::optional<std::uint32_t> turnOf(std::int32_t degrees) {
    // The inverse for the four right angles. Any other angle, even 360 or -90, is absent, and
    // setRotation rejects it.
    switch (degrees) {
        case 0: return 0;
        case 90: return 3;
        case 180: return 2;
        case 270: return 1;
        default: return std::nullopt;
    }
}

// Pixel sizes are the mode's own. Width and height are points: the pixels divided by the entry's
// scale and rounded, so 3840 x 2160 at scale 1.5 gives 2560 x 1440.
os::PublicModeRef publicMode(const CompositorModeEntry& e) {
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

// Each byte is XORed in and then multiplied, so the hash depends on every byte and its order.
// Unsigned arithmetic wraps, so the result is the same on every run.
std::uint32_t compositorHash(std::string_view text) {
    std::uint32_t hash = 0x811C9DC5u;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x01000193u;
    }
    return hash;
}

// The top bit is cleared to keep IDs non-negative. A hash of 0 becomes 1, because 0 is what
// mainDisplay and mirrorOf return for none.
os::DisplayID compositorDisplayID(std::string_view connector) {
    auto id = compositorHash(connector) & 0x7FFFFFFFu;
    return id == 0 ? 1 : id;
}

// Three decimals: 1.25 gives "1.250".
std::string compositorScaleText(double scale) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", scale);
    return text;
}

CompositorDisplays::CompositorDisplays(bool edidsPerState) : edidsPerState_(edidsPerState) {}
CompositorDisplays::~CompositorDisplays() = default;

// Ends the run when the compositor cannot be reached; once reach succeeds it is not called again.
void CompositorDisplays::reachOrExit() {
    if (reached_) return;
    std::string error;
    if (!reach(error)) os::endRun(os::MachineFailure::unavailable, error);
    reached_ = true;
}

// Like reachOrExit, but it returns false with the error instead of ending the run. reached_ stays
// clear, so the next call tries again.
bool CompositorDisplays::reachable(std::string& error) {
    if (!reached_ && !reach(error)) return false;
    reached_ = true;
    return true;
}

// The snapshot is read once and reused until forget; the compositor is reached first, and the run
// ends if it cannot be. References into the snapshot, including the mode pointers in table
// entries, stay valid only until the next forget.
const CompositorState& CompositorDisplays::now() {
    if (!snapshot_) {
        reachOrExit();
        snapshot_ = read();
    }
    return *snapshot_;
}

// EDIDs are dropped with the snapshot only when the constructor asked for it; otherwise each stays
// cached for the object's lifetime.
void CompositorDisplays::forget() {
    snapshot_.reset();
    if (edidsPerState_) edids_.clear();
}

// Lines go nowhere until setTrace gives a sink.
void CompositorDisplays::note(const std::string& line) {
    if (trace_) trace_(line);
}

// IDs of the displays the compositor shows, in the snapshot's order; unitNumber numbers displays
// by this order.
std::vector<os::DisplayID> CompositorDisplays::online() {
    std::vector<os::DisplayID> ids;
    for (const auto& d : now().displays)
        if (d.shown) ids.push_back(d.id);
    return ids;
}

// The first display the compositor names as main that is on; else the one at
// the layout's corner, else the first.
os::DisplayID CompositorDisplays::mainDisplay() {
    const auto& s = now();
    auto ids = online();
    for (auto id : s.mainChoice)
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) return id;
    for (auto id : ids)
        if (auto* d = s.shown(id); d->x == 0 && d->y == 0) return id;
    // 0 when no display is shown.
    return ids.empty() ? 0 : ids.front();
}

// Position of the main display, or (0, 0) when none is shown. boundsOf subtracts it, so the main
// display's bounds start at (0, 0).
std::pair<std::int64_t, std::int64_t> CompositorDisplays::origin() {
    auto* d = now().shown(mainDisplay());
    return d != nullptr ? std::pair<std::int64_t, std::int64_t>{d->x, d->y} : std::pair<std::int64_t, std::int64_t>{0, 0};
}

// A display mirrors when its picture group holds two or more displays. The group's original is the
// main display when the group contains it, else the group's first, and the original itself reports
// 0. Example: group {A, B} with B main gives mirrorOf(A) = B and mirrorOf(B) = 0.
os::DisplayID CompositorDisplays::mirrorOf(os::DisplayID id) {
    auto* d = now().shown(id);
    if (d == nullptr || d->picture.size() < 2) return 0;
    const auto& group = d->picture;
    auto main = mainDisplay();
    auto original = std::find(group.begin(), group.end(), main) != group.end() ? main : group.front();
    return original == id ? 0 : original;
}

os::Rect CompositorDisplays::boundsOf(os::DisplayID id) {
    auto* d = now().shown(id);
    if (d == nullptr) return {};
    // Example: with main at (1920, 0), a display at (0, 0) gets bounds starting at (-1920, 0).
    auto [ox, oy] = origin();
    return {static_cast<double>(d->x - ox), static_cast<double>(d->y - oy), static_cast<double>(d->width),
            static_cast<double>(d->height)};
}

// One entry per mode and per scale the mode offers, in mode order and then scale order;
// modeDescription's index follows this order. Every entry carries kModeValid and kModeSafe. Only
// the preferred mode at its native scale also gets default and native. Example: a preferred mode
// with scales {1, 2} and native scale 2 gives two entries, and only the second is flagged default.
std::vector<CompositorModeEntry> CompositorDisplays::table(os::DisplayID id) {
    std::vector<CompositorModeEntry> entries;
    auto* d = now().display(id);
    if (d == nullptr) return entries;
    for (std::size_t i = 0; i < d->modes.size(); ++i) {
        const auto& mode = d->modes[i];
        for (double scale : mode.scales) {
            std::uint32_t flags = kModeValid | kModeSafe;
            if (mode.preferred && std::abs(scale - mode.nativeScale) < 1e-6) flags |= kModeDefault | kModeNative;
            if (mode.interlaced) flags |= kModeInterlaced;
            entries.push_back({&mode, i, scale, numberOf(mode.key, scale), flags});
        }
    }
    return entries;
}

// The entry of the current mode at the scale nearest the display's.
std::optional<CompositorModeEntry> CompositorDisplays::currentEntry(os::DisplayID id) {
    auto* d = now().shown(id);
    if (d == nullptr) return std::nullopt;
    auto* current = d->currentMode();
    std::optional<CompositorModeEntry> best;
    for (const auto& e : table(id))
        if (e.mode == current && (!best || std::abs(e.scale - d->scale) < std::abs(best->scale - d->scale))) best = e;
    return best;
}

// The EDID the compositor hands out; the connector's, from the fallback, when
// it hands none.
const os::Bytes& CompositorDisplays::edid(os::DisplayID id) {
    // Cached per ID, empty results included, so the fallback is asked at most once per ID while
    // the cache lasts. The returned reference points into edids_ and stays valid until forget
    // clears it.
    if (auto known = edids_.find(id); known != edids_.end()) return known->second;
    os::Bytes bytes;
    if (auto* d = now().display(id)) {
        bytes = d->edid;
        if (bytes.empty() && edidFallback_)
            if (auto found = edidFallback_(Output{id, d->connector, d->builtin, {}})) bytes = std::move(*found);
    }
    return edids_[id] = std::move(bytes);
}

// The EDID's identity where there is one, else the compositor's.
std::optional<EdidIdentity> CompositorDisplays::identity(os::DisplayID id) {
    // A parsed EDID wins over what the compositor states, even where the two differ.
    if (auto parsed = parseEdid(edid(id))) return parsed;
    auto* d = now().display(id);
    if (d == nullptr) return std::nullopt;
    return d->stated;
}

// One of the identity's numbers; 0 for a display the compositor does not list.
std::uint32_t CompositorDisplays::identityNumber(os::DisplayID id, std::uint32_t EdidIdentity::*field) {
    // Takes the lock itself, since the three number getters call it directly.
    std::lock_guard lock(mutex_);
    auto found = identity(id);
    return found ? (*found).*field : 0;
}

std::string CompositorDisplays::nameOf(os::DisplayID id) {
    // The EDID's name when it has one, else the connector, else empty for a display the snapshot
    // does not list.
    auto found = identity(id);
    if (found && !found->name.empty()) return found->name;
    auto* d = now().display(id);
    return d != nullptr ? d->connector : std::string();
}

// Observed state per display. Shown displays carry bounds, the current mode's look, scale,
// transform and whether they are main. Others keep a default Seen, so a display turning on or off
// shows up as a difference.
std::map<os::DisplayID, CompositorDisplays::Seen> CompositorDisplays::look() {
    std::map<os::DisplayID, Seen> seen;
    const auto& s = now();
    auto main = mainDisplay();
    for (const auto& d : s.displays) {
        Seen v;
        if (d.shown) v = {true, boundsOf(d.id), d.currentMode()->look, d.scale, d.transform, d.id == main};
        seen[d.id] = v;
    }
    return seen;
}

// Calls the callbacks for every display whose state changed since `before`.
void CompositorDisplays::announce(const std::map<os::DisplayID, Seen>& before, const std::map<os::DisplayID, Seen>& after) {
    // The callbacks are copied under the lock and run after it is released, so a callback may call
    // this object's locking methods.
    std::vector<ReconfigurationCallback> callbacksNow;
    {
        std::lock_guard lock(mutex_);
        callbacksNow = callbacks_;
    }
    announceChanges(before, after, callbacksNow);
}

void CompositorDisplays::setTrace(std::function<void(const std::string&)> trace) {
    std::lock_guard lock(mutex_);
    trace_ = std::move(trace);
}

// Returns only at the deadline. waitForChange gets the time left, rounded down to milliseconds; on
// false the loop only measures again. On a change the snapshot is reread and compared with
// lastSeen_. Callbacks run only when an earlier look exists, so the first look becomes the
// baseline without an announcement.
void CompositorDisplays::waitWatchingServer(std::chrono::nanoseconds duration) {
    using namespace std::chrono;
    auto deadline = steady_clock::now() + duration;
    for (;;) {
        auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0) return;
        if (!waitForChange(static_cast<int>(left.count()))) continue;
        std::map<os::DisplayID, Seen> before, after;
        {
            std::lock_guard lock(mutex_);
            before = lastSeen_;
            forget();
            after = lastSeen_ = look();
        }
        if (!before.empty()) announce(before, after);
    }
}

void CompositorDisplays::setEDIDFallback(std::function<std::optional<os::Bytes>(const Output&)> fallback) {
    std::lock_guard lock(mutex_);
    // Used by edid() from then on; EDIDs already cached are kept.
    edidFallback_ = std::move(fallback);
}

std::vector<Output> CompositorDisplays::outputs() {
    std::lock_guard lock(mutex_);
    std::vector<Output> list;
    for (auto id : online()) {
        auto* d = now().display(id);
        // Carries the compositor's own EDID bytes, not the fallback's.
        list.push_back({id, d->connector, d->builtin, d->edid});
    }
    return list;
}

// Each new look at the display list asks the compositor again, so a command
// that waits sees other clients' changes.
std::optional<std::vector<os::DisplayID>> CompositorDisplays::onlineDisplayList(std::uint32_t max) {
    // forget comes first, so each call rereads the compositor. IDs beyond max are dropped. The
    // first call also records lastSeen_, the baseline that waitWatchingServer compares with.
    std::lock_guard lock(mutex_);
    forget();
    std::vector<os::DisplayID> ids;
    for (auto id : online())
        if (ids.size() < max) ids.push_back(id);
    if (lastSeen_.empty()) lastSeen_ = look();
    return ids;
}

std::optional<std::vector<os::DisplayID>> CompositorDisplays::activeDisplayList(std::uint32_t max) {
    std::lock_guard lock(mutex_);
    std::vector<os::DisplayID> ids;
    // Displays that mirror another are left out, and each group's original stays. Unlike
    // onlineDisplayList, this reuses the snapshot.
    for (auto id : online())
        if (mirrorOf(id) == 0 && ids.size() < max) ids.push_back(id);
    return ids;
}

os::DisplayID CompositorDisplays::mainDisplayID() {
    std::lock_guard lock(mutex_);
    return mainDisplay();
}
std::int32_t CompositorDisplays::isBuiltin(os::DisplayID id) {
    std::lock_guard lock(mutex_);
    auto* d = now().display(id);
    return d != nullptr && d->builtin ? 1 : 0;
}
std::int32_t CompositorDisplays::isMain(os::DisplayID id) {
    std::lock_guard lock(mutex_);
    // ID 0 is never main, even though mainDisplay returns 0 when no display is shown.
    return id != 0 && mainDisplay() == id ? 1 : 0;
}
std::int32_t CompositorDisplays::isAsleep(os::DisplayID) { return 0; }
std::uint32_t CompositorDisplays::vendorNumber(os::DisplayID id) { return identityNumber(id, &EdidIdentity::vendor); }
std::uint32_t CompositorDisplays::modelNumber(os::DisplayID id) { return identityNumber(id, &EdidIdentity::model); }
std::uint32_t CompositorDisplays::serialNumber(os::DisplayID id) { return identityNumber(id, &EdidIdentity::serial); }
std::uint32_t CompositorDisplays::unitNumber(os::DisplayID id) {
    std::lock_guard lock(mutex_);
    auto ids = online();
    auto it = std::find(ids.begin(), ids.end(), id);
    // Position among the shown displays: the third one gives 2.
    return it == ids.end() ? 0 : static_cast<std::uint32_t>(it - ids.begin());
}
os::Rect CompositorDisplays::bounds(os::DisplayID id) {
    std::lock_guard lock(mutex_);
    return boundsOf(id);
}
double CompositorDisplays::rotation(os::DisplayID id) {
    std::lock_guard lock(mutex_);
    auto* d = now().shown(id);
    // Clockwise degrees from the transform's turn bits; 0 for a display not shown.
    return d != nullptr ? degreesOf(d->transform) : 0.0;
}
os::DisplayID CompositorDisplays::mirrorsDisplay(os::DisplayID id) {
    std::lock_guard lock(mutex_);
    return mirrorOf(id);
}
std::string CompositorDisplays::connectorName(os::DisplayID id) {
    std::lock_guard lock(mutex_);
    auto* d = now().display(id);
    return d != nullptr ? d->connector : std::string();
}

std::vector<os::PublicModeRef> CompositorDisplays::allModes(os::DisplayID id) {
    std::lock_guard lock(mutex_);
    std::vector<os::PublicModeRef> modes;
    for (const auto& e : table(id)) modes.push_back(publicMode(e));
    return modes;
}

os::PublicModeRef CompositorDisplays::currentMode(os::DisplayID id) {
    std::lock_guard lock(mutex_);
    auto e = currentEntry(id);
    return e ? publicMode(*e) : nullptr;
}

CGError CompositorDisplays::beginConfiguration(CGDisplayConfigRef* config) {
    std::lock_guard lock(mutex_);
    return open_.begin(config) ? kSuccess : kIllegalArgument;
}

CGError CompositorDisplays::stage(CGDisplayConfigRef config, const CompositorChange& change) {
    // Called with mutex_ held by the configure methods. A change for a display the snapshot does
    // not list is refused before open_ sees it.
    if (now().display(change.display) == nullptr) return kIllegalArgument;
    return open_.stage(config, change) ? kSuccess : kIllegalArgument;
}

CGError CompositorDisplays::configureMode(CGDisplayConfigRef config, os::DisplayID id, const os::PublicMode& mode) {
    // Modes are staged by table number, so a PublicMode from allModes or currentMode is passed on
    // by its ioDisplayModeID.
    return configurePrivateMode(config, id, mode.ioDisplayModeID);
}
CGError CompositorDisplays::configureOrigin(CGDisplayConfigRef config, os::DisplayID id, std::int32_t x, std::int32_t y) {
    std::lock_guard lock(mutex_);
    if (now().shown(id) == nullptr) return kIllegalArgument;
    CompositorChange change{CompositorChange::Kind::origin};
    change.display = id;
    change.x = x;
    change.y = y;
    return stage(config, change);
}
CGError CompositorDisplays::configureMirror(CGDisplayConfigRef config, os::DisplayID id, os::DisplayID master) {
    std::lock_guard lock(mutex_);
    // A display cannot mirror itself. A master of 0 is accepted, and then only the display itself
    // is checked.
    if (master == id || now().shown(id) == nullptr || (master != 0 && now().shown(master) == nullptr))
        return kIllegalArgument;
    CompositorChange change{CompositorChange::Kind::mirror};
    change.display = id;
    change.master = master;
    return stage(config, change);
}
CGError CompositorDisplays::configurePrivateMode(CGDisplayConfigRef config, CGDirectDisplayID id, std::int32_t number) {
    std::lock_guard lock(mutex_);
    // Only a number from this display's current table is accepted. Numbers depend only on mode key
    // and scale, so another display's number passes only when this display has the same key and
    // scale.
    auto entries = table(id);
    if (now().shown(id) == nullptr ||
        std::none_of(entries.begin(), entries.end(), [&](const CompositorModeEntry& e) { return e.number == number; }))
        return kIllegalArgument;
    CompositorChange change{CompositorChange::Kind::mode};
    change.display = id;
    change.number = number;
    return stage(config, change);
}
CGError CompositorDisplays::configureEnabled(CGDisplayConfigRef config, CGDirectDisplayID id, bool enabled) {
    std::lock_guard lock(mutex_);
    // Turning a display on needs at least one mode; turning one off is checked only by stage.
    if (enabled && table(id).empty()) return kIllegalArgument;
    CompositorChange change{CompositorChange::Kind::enabled};
    change.display = id;
    change.enabled = enabled;
    return stage(config, change);
}

CGError CompositorDisplays::cancelConfiguration(CGDisplayConfigRef config) {
    std::lock_guard lock(mutex_);
    return open_.cancel(config) ? kSuccess : kIllegalArgument;
}

CGError CompositorDisplays::completeConfiguration(CGDisplayConfigRef config, std::uint32_t) {
    std::map<os::DisplayID, Seen> before, after;
    CGError result = kSuccess;
    {
        std::lock_guard lock(mutex_);
        // An unknown config fails before anything is read. The snapshot is dropped before and
        // after apply, so both looks are fresh answers from the compositor. An empty change list
        // skips apply but still rereads and announces. lastSeen_ takes the after look, so
        // waitWatchingServer does not announce this change again.
        auto changes = open_.complete(config);
        if (!changes) return kIllegalArgument;
        forget();
        before = look();
        if (!changes->empty()) result = apply(*changes);
        forget();
        after = lastSeen_ = look();
    }
    announce(before, after);
    return result;
}

std::optional<std::string> CompositorDisplays::displayUUID(os::DisplayID id) {
    std::lock_guard lock(mutex_);
    auto* d = now().display(id);
    if (d == nullptr) return std::nullopt;
    // Built from the identity, EDID or compositor-stated, together with the connector.
    return host::displayUUID(identity(id), d->connector);
}

// The compositors name no colour space; the display's profile is colord's.
std::optional<std::string> CompositorDisplays::colorSpaceName(os::DisplayID) { return std::nullopt; }

std::optional<os::TransferFormula> CompositorDisplays::transferFormula(os::DisplayID) { return std::nullopt; }
CGError CompositorDisplays::setTransferFormula(os::DisplayID, const os::TransferFormula&) { return kCannotComplete; }
void CompositorDisplays::restoreColorSyncSettings() {}

void CompositorDisplays::registerReconfigurationCallback(ReconfigurationCallback callback) {
    std::lock_guard lock(mutex_);
    callbacks_.push_back(std::move(callback));
}

// One screen per shown display that mirrors none. NSScreenNumber carries the display ID. The
// refresh interval is set only when the current mode reports a positive refresh rate.
std::vector<os::Screen> CompositorDisplays::screens() {
    std::lock_guard lock(mutex_);
    std::vector<os::Screen> list;
    for (auto id : online()) {
        if (mirrorOf(id) != 0) continue;
        os::Screen screen;
        screen.deviceDescription.emplace("NSScreenNumber", static_cast<std::int64_t>(id));
        screen.localizedName = nameOf(id);
        const auto* d = now().shown(id);
        screen.backingScaleFactor = d->scale;
        if (auto* mode = d->currentMode(); mode != nullptr && mode->refresh > 0)
            screen.maximumRefreshInterval = screen.minimumRefreshInterval = mode->interval;
        list.push_back(std::move(screen));
    }
    return list;
}

bool CompositorDisplays::preflightAccess() { return true; }
bool CompositorDisplays::requestAccess() { return true; }

std::variant<std::vector<os::ShareableDisplay>, std::string> CompositorDisplays::shareableDisplays() {
    std::lock_guard lock(mutex_);
    std::vector<os::ShareableDisplay> list;
    for (auto id : online()) {
        if (mirrorOf(id) != 0) continue;
        // Sizes come from the bounds, in points, truncated to whole numbers.
        auto b = boundsOf(id);
        list.push_back({id, static_cast<std::uint32_t>(b.width), static_cast<std::uint32_t>(b.height)});
    }
    return list;
}

CGError CompositorDisplays::modeCount(CGDirectDisplayID id, std::int32_t* count) {
    if (count == nullptr) return kIllegalArgument;
    std::lock_guard lock(mutex_);
    // count is checked before locking. A display that is listed but not shown still counts its
    // modes.
    if (now().display(id) == nullptr) return kIllegalArgument;
    *count = static_cast<std::int32_t>(table(id).size());
    return kSuccess;
}

// The buffer must hold a whole record, and index follows table's order. dpi is pixels per inch of
// the EDID's width: 2560 pixels across 60 cm give 2560 × 2.54 / 60 ≈ 108, and a missing width
// gives 72. Refresh is rounded to whole hertz, so 59.94 becomes 60.
CGError CompositorDisplays::modeDescription(CGDirectDisplayID id, std::int32_t index, void* record, std::int32_t length) {
    if (record == nullptr || length < static_cast<std::int32_t>(os::ModeRecord::Layout::size)) return kIllegalArgument;
    std::lock_guard lock(mutex_);
    auto entries = table(id);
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
    auto found = identity(id);
    fields.dpi = found && found->widthCm > 0 ? static_cast<std::uint32_t>(std::lround(e.mode->width * 2.54 / found->widthCm))
                                             : 72;
    fields.scale = static_cast<float>(e.scale);
    os::ModeRecord::encode(fields, static_cast<std::uint8_t*>(record));
    return kSuccess;
}

CGError CompositorDisplays::currentModeNumber(CGDirectDisplayID id, std::int32_t* number) {
    if (number == nullptr) return kIllegalArgument;
    std::lock_guard lock(mutex_);
    // The number comes from currentEntry, so it matches one of modeDescription's records.
    auto e = currentEntry(id);
    if (!e) return kIllegalArgument;
    *number = e->number;
    return kSuccess;
}

// Rereads the compositor first. When the display already has the requested angle, the backend is
// only asked whether the current transform is supported. Otherwise a one-change configuration is
// completed permanently, keeping the flip bit. Example: transform 6 turned to 90 degrees stages 4
// | 3 = 7. The lock is released around begin and complete, which take it themselves.
CGError CompositorDisplays::setRotation(CGDirectDisplayID id, std::int32_t degrees) {
    auto wanted = turnOf(degrees);
    std::uint32_t current = 0;
    {
        std::lock_guard lock(mutex_);
        forget();
        auto* d = now().shown(id);
        if (d == nullptr || !wanted) return kIllegalArgument;
        current = d->transform;
    }
    if ((current & 3) == *wanted) {
        std::lock_guard lock(mutex_);
        return rotationSupported(id, current);
    }
    CGDisplayConfigRef config = nullptr;
    beginConfiguration(&config);
    {
        std::lock_guard lock(mutex_);
        CompositorChange change{CompositorChange::Kind::rotation};
        change.display = id;
        change.transform = (current & 4) | *wanted;
        stage(config, change);
    }
    return completeConfiguration(config, os::kConfigurePermanently);
}

ChangedDisplay CompositorDisplays::changedDisplay(os::DisplayID id, bool on, std::int64_t x, std::int64_t y,
                                                  std::pair<std::int64_t, std::int64_t> size) {
    // x and y are relative to the main display's origin, as boundsOf reports them, and the size
    // applies only when the display is on.
    ChangedDisplay d{id, on, x, y};
    if (on) std::tie(d.width, d.height) = size;
    // unchanged is set only for a display shown now. It is true only when the display is on with
    // the same relative position and size.
    if (auto* before = now().shown(id)) {
        auto [ox, oy] = origin();
        d.unchanged = on && x == before->x - ox && y == before->y - oy && d.width == before->width && d.height == before->height;
    }
    return d;
}

HVDictionaryRef CompositorDisplays::createInfoDictionary(CGDirectDisplayID id) {
    std::lock_guard lock(mutex_);
    if (now().display(id) == nullptr) return nullptr;
    os::PropertyDictionary info;
    if (auto edid = identity(id)) {
        addIdentity(*edid, info);
        if (edid->widthCm > 0 && edid->heightCm > 0) {
            // The EDID gives centimetres and the dictionary millimetres: 60 cm gives 600. A
            // display with no identity gets an empty dictionary in a newly allocated value.
            info.emplace("DisplayHorizontalImageSize", static_cast<std::int64_t>(edid->widthCm) * 10);
            info.emplace("DisplayVerticalImageSize", static_cast<std::int64_t>(edid->heightCm) * 10);
        }
    }
    return new os::PropertyValue(std::move(info));
}

}  // namespace halvane::host
