// Configuration transactions on X: the staged changes worked out together into
// one layout, checked, and set under a server grab; what was shown before is
// set again when the server refuses any part.
#include "host/x11/X11Commit.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <set>
#include <tuple>

#include "host/linux/DisplayLayout.h"
#include "host/linux/LayoutChange.h"
#include "host/x11/X11State.h"

namespace halvane::host {

using namespace x11;

namespace {

// Where an output switched off by this program stood, kept on the output itself
// so that any later process finds it while the server lives: its offset from
// the display that became main (x, y), its mode, its rotation, and that display.
constexpr const char* kPlaceProperty = "_HALVANE_PLACE";

// What an output is to show after a commit.
struct Target {
    bool on = false;
    ModeId mode = 0;
    std::int64_t x = 0, y = 0;  // the main display's coordinates of before
    Rotation rotation = kRotate0;
    CrtcId crtc = 0;
};

}  // namespace

// An output's integer property: 32-bit items (signed), or none to delete
// it. A refusal is no answer anyone waits for.
void X11Displays::State::setProperty(OutputId id, const char* name, const std::vector<long>& values) {
    auto named = atom(name, false);
    if (values.empty()) {
        xcb_randr_delete_output_property(conn, id, named);
        return;
    }
    std::vector<std::uint32_t> items(values.size());
    std::transform(values.begin(), values.end(), items.begin(),
                   [](long value) { return static_cast<std::uint32_t>(value); });
    xcb_randr_change_output_property(conn, id, named, XCB_ATOM_INTEGER, 32, XCB_PROP_MODE_REPLACE,
                                     static_cast<std::uint32_t>(items.size()), items.data());
}

std::vector<long> X11Displays::State::property(OutputId id, const char* name) {
    std::vector<long> values;
    auto named = atom(name, true);
    if (named == XCB_ATOM_NONE) return values;
    auto reply = answer(conn, xcb_randr_get_output_property_reply,
                        xcb_randr_get_output_property(conn, id, named, XCB_ATOM_INTEGER, 0, 16, 0, 0));
    if (!whole(reply.get(), xcb_randr_get_output_property_sizeof) || reply->format != 32) return values;
    auto count = std::min<std::size_t>(reply->num_items,
                                       static_cast<std::size_t>(xcb_randr_get_output_property_data_length(reply.get())) / 4);
    const auto* data = xcb_randr_get_output_property_data(reply.get());
    for (std::size_t i = 0; i < count; ++i) {
        std::int32_t item = 0;
        std::memcpy(&item, data + 4 * i, sizeof item);
        values.push_back(item);
    }
    return values;
}

// What each display shows now, the main display's and X's coordinates alike.
Layout X11Displays::State::currentLayout() {
    const auto& s = now();
    Layout layout;
    for (const auto& c : s.crtcs) layout.crtcs[c.id] = {c.mode, c.x, c.y, c.rotation, c.mode != 0 ? c.outputs : std::vector<OutputId>{}};
    layout.width = s.width;
    layout.height = s.height;
    layout.primary = s.primary;
    return layout;
}

// Sets the whole layout as one change (the caller holds the server grab):
// CRTCs that change go dark first, the screen takes its new size, then
// they light up with their new settings. False at the first request the
// server refuses.
bool X11Displays::State::apply(const Layout& from, const Layout& to) {
    auto res = resourcesNow(conn, root, xcb_randr_get_screen_resources_current(conn, root));
    if (!res) return false;
    auto setCrtc = [&](CrtcId crtc, const CrtcSetting& setting) {
        auto reply = answer(conn, xcb_randr_set_crtc_config_reply,
                            xcb_randr_set_crtc_config(conn, crtc, XCB_CURRENT_TIME, res->configTimestamp,
                                                      static_cast<std::int16_t>(setting.x),
                                                      static_cast<std::int16_t>(setting.y), setting.mode,
                                                      setting.rotation, static_cast<std::uint32_t>(setting.outputs.size()),
                                                      setting.outputs.data()));
        return reply != nullptr && reply->status == XCB_RANDR_SET_CONFIG_SUCCESS;
    };
    bool ok = true;
    for (const auto& [crtc, setting] : from.crtcs) {
        auto next = to.crtcs.find(crtc);
        if (setting.mode == 0 || (next != to.crtcs.end() && next->second == setting)) continue;
        ok = ok && setCrtc(crtc, CrtcSetting{});
    }
    if (ok && (to.width != from.width || to.height != from.height)) {
        const auto& s = now();
        auto mm = [](int pixels, int mmNow, int pixelsNow) {
            return pixelsNow > 0 && mmNow > 0 ? std::max(1, static_cast<int>(std::lround(pixels * static_cast<double>(mmNow) / pixelsNow)))
                                              : std::max(1, static_cast<int>(std::lround(pixels * 25.4 / 96)));
        };
        ok = accepted(conn, xcb_randr_set_screen_size_checked(
                                   conn, root, static_cast<std::uint16_t>(to.width),
                                   static_cast<std::uint16_t>(to.height),
                                   static_cast<std::uint32_t>(mm(to.width, s.mmWidth, s.width)),
                                   static_cast<std::uint32_t>(mm(to.height, s.mmHeight, s.height))));
    }
    for (const auto& [crtc, setting] : to.crtcs) {
        if (!ok) break;
        auto before = from.crtcs.find(crtc);
        if (setting.mode == 0 || (before != from.crtcs.end() && before->second == setting)) continue;
        ok = setCrtc(crtc, setting);
    }
    if (ok && to.primary != from.primary && to.primary != 0)
        ok = accepted(conn, xcb_randr_set_output_primary_checked(conn, root, to.primary));
    return ok;
}

// With `dryRun`, only whether the server would take it: every check, no change.
CGError X11Displays::State::commit(const std::vector<Change>& changes, bool dryRun) {
    ServerGrab grab(connection());
    auto result = commitGrabbed(changes, false, dryRun);
    // A switched-off output's stored place that cannot be used (any client may
    // write it) is no reason to leave it dark: it comes back beside the others.
    if (result == kIllegalArgument) result = commitGrabbed(changes, true, dryRun);
    return result;
}

// Works out the layout a configuration asks for from what the displays show,
// checks it against what the outputs and CRTCs can do, and sets it; when the
// server refuses any part, what was shown before is set again.
CGError X11Displays::State::commitGrabbed(const std::vector<Change>& changes, bool ignorePlaces, bool dryRun) {
    // The largest screen, asked with the layout.
    Pending sizeRange(conn, xcb_randr_get_screen_size_range(conn, root));
    forget();
    const auto& s = now();
    const auto [originX, originY] = origin();
    const int ox = originX, oy = originY;  // plain names: lambdas below use them
    auto oldMain = mainOutput();
    std::map<OutputId, Target> targets;
    std::vector<OutputId> order;
    for (const auto& o : s.outputs) {
        if (!o.connected) continue;
        order.push_back(o.id);
        Target t;
        if (auto* c = s.shown(o.id)) t = {true, c->mode, c->x - ox, c->y - oy, c->rotation, c->id};
        targets[o.id] = t;
    }
    auto size = [&](const Target& t) {
        auto& m = s.modes.at(t.mode);
        return sideways(t.rotation) ? std::pair<std::int64_t, std::int64_t>{m.height, m.width}
                                    : std::pair<std::int64_t, std::int64_t>{m.width, m.height};
    };
    auto hasMode = [&](OutputId id, ModeId mode) {
        auto* o = s.output(id);
        return o != nullptr && std::find(o->modes.begin(), o->modes.end(), mode) != o->modes.end() &&
               s.modes.contains(mode);
    };
    bool originsMoved = false;
    std::set<OutputId> switchedOff, switchedOn;
    for (const auto& change : changes) {
        auto found = targets.find(change.output);
        if (found == targets.end()) return kIllegalArgument;
        auto& t = found->second;
        switch (change.kind) {
            case Change::Kind::mode:
                if (!t.on || !hasMode(change.output, change.mode)) return kIllegalArgument;
                t.mode = change.mode;
                break;
            case Change::Kind::origin:
                if (!t.on) return kIllegalArgument;
                t.x = change.x;
                t.y = change.y;
                originsMoved = true;
                break;
            case Change::Kind::rotation:
                if (!t.on) return kIllegalArgument;
                t.rotation = change.rotation;
                break;
            case Change::Kind::mirror: {
                if (!t.on) return kIllegalArgument;
                if (change.master == 0) {
                    // Out of the mirror set: to the right of every other display.
                    std::int64_t right = 0;
                    for (const auto& [id, other] : targets)
                        if (id != change.output && other.on) right = std::max(right, other.x + size(other).first);
                    t.x = right;
                    t.y = 0;
                } else {
                    auto master = targets.find(change.master);
                    if (master == targets.end() || !master->second.on) return kIllegalArgument;
                    t.x = master->second.x;
                    t.y = master->second.y;
                    t.rotation = master->second.rotation;
                    if (hasMode(change.output, master->second.mode)) {
                        t.mode = master->second.mode;
                    } else {
                        // The mode of the output's own list with the original's size.
                        auto wanted = s.modes.at(master->second.mode);
                        for (auto mode : s.output(change.output)->modes)
                            if (auto m = s.modes.find(mode);
                                m != s.modes.end() && m->second.width == wanted.width && m->second.height == wanted.height) {
                                t.mode = mode;
                                break;
                            }
                    }
                }
                break;
            }
            case Change::Kind::enabled:
                if (!change.enabled) {
                    if (t.on) switchedOff.insert(change.output);
                    t.on = false;
                    break;
                }
                if (t.on) break;
                {
                    auto* o = s.output(change.output);
                    auto place = property(change.output, kPlaceProperty);
                    ModeId mode = 0;
                    auto anchor = place.size() == 5 ? targets.find(static_cast<OutputId>(place[4])) : targets.end();
                    // Any client may write the property: a place naming no
                    // display that is on, or no single rotation, is ignored.
                    bool oneRotation = place.size() == 5 && (place[3] == kRotate0 || place[3] == kRotate90 ||
                                                             place[3] == kRotate180 || place[3] == kRotate270);
                    if (ignorePlaces || anchor == targets.end() || !anchor->second.on || !oneRotation) place.clear();
                    if (place.size() == 5 && hasMode(change.output, static_cast<ModeId>(place[2])))
                        mode = static_cast<ModeId>(place[2]);
                    else if (!o->modes.empty() && s.modes.contains(o->modes.front()))
                        mode = o->modes.front();
                    if (mode == 0) return kCannotComplete;  // an output without modes cannot show anything
                    t = {true, mode, 0, 0, kRotate0, 0};
                    if (place.size() == 5) {
                        t.x = anchor->second.x + place[0];
                        t.y = anchor->second.y + place[1];
                        t.rotation = static_cast<Rotation>(place[3]);
                    } else {
                        std::int64_t right = 0;
                        for (const auto& [id, other] : targets)
                            if (id != change.output && other.on) right = std::max(right, other.x + size(other).first);
                        t.x = right;
                    }
                    switchedOn.insert(change.output);
                }
                break;
        }
    }

    // The displays the change did not place make room for those it did, and
    // none is left apart from the others.
    std::vector<ChangedDisplay> changed;
    {
        // Mirror sets as they stand after the change: a display stays in its
        // original's set while it shows the same rectangle.
        std::map<OutputId, OutputId> mirrors;
        for (auto id : order)
            if (auto original = mirrorOf(id)) mirrors[id] = original;
        for (const auto& change : changes) {
            if (change.kind == Change::Kind::mirror && change.master != 0)
                mirrors[change.output] = mirrors.contains(change.master) ? mirrors[change.master] : change.master;
            else if (change.kind == Change::Kind::mirror || change.kind == Change::Kind::enabled)
                mirrors.erase(change.output);
        }
        auto box = [&](OutputId id) {
            const auto& t = targets[id];
            auto [w, h] = size(t);
            return PlacedDisplay{id, t.x, t.y, w, h, 0};
        };
        std::erase_if(mirrors, [&](const auto& entry) {
            auto mirror = box(entry.first), original = box(entry.second);
            return !targets[entry.second].on || mirror.x != original.x || mirror.y != original.y ||
                   mirror.width != original.width || mirror.height != original.height;
        });
        // What the change placed: first the displays it moved or reshaped,
        // then the others it named. One that would overlap a display placed
        // before it (a layout worked out from what another client has since
        // changed) makes room like the rest.
        for (auto id : order) {
            const auto& t = targets[id];
            ChangedDisplay d{id, t.on};
            if (t.on) {
                auto b = box(id);
                d.width = b.width;
                d.height = b.height;
                if (auto* c = s.shown(id)) {
                    const auto& m = s.modes.at(c->mode);
                    bool turned = sideways(c->rotation);
                    d.unchanged = b.x == c->x - ox && b.y == c->y - oy && b.width == (turned ? m.height : m.width) &&
                                  b.height == (turned ? m.width : m.height);
                }
            }
            d.x = t.x;
            d.y = t.y;
            d.mirrorGroup = mirrors.contains(id) ? mirrors[id] : 0;
            changed.push_back(d);
        }
        std::vector<std::uint64_t> named;
        for (const auto& change : changes)
            if (change.kind != Change::Kind::enabled || change.enabled) named.push_back(change.output);
        settleChange(changed, oldMain, named);
        moveSettled(changed, targets);
    }

    // Every display keeps its CRTC when it can; outputs that showed the same
    // picture on one CRTC keep sharing it; the rest take free CRTCs they can use.
    std::map<CrtcId, std::vector<OutputId>> claimed;
    auto key = [&](const Target& t) { return std::tuple(t.mode, t.x, t.y, t.rotation); };
    std::vector<OutputId> homeless;
    for (auto id : order) {
        auto& t = targets[id];
        if (!t.on) continue;
        if (t.crtc != 0) {
            auto& sharing = claimed[t.crtc];
            if (sharing.empty() || key(targets[sharing.front()]) == key(t)) {
                sharing.push_back(id);
                continue;
            }
        }
        homeless.push_back(id);
    }
    for (auto id : homeless) {
        auto& t = targets[id];
        t.crtc = 0;
        for (auto crtc : s.output(id)->crtcs) {
            auto* info = s.crtc(crtc);
            bool usedBefore = info != nullptr && info->mode != 0 &&
                              std::any_of(info->outputs.begin(), info->outputs.end(),
                                          [&](OutputId o) { return targets[o].on && targets[o].crtc == crtc; });
            if (!claimed[crtc].empty() || usedBefore) continue;
            claimed[crtc].push_back(id);
            t.crtc = crtc;
            break;
        }
        if (t.crtc == 0) return kCannotComplete;  // no CRTC left to show it
    }

    // The new main display; the screen: X's corner is the top-left of every display.
    auto main = static_cast<OutputId>(mainAfterChange(changed, oldMain, originsMoved));
    if (main == 0) return kCannotComplete;  // nothing would be left to show the desktop
    const auto [left, top] = topLeft(changed);
    std::int64_t right = 0, bottom = 0;
    Layout to = currentLayout();
    for (auto& [crtc, setting] : to.crtcs) setting = {};
    for (const auto& [crtc, outputs] : claimed) {
        if (outputs.empty()) continue;
        const auto& t = targets[outputs.front()];
        auto [w, h] = size(t);
        auto* info = s.crtc(crtc);
        if (info == nullptr || (info->rotations & t.rotation) == 0) return kIllegalArgument;
        to.crtcs[crtc] = {t.mode, static_cast<int>(t.x - left), static_cast<int>(t.y - top), t.rotation, outputs};
        right = std::max(right, t.x - left + w);
        bottom = std::max(bottom, t.y - top + h);
    }
    int minWidth = 0, minHeight = 0, maxWidth = INT_MAX, maxHeight = INT_MAX;
    if (auto range = sizeRange.take(xcb_randr_get_screen_size_range_reply)) {
        minWidth = range->min_width;
        minHeight = range->min_height;
        maxWidth = range->max_width;
        maxHeight = range->max_height;
    }
    if (right > maxWidth || bottom > maxHeight) return kIllegalArgument;
    to.width = static_cast<int>(std::max<std::int64_t>(right, minWidth));
    to.height = static_cast<int>(std::max<std::int64_t>(bottom, minHeight));
    to.primary = main;
    if (dryRun) return kSuccess;

    Layout from = currentLayout();
    for (auto id : switchedOff) {
        auto* c = s.shown(id);
        const auto& anchor = targets[main];
        setProperty(id, kPlaceProperty,
                    {static_cast<long>(c->x - ox - anchor.x), static_cast<long>(c->y - oy - anchor.y),
                     static_cast<long>(c->mode), static_cast<long>(c->rotation), static_cast<long>(main)});
    }
    bool applied = apply(from, to);
    if (!applied) {
        forget();
        Layout now = currentLayout();
        apply(now, from);
        for (auto id : switchedOff) setProperty(id, kPlaceProperty, {});
    } else {
        for (auto id : switchedOn) setProperty(id, kPlaceProperty, {});
    }
    sync(conn);
    forget();
    return applied ? kSuccess : kFailure;
}

CGError X11Displays::beginConfiguration(CGDisplayConfigRef* config) {
    std::lock_guard lock(state_->mutex);
    return state_->open.begin(config) ? kSuccess : kIllegalArgument;
}

namespace {
CGError stage(X11Displays::State& state, CGDisplayConfigRef config, Change change) {
    auto* o = state.now().output(change.output);
    if (o == nullptr || !o->connected) return kIllegalArgument;
    return state.open.stage(config, change) ? kSuccess : kIllegalArgument;
}

}  // namespace

CGError X11Displays::configureMode(CGDisplayConfigRef config, os::DisplayID id, const os::PublicMode& mode) {
    return configurePrivateMode(config, id, mode.ioDisplayModeID);
}

CGError X11Displays::configureOrigin(CGDisplayConfigRef config, os::DisplayID id, std::int32_t x, std::int32_t y) {
    std::lock_guard lock(state_->mutex);
    if (state_->now().shown(id) == nullptr) return kIllegalArgument;
    Change change{Change::Kind::origin};
    change.output = id;
    change.x = x;
    change.y = y;
    return stage(*state_, config, change);
}

CGError X11Displays::configureMirror(CGDisplayConfigRef config, os::DisplayID id, os::DisplayID master) {
    std::lock_guard lock(state_->mutex);
    if (master == id || state_->now().shown(id) == nullptr || (master != 0 && state_->now().shown(master) == nullptr))
        return kIllegalArgument;
    Change change{Change::Kind::mirror};
    change.output = id;
    change.master = master;
    return stage(*state_, config, change);
}

CGError X11Displays::configurePrivateMode(CGDisplayConfigRef config, CGDirectDisplayID id, std::int32_t number) {
    std::lock_guard lock(state_->mutex);
    auto modes = state_->modesOf(id);
    auto chosen = std::find_if(modes.begin(), modes.end(), [&](const auto& m) { return m.first->number == number; });
    if (state_->now().shown(id) == nullptr || chosen == modes.end()) return kIllegalArgument;
    Change change{Change::Kind::mode};
    change.output = id;
    change.mode = chosen->first->id;
    return stage(*state_, config, change);
}

CGError X11Displays::configureEnabled(CGDisplayConfigRef config, CGDirectDisplayID id, bool enabled) {
    std::lock_guard lock(state_->mutex);
    if (enabled && state_->modesOf(id).empty()) return kIllegalArgument;
    Change change{Change::Kind::enabled};
    change.output = id;
    change.enabled = enabled;
    return stage(*state_, config, change);
}

CGError X11Displays::cancelConfiguration(CGDisplayConfigRef config) {
    std::lock_guard lock(state_->mutex);
    return state_->open.cancel(config) ? kSuccess : kIllegalArgument;
}

namespace {
// What a display looks like to a watcher of reconfigurations.
struct Seen {
    bool online = false;
    os::Rect bounds;
    ModeId mode = 0;
    double rotation = 0;
    bool main = false;
    friend bool operator==(const Seen&, const Seen&) = default;
};

}  // namespace

CGError X11Displays::completeConfiguration(CGDisplayConfigRef config, std::uint32_t) {
    std::vector<ReconfigurationCallback> callbacks;
    std::map<OutputId, Seen> before, after;
    CGError result = kSuccess;
    {
        std::lock_guard lock(state_->mutex);
        auto changes = state_->open.complete(config);
        if (!changes) return kIllegalArgument;
        auto look = [&](std::map<OutputId, Seen>& into) {
            for (const auto& o : state_->now().outputs) {
                auto* c = state_->now().shown(o.id);
                into[o.id] = {c != nullptr, bounds(static_cast<os::DisplayID>(o.id)), c != nullptr ? c->mode : 0,
                              rotation(static_cast<os::DisplayID>(o.id)), isMain(static_cast<os::DisplayID>(o.id)) == 1};
            }
        };
        state_->forget();
        look(before);
        if (!changes->empty()) result = state_->commit(*changes);
        look(after);
        callbacks = state_->callbacks;
    }
    // Every display whose state the change touched, as the window server reports it.
    announceChanges(before, after, callbacks);
    return result;
}

// A CRTC that can only stand upright cannot rotate at all, whatever the angle
// asked. Asking for the angle a display already has is how its support is
// probed: it succeeds when some other angle would be taken, with every check a
// real turn meets (the CRTC's rotations, the screen's largest size).
CGError X11Displays::setRotation(CGDirectDisplayID id, std::int32_t degrees) {
    auto wanted = rotationOf(degrees);
    Rotation current = kRotate0, rotations = kRotate0;
    {
        std::lock_guard lock(state_->mutex);
        state_->forget();
        auto* c = state_->now().shown(id);
        if (c == nullptr || !wanted) return kIllegalArgument;
        if ((c->rotations & 0xF & ~kRotate0) == 0 || (c->rotations & *wanted) == 0) return kCannotComplete;
        current = c->rotation;
        rotations = c->rotations;
    }
    auto turnedTo = [&](Rotation angle) {
        Change change{Change::Kind::rotation};
        change.output = id;
        change.rotation = static_cast<Rotation>((current & ~0xF) | angle);
        return change;
    };
    if ((current & 0xF) == *wanted) {
        std::lock_guard lock(state_->mutex);
        for (int each : {kRotate90, kRotate180, kRotate270, kRotate0}) {
            auto angle = static_cast<Rotation>(each);
            if (angle != (current & 0xF) && (rotations & angle) != 0 &&
                state_->commit({turnedTo(angle)}, /*dryRun=*/true) == kSuccess)
                return kSuccess;
        }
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

}  // namespace halvane::host
