// The rig's window server: displays, the public and private mode tables,
// configuration transactions, rotation, brightness and CoreDisplay facts.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "os/ModeRecord.h"
#include "sim/RigMachine.h"
#include "sim/RigServices.h"

// One open display-configuration transaction: changes staged, not yet applied.
struct HVDisplayConfiguration {
    // Numbered from nextConfiguration_ when the transaction opens; it only labels trace lines, so
    // the entries of one transaction can be told apart.
    int serial = 0;
    // Staged changes in call order, each carrying its "kind" and the "display" that stage stamps
    // on it; completeConfiguration applies them in this order, so a later change to the same
    // member of a display wins.
    std::vector<halvane::sim::Json> changes;
};

namespace halvane::sim {
namespace {

// Statuses handed back to callers: kFailure when the rig refuses a request or a change cannot be
// saved, kIllegalArgument for an unknown display, transaction, mode or angle.
constexpr CGError kSuccess = 0;
constexpr CGError kFailure = 1000;
constexpr CGError kIllegalArgument = 1001;
// The encoded length of one mode record: the smallest buffer modeDescription accepts, and the
// selfLength it reports unless the rig overrides it.
constexpr auto kModeRecordLength = static_cast<std::int32_t>(os::ModeRecord::Layout::size);

// A string is parsed with base 0, so "0x3" reads as hexadecimal 3; the rig's shape check admits
// only such "0x" strings. A missing member, or a number that does not fit 32 unsigned bits, gives
// 0.
std::uint32_t flagsOf(const Json& mode) {
    auto flags = mode.find("flags");
    if (flags == mode.end()) return 0;
    if (flags->is_string())
        return static_cast<std::uint32_t>(std::stoul(flags->get_ref<const std::string&>(), nullptr, 0));
    return numberAs<std::uint32_t>(*flags).value_or(0);
}

// All bits set stands for a display whose id is missing or is not an unsigned number.
std::uint64_t idOf(const Json& display) {
    auto id = display.find("id");
    return id != display.end() && id->is_number_unsigned() ? id->get<std::uint64_t>() : ~std::uint64_t{0};
}

// One public mode from a rig mode, numbered by its member `idKey`.
os::PublicModeRef publicMode(const Json& m, const char* idKey, bool usable) {
    // Pixel sizes default to the point sizes: a mode with w 1440 and no pw gets pixelWidth 1440.
    auto mode = std::make_shared<os::PublicMode>();
    mode->ioDisplayModeID = numberAt<std::int32_t>(m, idKey);
    mode->width = numberAt<std::int64_t>(m, "w");
    mode->height = numberAt<std::int64_t>(m, "h");
    mode->pixelWidth = numberAt<std::int64_t>(m, "pw", mode->width);
    mode->pixelHeight = numberAt<std::int64_t>(m, "ph", mode->height);
    mode->refreshRate = numberAt<double>(m, "hz");
    mode->ioFlags = flagsOf(m);
    mode->usableForDesktopGUI = usable;
    return mode;
}

// The public list: as the rig describes it, or else every valid mode of the
// private table that may be shown, under its private number.
std::vector<os::PublicModeRef> publicModesOf(const Json& display) {
    std::vector<os::PublicModeRef> modes;
    // A publicModes list in the rig replaces the derived list entirely; each entry is numbered by
    // its "id" and is usable unless it says otherwise.
    if (display.contains("publicModes")) {
        for (const auto& m : display["publicModes"]) modes.push_back(publicMode(m, "id", m.value("usable", true)));
        return modes;
    }
    // Otherwise a private mode is listed only with bit 0x1 of its flags set and bit 0x80 clear; a
    // mode without flags reads 0 and is skipped.
    for (const auto& m : arrayAt(display, "modes")) {
        auto flags = flagsOf(m);
        if ((flags & 0x1) == 0 || (flags & 0x80) != 0) continue;
        modes.push_back(publicMode(m, "n", true));
    }
    return modes;
}

// Whether an angle stands the display on its side (90 or 270 degrees, any turn).
bool onItsSide(double degrees) {
    if (!std::isfinite(degrees)) return false;
    // The angle is rounded first, then its remainder is brought into 0..359: -90 gives -90, then
    // 270, so it counts as on its side; 450 gives 90.
    auto quarter = std::llround(degrees) % 360;
    if (quarter < 0) quarter += 360;
    return quarter == 90 || quarter == 270;
}

// The size a mode gives the display's bounds: turned on its side, width and
// height trade places.
void sizeBounds(Json& display, double width, double height) {
    // Uses the rotation already recorded, so on a display at 90 degrees a 1920 by 1080 mode makes
    // the bounds 1080 wide and 1920 high.
    bool side = onItsSide(numberAt<double>(display, "rotation"));
    display["bounds"]["width"] = side ? height : width;
    display["bounds"]["height"] = side ? width : height;
}

// Turns a display to a new angle as the window server does: a quarter turn
// swaps the width and height of its bounds.
void turn(Json& display, std::int32_t degrees) {
    // Swaps only when side-ness changes: 0 to 180 keeps the bounds, 90 to 180 swaps them, 90 to
    // 270 keeps them. A display without a bounds object just gets the new angle.
    bool wasOnSide = onItsSide(numberAt<double>(display, "rotation"));
    display["rotation"] = degrees;
    if (wasOnSide != onItsSide(degrees) && display.contains("bounds") && display["bounds"].is_object()) {
        auto& b = display["bounds"];
        auto width = numberAt<double>(b, "width"), height = numberAt<double>(b, "height");
        b["width"] = height;
        b["height"] = width;
    }
}

// Seconds, unlike millisecondsNow: pendingRotation.showsAt is compared in seconds, onlineAt in
// milliseconds.
double secondsSinceEpoch(std::chrono::system_clock::time_point time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// Due once showsAt is at or before now; a pendingRotation that is not an object is never due.
bool rotationDue(const Json& display, double now) {
    auto pending = display.find("pendingRotation");
    return pending != display.end() && pending->is_object() && numberAt<double>(*pending, "showsAt") <= now;
}

// Linear search of the private table by "n"; an entry without "n" reads as -1. The pointer points
// into the given display's JSON.
const Json* privateMode(const Json& display, std::int32_t number) {
    auto modes = display.find("modes");
    if (modes == display.end() || !modes->is_array()) return nullptr;
    for (const auto& m : *modes)
        if (numberAt<std::int32_t>(m, "n", -1) == number) return &m;
    return nullptr;
}

// Milliseconds since the Unix epoch on the machine's clock.
std::int64_t millisecondsNow(os::Clock& clock) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
}

// The desktop's origin is the top-left corner of the main display. When
// origins change and no display is left at (0, 0), the whole desktop shifts so
// that the main display is there again. (A display moved to (0, 0) is the one
// that takes the origin.)
void keepMainDisplayAtOrigin(Json& doc) {
    // Only displays whose online member is true or absent count here; a display still waiting on
    // onlineAt does not hold the origin.
    for (const auto& d : arrayAt(doc, "displays")) {
        const auto& b = objectAt(d, "bounds");
        if (d.value("online", true) && numberAt<double>(b, "x") == 0 && numberAt<double>(b, "y") == 0) return;
    }
    // The shift is the main display's origin: with the main display at (1920, 0), every display's
    // x drops by 1920 and the main display lands on (0, 0).
    double dx = 0, dy = 0;
    for (const auto& d : arrayAt(doc, "displays"))
        if (d.value("main", false) && d.value("online", true)) {
            dx = numberAt<double>(objectAt(d, "bounds"), "x");
            dy = numberAt<double>(objectAt(d, "bounds"), "y");
            break;
        }
    // Nothing moves when no online display is main or when the main display is already at the
    // origin.
    if (dx == 0 && dy == 0) return;
    for (auto& d : doc["displays"]) {
        if (!d.contains("bounds") || !d["bounds"].is_object()) continue;
        auto& b = d["bounds"];
        for (auto [key, shift] : {std::pair{"x", dx}, std::pair{"y", dy}}) {
            double moved = numberAt<double>(b, key) - shift;
            // Whole results are stored as integers, so the rig keeps writing 0 rather than 0.0;
            // fractional ones stay doubles.
            b[key] = moved == std::floor(moved) ? Json(static_cast<std::int64_t>(moved)) : Json(moved);
        }
    }
}

}  // namespace

// A display with online false reads as online once its onlineAt time, in milliseconds since the
// epoch, has passed; the rig is not rewritten, so online stays false there.
bool isOnline(const Json& display, os::Clock& clock) {
    if (display.value("online", true)) return true;
    auto at = display.find("onlineAt");
    return at != display.end() && at->is_number() && at->get<double>() <= static_cast<double>(millisecondsNow(clock));
}


std::string displayUUIDOf(const Json& display) {
    // An explicit uuid string in the rig wins over the built one.
    if (auto it = display.find("uuid"); it != display.end() && it->is_string()) return it->get<std::string>();
    // Stable for the same display: built from its identity.
    auto id = numberAt<std::uint32_t>(display, "id");
    // Example: vendor 0x610, model 0xA050, id 0x12345678 and serial 7 give
    // "00000610-A050-5678-8234-000000000007". The third group is the low 16 bits of the id, and
    // the fourth is the next 12 bits with 0x8000 added.
    return fmt::format("{:08X}-{:04X}-{:04X}-{:04X}-{:012X}", numberAt<std::uint32_t>(display, "vendor"),
                       numberAt<std::uint32_t>(display, "model") & 0xFFFF, id & 0xFFFF, 0x8000 | (id >> 16 & 0x0FFF),
                       static_cast<std::uint64_t>(numberAt<std::uint32_t>(display, "serial")));
}

RigDisplays::RigDisplays(RigFile& rig, os::Clock& clock) : rig_(rig), clock_(clock) {}
RigDisplays::~RigDisplays() = default;

// The pointer points into the rig's current document, so it must not be kept across refresh or
// update, which put a new document in its place.
const Json* RigDisplays::display(os::DisplayID id) const {
    auto index = displayIndex(id);
    return index ? &arrayAt(rig_.doc(), "displays")[*index] : nullptr;
}

// Every platform call names its display, and a mode table is read one record
// per call: the lookup must not grow with the number of displays.
std::optional<std::size_t> RigDisplays::displayIndex(os::DisplayID id) const {
    const auto& displays = arrayAt(rig_.doc(), "displays");
    std::lock_guard lock(indexMutex_);
    // indexes_ is shared by concurrent callers of this const method, hence the lock. A cached
    // index is used only if it is still in range and the display there still has that ID, since
    // refresh or update may have replaced or reordered the list.
    if (auto known = indexes_.find(id);
        known != indexes_.end() && known->second < displays.size() && idOf(displays[known->second]) == id)
        return known->second;
    // On a miss the whole map is rebuilt in one pass; try_emplace keeps the first display with a
    // given ID.
    indexes_.clear();
    for (std::size_t i = 0; i < displays.size(); ++i) indexes_.try_emplace(static_cast<os::DisplayID>(idOf(displays[i])), i);
    // The recheck against the full id rejects a key that only matched after the cast to DisplayID.
    if (auto found = indexes_.find(id); found != indexes_.end() && idOf(displays[found->second]) == id)
        return found->second;
    return std::nullopt;
}

std::optional<std::vector<os::DisplayID>> RigDisplays::onlineDisplayList(std::uint32_t max) {
    // Re-reads the rig if it changed on disk, so edits made while running show up.
    // displayListFails makes the whole call fail, and max truncates the list in rig order.
    rig_.refresh();
    if (objectAt(rig_.doc(), "system").value("displayListFails", false)) return std::nullopt;
    std::vector<os::DisplayID> ids;
    for (const auto& d : arrayAt(rig_.doc(), "displays"))
        if (isOnline(d, clock_) && ids.size() < max) ids.push_back(d["id"].get<os::DisplayID>());
    return ids;
}

std::optional<std::vector<os::DisplayID>> RigDisplays::activeDisplayList(std::uint32_t max) {
    // Also refreshes first. A display is listed only when it is online, active (the default),
    // awake and not mirroring another (mirrorOf is 0 or absent).
    rig_.refresh();
    std::vector<os::DisplayID> ids;
    for (const auto& d : arrayAt(rig_.doc(), "displays"))
        if (isOnline(d, clock_) && d.value("active", true) && !d.value("asleep", false) &&
            numberAt<os::DisplayID>(d, "mirrorOf") == 0 && ids.size() < max)
            ids.push_back(d["id"].get<os::DisplayID>());
    return ids;
}

os::DisplayID RigDisplays::mainDisplayID() {
    // Does not refresh, so it reads the document as it stands. The first online display marked
    // main wins, failing that the first online display; with none online the answer is 0.
    std::optional<os::DisplayID> first;
    for (const auto& d : arrayAt(rig_.doc(), "displays")) {
        if (!isOnline(d, clock_)) continue;
        if (d.value("main", false)) return d["id"].get<os::DisplayID>();
        if (!first) first = d["id"].get<os::DisplayID>();
    }
    return first.value_or(0);
}

std::int32_t RigDisplays::isBuiltin(os::DisplayID id) {
    auto* d = display(id);
    return d != nullptr && d->value("builtin", false) ? 1 : 0;
}
std::int32_t RigDisplays::isMain(os::DisplayID id) {
    auto* d = display(id);
    return d != nullptr && d->value("main", false) ? 1 : 0;
}
std::int32_t RigDisplays::isAsleep(os::DisplayID id) {
    auto* d = display(id);
    return d != nullptr && d->value("asleep", false) ? 1 : 0;
}
std::uint32_t RigDisplays::vendorNumber(os::DisplayID id) {
    auto* d = display(id);
    return d != nullptr ? numberAt<std::uint32_t>(*d, "vendor") : 0;
}
std::uint32_t RigDisplays::modelNumber(os::DisplayID id) {
    auto* d = display(id);
    return d != nullptr ? numberAt<std::uint32_t>(*d, "model") : 0;
}
std::uint32_t RigDisplays::serialNumber(os::DisplayID id) {
    auto* d = display(id);
    return d != nullptr ? numberAt<std::uint32_t>(*d, "serial") : 0;
}
std::uint32_t RigDisplays::unitNumber(os::DisplayID id) {
    auto* d = display(id);
    return d != nullptr ? numberAt<std::uint32_t>(*d, "unit") : 0;
}
os::Rect RigDisplays::bounds(os::DisplayID id) {
    // Applies any rotation whose delay has run out before reading, so the bounds reflect a turn
    // that is now due. An unknown display gets a default Rect.
    showDueRotations();
    auto* d = display(id);
    if (d == nullptr) return {};
    const auto& b = objectAt(*d, "bounds");
    return {numberAt<double>(b, "x"), numberAt<double>(b, "y"), numberAt<double>(b, "width"), numberAt<double>(b, "height")};
}
double RigDisplays::rotation(os::DisplayID id) {
    showDueRotations();
    auto* d = display(id);
    return d != nullptr ? numberAt<double>(*d, "rotation") : 0.0;
}
os::DisplayID RigDisplays::mirrorsDisplay(os::DisplayID id) {
    auto* d = display(id);
    return d != nullptr ? numberAt<os::DisplayID>(*d, "mirrorOf") : 0;
}
std::string RigDisplays::connectorName(os::DisplayID id) {
    auto* d = display(id);
    return d != nullptr ? d->value("connector", std::string()) : std::string();
}

std::vector<os::PublicModeRef> RigDisplays::allModes(os::DisplayID id) {
    auto* d = display(id);
    return d != nullptr ? publicModesOf(*d) : std::vector<os::PublicModeRef>{};
}

os::PublicModeRef RigDisplays::currentMode(os::DisplayID id) {
    auto* d = display(id);
    if (d == nullptr) return nullptr;
    // currentPublicMode, when present, takes precedence over the private currentMode. The number
    // is looked up in the public list, so a private mode filtered out by its flags yields null.
    auto current = d->contains("currentPublicMode") ? numberAt<std::int32_t>(*d, "currentPublicMode")
                                                    : numberAt<std::int32_t>(*d, "currentMode", -1);
    for (auto& mode : publicModesOf(*d))
        if (mode->ioDisplayModeID == current) return mode;
    return nullptr;
}

CGError RigDisplays::beginConfiguration(CGDisplayConfigRef* config) {
    // The new transaction is owned by open_, keyed by the same pointer that is handed to the
    // caller.
    if (config == nullptr) return kIllegalArgument;
    std::lock_guard lock(mutex_);
    auto transaction = std::make_unique<HVDisplayConfiguration>();
    transaction->serial = nextConfiguration_++;
    *config = transaction.get();
    open_.emplace(transaction.get(), std::move(transaction));
    return kSuccess;
}

CGError RigDisplays::stage(CGDisplayConfigRef config, os::DisplayID id, Json change) {
    std::lock_guard lock(mutex_);
    // The handle must still be open and the display known; both checks run under mutex_, which
    // guards open_ and each transaction's change list.
    auto it = open_.find(config);
    if (it == open_.end()) return kIllegalArgument;
    auto* d = display(id);
    if (d == nullptr) return kIllegalArgument;
    auto kind = change.value("kind", "");
    const auto& refused = arrayAt(*d, "refusedChanges");
    // failStage, or a kind named in refusedChanges, refuses with kFailure. For "enabled" only, a
    // nonzero enableError from the rig becomes the status instead. Refused changes are traced and
    // not staged.
    auto refusal = d->value("failStage", false) || std::find(refused.begin(), refused.end(), kind) != refused.end()
                       ? kFailure
                       : 0;
    if (kind == "enabled" && refusal == 0) refusal = d->value("enableError", 0);
    if (refusal != 0) {
        rig_.trace(fmt::format("config #{} {} display={} refused", config->serial, kind, id));
        return refusal;
    }
    // The display is recorded on the change so completeConfiguration can find it.
    change["display"] = id;
    config->changes.push_back(std::move(change));
    return kSuccess;
}

CGError RigDisplays::configureMode(CGDisplayConfigRef config, os::DisplayID id, const os::PublicMode& mode) {
    // The mode number must be one of the display's public modes; stage then adds its usual refusal
    // checks.
    auto modes = allModes(id);
    if (std::none_of(modes.begin(), modes.end(), [&](const auto& m) { return m->ioDisplayModeID == mode.ioDisplayModeID; }))
        return kIllegalArgument;
    return stage(config, id, {{"kind", "mode"}, {"publicMode", mode.ioDisplayModeID}});
}
CGError RigDisplays::configurePrivateMode(CGDisplayConfigRef config, CGDirectDisplayID id, std::int32_t number) {
    auto* d = display(id);
    // The number must name a mode in the display's private modes table.
    if (d == nullptr || privateMode(*d, number) == nullptr) return kIllegalArgument;
    return stage(config, id, {{"kind", "mode"}, {"privateMode", number}});
}
CGError RigDisplays::configureOrigin(CGDisplayConfigRef config, os::DisplayID id, std::int32_t x, std::int32_t y) {
    // Origins are staged without range checks; their effect on which display is main is settled at
    // completion.
    return stage(config, id, {{"kind", "origin"}, {"x", x}, {"y", y}});
}
CGError RigDisplays::configureMirror(CGDisplayConfigRef config, os::DisplayID id, os::DisplayID master) {
    // master 0 stages an end to mirroring; otherwise the master must be a known display other than
    // this one.
    if (master == id || (master != 0 && display(master) == nullptr)) return kIllegalArgument;
    return stage(config, id, {{"kind", "mirror"}, {"master", master}});
}
CGError RigDisplays::configureEnabled(CGDisplayConfigRef config, CGDirectDisplayID id, bool enabled) {
    return stage(config, id, {{"kind", "enabled"}, {"enabled", enabled}});
}

CGError RigDisplays::cancelConfiguration(CGDisplayConfigRef config) {
    // The transaction is destroyed, so the handle must not be used again.
    std::lock_guard lock(mutex_);
    auto it = open_.find(config);
    if (it == open_.end()) return kIllegalArgument;
    rig_.trace(fmt::format("config #{} cancel", config->serial));
    open_.erase(it);
    return kSuccess;
}

CGError RigDisplays::completeConfiguration(CGDisplayConfigRef config, std::uint32_t option) {
    std::unique_ptr<HVDisplayConfiguration> transaction;
    {
        std::lock_guard lock(mutex_);
        auto it = open_.find(config);
        if (it == open_.end()) return kIllegalArgument;
        transaction = std::move(it->second);
        open_.erase(it);
    }
    showDueRotations();
    // A commitError in the rig's system object fails the whole transaction after its changes are
    // traced; nothing is applied.
    auto failure = numberAt<CGError>(objectAt(rig_.doc(), "system"), "commitError");
    for (const auto& change : transaction->changes)
        rig_.trace(fmt::format("config #{} {}", transaction->serial, change.dump()));
    if (failure != 0) {
        rig_.trace(fmt::format("config #{} complete option={} -> {}", transaction->serial, option, failure));
        return failure;
    }

    std::vector<os::DisplayID> changed;
    // Changes are applied to the document that update re-reads from disk under its lock. changed
    // gets one entry per change, so a display changed twice is reported twice.
    bool saved = rig_.update([&](Json& doc) {
        bool originsMoved = false;
        for (const auto& change : transaction->changes) {
            auto id = change["display"].get<os::DisplayID>();
            changed.push_back(id);
            // Each change applies to the first display with its ID; a change whose display has
            // gone from the rig does nothing.
            for (auto& d : doc["displays"]) {
                if (d["id"].get<os::DisplayID>() != id) continue;
                auto kind = change["kind"].get<std::string>();
                if (kind == "mode") {
                    // A private number, or a public number on a display without a publicModes
                    // list, sets currentMode and drops currentPublicMode so that currentMode
                    // decides again; the bounds follow the private mode's w and h.
                    auto numberKey = change.contains("privateMode") ? "privateMode" : "publicMode";
                    auto modeNumber = change[numberKey].get<std::int32_t>();
                    if (change.contains("privateMode") || !d.contains("publicModes")) {
                        d["currentMode"] = modeNumber;
                        d.erase("currentPublicMode");
                        if (auto* m = privateMode(d, modeNumber))
                            sizeBounds(d, numberAt<double>(*m, "w"), numberAt<double>(*m, "h"));
                    } else {
                        // With a publicModes list, a public number sets currentPublicMode and
                        // takes its size from the entry with that id.
                        d["currentPublicMode"] = modeNumber;
                        for (const auto& m : d["publicModes"])
                            if (numberAt<std::int32_t>(m, "id") == modeNumber)
                                sizeBounds(d, numberAt<double>(m, "w"), numberAt<double>(m, "h"));
                    }
                } else if (kind == "origin") {
                    d["bounds"]["x"] = change["x"];
                    d["bounds"]["y"] = change["y"];
                    originsMoved = true;
                } else if (kind == "mirror") {
                    d["mirrorOf"] = change["master"];
                } else if (kind == "enabled") {
                    applyEnabled(doc, d, change["enabled"].get<bool>(), changed);
                }
                break;
            }
        }
        // The display whose corner sits at the origin is the main display.
        if (originsMoved) {
            // After origins move, the first online display at (0, 0) becomes main and every other
            // display loses the flag; if none is there, keepMainDisplayAtOrigin shifts the
            // desktop. Example: main A at (0, 0) and B at (1920, 0). Moving A to (-1920, 0) leaves
            // no display at the origin, so all shift by -1920, putting A at (0, 0) and B at (3840,
            // 0).
            auto atOrigin = [](const Json& d) {
                const auto& b = objectAt(d, "bounds");
                return numberAt<double>(b, "x") == 0 && numberAt<double>(b, "y") == 0;
            };
            auto& displays = doc["displays"];
            auto main = std::find_if(displays.begin(), displays.end(),
                                     [&](const Json& d) { return isOnline(d, clock_) && atOrigin(d); });
            if (main != displays.end())
                for (auto& d : displays) d["main"] = &d == &*main;
            keepMainDisplayAtOrigin(doc);
        }
    });
    // A configuration that cannot be recorded did not happen.
    rig_.trace(fmt::format("config #{} complete option={} -> {}", transaction->serial, option,
                           saved ? kSuccess : kFailure));
    // A failed save returns kFailure, and no callback runs.
    if (!saved) return kFailure;
    std::vector<ReconfigurationCallback> callbacks;
    {
        std::lock_guard lock(mutex_);
        // Callbacks are copied under the lock and called without it, so a callback can register
        // another or open a new transaction without deadlocking.
        callbacks = callbacks_;
    }
    for (auto id : changed)
        for (auto& callback : callbacks) {
            // Each changed ID gets a begin notice, followed by a second call with no flags.
            callback(id, os::kReconfigurationBeginFlag);
            callback(id, 0);
        }
    return kSuccess;
}

// Detaching takes the display off the online list (the main role passes to
// the first display left); attaching a detached display brings it back, under
// `reattachAs` when the rig names a new ID, after `reattachDelay` seconds when
// it sets one. Either way the display wakes.
void RigDisplays::applyEnabled(Json& doc, Json& d, bool enabled, std::vector<os::DisplayID>& changed) {
    // A disabled display goes offline at once and any pending onlineAt is dropped. If it was main,
    // the first other online display takes the role; with none left, no display is main.
    if (!enabled) {
        d["online"] = false;
        d.erase("onlineAt");
        if (d.value("main", false)) {
            d["main"] = false;
            for (auto& other : doc["displays"])
                if (&other != &d && isOnline(other, clock_)) {
                    other["main"] = true;
                    break;
                }
        }
        return;
    }
    // Enabling always wakes the display; an already online display needs nothing more.
    d.erase("asleep");
    if (isOnline(d, clock_)) return;
    // The new ID is added to changed, so callbacks hear of the display under it as well as under
    // the old ID staged with the change.
    if (auto as = d.find("reattachAs"); as != d.end()) {
        d["id"] = *as;
        changed.push_back(as->get<os::DisplayID>());
        d.erase("reattachAs");
    }
    auto delay = numberAt<double>(d, "reattachDelay");
    // The delay, in seconds and capped at 1e9, becomes an onlineAt in milliseconds: 2.5 gives now
    // plus 2500. online stays false, and isOnline reports true once that time passes.
    if (delay > 0) d["onlineAt"] = millisecondsNow(clock_) + std::llround(std::min(delay, 1e9) * 1000);
    else d["online"] = true;
}

std::optional<std::string> RigDisplays::displayUUID(os::DisplayID id) {
    auto* d = display(id);
    if (d == nullptr) return std::nullopt;
    return displayUUIDOf(*d);
}

std::optional<std::string> RigDisplays::colorSpaceName(os::DisplayID id) {
    auto* d = display(id);
    if (d == nullptr) return std::nullopt;
    auto space = d->find("colorSpace");
    // A display without colorSpace reports the sRGB name; an explicit null reports none.
    if (space == d->end()) return "kCGColorSpaceSRGB";
    // null: the display has no colour space name
    return space->is_string() ? std::optional(space->get<std::string>()) : std::nullopt;
}

std::optional<os::TransferFormula> RigDisplays::transferFormula(os::DisplayID id) {
    auto* d = display(id);
    if (d == nullptr) return std::nullopt;
    {
        // Under mutex_, a formula set by this process wins unless the rig's transferDrops count
        // has changed since, in which case noteDrops discards it.
        std::lock_guard lock(mutex_);
        noteDrops(id, *d);
        if (auto it = transfers_.find(id); it != transfers_.end()) return it->second;
    }
    // The curve of the display's calibration.
    os::TransferFormula formula;
    // Otherwise a transfer list of exactly nine numbers fills red, green and blue min, max and
    // gamma in that order. Entries not convertible to float read 0, and a list of any other length
    // leaves the formula default-constructed.
    if (auto it = d->find("transfer"); it != d->end() && it->is_array() && it->size() == 9) {
        float* fields[] = {&formula.redMin,   &formula.redMax,   &formula.redGamma,  &formula.greenMin, &formula.greenMax,
                           &formula.greenGamma, &formula.blueMin, &formula.blueMax, &formula.blueGamma};
        for (std::size_t i = 0; i < 9; ++i) *fields[i] = numberAs<float>((*it)[i]).value_or(0.0f);
    }
    return formula;
}

CGError RigDisplays::setTransferFormula(os::DisplayID id, const os::TransferFormula& f) {
    auto* d = display(id);
    if (d == nullptr) return kIllegalArgument;
    // A refused set is still traced, then fails with kFailure.
    bool refused = d->value("transferRefused", false);
    rig_.trace(fmt::format("transfer display={} red={:g}/{:g}/{:g} green={:g}/{:g}/{:g} blue={:g}/{:g}/{:g}{}", id,
                           f.redMin, f.redMax, f.redGamma, f.greenMin, f.greenMax, f.greenGamma, f.blueMin, f.blueMax,
                           f.blueGamma, refused ? " -> refused" : ""));
    if (refused) return kFailure;
    // An accepted formula is kept in memory only; the rig file is not written.
    std::lock_guard lock(mutex_);
    noteDrops(id, *d);
    transfers_[id] = f;
    return kSuccess;
}

// The window server dropped the display's curves (a mode change, a switch of
// virtual terminal, a restart): the one this process set is gone.
void RigDisplays::noteDrops(os::DisplayID id, const Json& display) {
    // The first look at a display records its count without discarding anything. Example: a
    // formula set while transferDrops is 0, with the rig then edited to 1, is discarded at the
    // next read, and the rig's curve is reported again. Callers hold mutex_.
    auto drops = numberAt<std::int64_t>(display, "transferDrops", 0);
    auto [seen, first] = dropsSeen_.try_emplace(id, drops);
    if (first || seen->second == drops) return;
    seen->second = drops;
    transfers_.erase(id);
}

void RigDisplays::restoreColorSyncSettings() {
    rig_.trace("CGDisplayRestoreColorSyncSettings");
    std::lock_guard lock(mutex_);
    // Forgets every formula set by this process, so each display reports its rig curve again.
    transfers_.clear();
}

void RigDisplays::registerReconfigurationCallback(ReconfigurationCallback callback) {
    std::lock_guard lock(mutex_);
    // Kept for every later completed configuration.
    callbacks_.push_back(std::move(callback));
}

std::vector<os::Screen> RigDisplays::screens() {
    std::vector<os::Screen> list;
    for (const auto& d : arrayAt(rig_.doc(), "displays")) {
        // Only online displays with a screen object appear, and NSScreenNumber carries the display
        // ID. Defaults are backing scale 1, EDR value and potential 1, and EDR reference 0.
        if (!isOnline(d, clock_) || !d.contains("screen") || !d["screen"].is_object()) continue;
        const auto& s = d["screen"];
        os::Screen screen;
        screen.deviceDescription.emplace("NSScreenNumber", static_cast<std::int64_t>(d["id"].get<std::uint64_t>()));
        screen.localizedName = s.value("name", "");
        screen.backingScaleFactor = numberAt<double>(s, "backingScale", 1.0);
        screen.maximumRefreshInterval = numberAt<double>(s, "maximumRefreshInterval");
        screen.minimumRefreshInterval = numberAt<double>(s, "minimumRefreshInterval");
        screen.maximumExtendedDynamicRangeColorComponentValue = numberAt<double>(s, "edrValue", 1.0);
        screen.maximumPotentialExtendedDynamicRangeColorComponentValue = numberAt<double>(s, "edrPotential", 1.0);
        screen.maximumReferenceExtendedDynamicRangeColorComponentValue = numberAt<double>(s, "edrReference", 0.0);
        if (auto name = s.find("colorSpaceName"); name != s.end() && name->is_string())
            screen.colorSpaceLocalizedName = name->get<std::string>();
        list.push_back(std::move(screen));
    }
    return list;
}

bool RigDisplays::canChangeBrightness(CGDirectDisplayID id) {
    auto* d = display(id);
    // Brightness exists only where the rig gives systemBrightness; systemBrightnessRefused makes
    // it unchangeable.
    return d != nullptr && d->contains("systemBrightness") && !d->value("systemBrightnessRefused", false);
}

CGError RigDisplays::getBrightness(CGDirectDisplayID id, float* value) {
    auto* d = display(id);
    if (d == nullptr || !d->contains("systemBrightness") || value == nullptr) return kFailure;
    *value = numberAt<float>(*d, "systemBrightness");
    return kSuccess;
}

CGError RigDisplays::setBrightness(CGDirectDisplayID id, float value) {
    auto index = displayIndex(id);
    // The index taken from the document in memory addresses the display in the document that
    // update re-reads.
    if (!index || !display(id)->contains("systemBrightness")) return kFailure;
    if (display(id)->value("systemBrightnessRefused", false)) {
        rig_.trace(fmt::format("DisplayServicesSetBrightness display={} value={:g} -> refused", id, value));
        return kFailure;
    }
    rig_.trace(fmt::format("DisplayServicesSetBrightness display={} value={:g}", id, value));
    bool saved = rig_.update([&](Json& doc) { doc["displays"][*index]["systemBrightness"] = value; });
    return saved ? kSuccess : kFailure;
}

CGError RigDisplays::modeCount(CGDirectDisplayID id, std::int32_t* count) {
    auto* d = display(id);
    if (d == nullptr || count == nullptr) return kIllegalArgument;
    // countFails fails the call; otherwise the count covers every private mode, including those
    // publicModesOf leaves out.
    if (objectAt(*d, "modeTableFaults").value("countFails", false)) return kFailure;
    *count = static_cast<std::int32_t>(arrayAt(*d, "modes").size());
    return kSuccess;
}

CGError RigDisplays::modeDescription(CGDirectDisplayID id, std::int32_t index, void* out, std::int32_t length) {
    auto* d = display(id);
    if (d == nullptr || out == nullptr) return kIllegalArgument;
    const auto& modes = arrayAt(*d, "modes");
    if (index < 0 || static_cast<std::size_t>(index) >= modes.size()) return kIllegalArgument;
    const auto& faults = objectAt(*d, "modeTableFaults");
    // Checks run in this order: known display and buffer, index in range, a listed failing index
    // (kFailure), then a buffer at least one record long.
    for (const auto& failing : arrayAt(faults, "failingIndexes"))
        if (failing == index) return kFailure;
    // selfLength comes from selfLengthByIndex keyed by the index in decimal, else from
    // modeTableFaults.selfLength, else the record length.
    auto selfLength = numberAt(faults, "selfLength", static_cast<std::uint32_t>(kModeRecordLength));
    if (const auto& byIndex = objectAt(faults, "selfLengthByIndex"); !byIndex.empty())
        selfLength = numberAt(byIndex, std::to_string(index), selfLength);
    if (length < kModeRecordLength) return kIllegalArgument;

    const auto& m = modes[static_cast<std::size_t>(index)];
    os::ModeRecord::Fields fields;
    fields.number = numberAt<std::int32_t>(m, "n");
    fields.flags = flagsOf(m);
    fields.width = numberAt<std::uint32_t>(m, "w");
    fields.height = numberAt<std::uint32_t>(m, "h");
    // The refresh rate is rounded to a whole number, so 59.94 becomes 60; dpi defaults to 72.
    fields.refreshRate = static_cast<std::uint32_t>(std::lround(numberAt<double>(m, "hz")));
    fields.dpi = numberAt<std::uint32_t>(m, "dpi", 72);
    fields.selfLength = selfLength;
    fields.pixelWidth = numberAt<std::uint32_t>(m, "pw", fields.width);
    fields.pixelHeight = numberAt<std::uint32_t>(m, "ph", fields.height);
    // Scale defaults to pixel width over width: w 1440 and pw 2880 give 2.0, and a zero width
    // divides by 1 instead.
    fields.scale = numberAt<float>(m, "scale", static_cast<float>(fields.pixelWidth) /
                                                   static_cast<float>(fields.width == 0 ? 1 : fields.width));
    os::ModeRecord::encode(fields, static_cast<std::uint8_t*>(out));
    return kSuccess;
}

CGError RigDisplays::currentModeNumber(CGDirectDisplayID id, std::int32_t* number) {
    auto* d = display(id);
    if (d == nullptr || number == nullptr) return kIllegalArgument;
    // Reads only the private currentMode, ignoring currentPublicMode, and gives -1 when the rig
    // has none.
    if (objectAt(*d, "modeTableFaults").value("currentFails", false)) return kFailure;
    *number = numberAt<std::int32_t>(*d, "currentMode", -1);
    return kSuccess;
}

// The window server answers with the display's status; an accepted angle shows
// at once, or after the display's delay.
CGError RigDisplays::setRotation(CGDirectDisplayID id, std::int32_t degrees) {
    // A turn already due is applied first, so it is not lost when a new request replaces
    // pendingRotation.
    showDueRotations();
    auto index = displayIndex(id);
    CGError status = kIllegalArgument;
    double delay = 0;
    // Only a known display and a quarter angle reach the rig's verdict; anything else is
    // kIllegalArgument. rotationRefused gives kFailure, otherwise rotationStatus applies,
    // defaulting to success.
    if (index && (degrees == 0 || degrees == 90 || degrees == 180 || degrees == 270)) {
        const auto& d = *display(id);
        status = d.value("rotationRefused", false) ? kFailure : numberAt<CGError>(d, "rotationStatus", kSuccess);
        delay = numberAt<double>(d, "rotationDelay");
    }
    rig_.trace(fmt::format("SLSSetDisplayRotation display={} degrees={} -> {}", id, degrees, status));
    if (status != kSuccess) return status;
    // showsAt is in seconds since the epoch. A delay stores the angle as pending, replacing any
    // earlier pending turn; no delay turns the display now and drops any pending turn.
    auto showsAt = secondsSinceEpoch(clock_.now()) + delay;
    bool saved = rig_.update([&](Json& doc) {
        auto& d = doc["displays"][*index];
        if (delay > 0) {
            d["pendingRotation"] = {{"degrees", degrees}, {"showsAt", showsAt}};
        } else {
            d.erase("pendingRotation");
            turn(d, degrees);
        }
    });
    return saved ? kSuccess : kFailure;
}

void RigDisplays::showDueRotations() {
    auto now = secondsSinceEpoch(clock_.now());
    const auto& displays = arrayAt(rig_.doc(), "displays");
    // The check reads the document in memory, so the common case takes no file lock; the turns are
    // applied to the re-read document with the same now.
    if (std::none_of(displays.begin(), displays.end(), [&](const Json& d) { return rotationDue(d, now); })) return;
    rig_.update([&](Json& doc) {
        for (auto& d : doc["displays"]) {
            if (!rotationDue(d, now)) continue;
            turn(d, numberAt<std::int32_t>(d["pendingRotation"], "degrees"));
            d.erase("pendingRotation");
        }
    });
}

HVDictionaryRef RigDisplays::createInfoDictionary(CGDirectDisplayID id) {
    auto* d = display(id);
    // Null when the display or its coreDisplay object is missing; otherwise a new PropertyValue
    // allocated with new, to which this class keeps no reference.
    if (d == nullptr || !d->contains("coreDisplay") || !(*d)["coreDisplay"].is_object()) return nullptr;
    return new os::PropertyValue(toPropertyValue((*d)["coreDisplay"]));
}

}  // namespace halvane::sim
