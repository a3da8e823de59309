// Reading the X server's outputs, CRTCs, modes and EDIDs, and what the
// displays are made of them: the online list, the main display, mirrors,
// identity and the mode tables.
#include "host/x11/X11Snapshot.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "host/linux/Edid.h"
#include "host/x11/X11State.h"

namespace halvane::host {
namespace x11 {
namespace {

// Mode flags of the window server's tables.
constexpr std::uint32_t kModeValid = 0x1, kModeSafe = 0x2, kModeDefault = 0x4, kModeInterlaced = 0x40,
                        kModeNative = 0x2000000;
// The refresh rate a mode's timings give: the dot clock over the pixels of a
// frame; a doubled scan shows each line twice, an interlaced mode half a frame
// per field.
double refreshOf(const xcb_randr_mode_info_t& m) {
    double vTotal = m.vtotal;
    if ((m.mode_flags & XCB_RANDR_MODE_FLAG_DOUBLE_SCAN) != 0) vTotal *= 2;
    if ((m.mode_flags & XCB_RANDR_MODE_FLAG_INTERLACE) != 0) vTotal /= 2;
    if (m.htotal == 0 || vTotal <= 0) return 0;
    return static_cast<double>(m.dot_clock) / (m.htotal * vTotal);
}

// A mode's number in the tables: a hash of its timings, so that the same
// timings have the same number in every process and after the server restarts
// (stored presets and remembered settings name modes by it), where RandR's own
// mode XIDs may then name other timings.
std::int32_t numberOf(const xcb_randr_mode_info_t& m) {
    std::uint64_t hash = 0xCBF29CE484222325ull;
    for (std::uint64_t field : {std::uint64_t{m.width}, std::uint64_t{m.height}, std::uint64_t{m.dot_clock},
                                std::uint64_t{m.hsync_start}, std::uint64_t{m.hsync_end}, std::uint64_t{m.htotal},
                                std::uint64_t{m.hskew}, std::uint64_t{m.vsync_start}, std::uint64_t{m.vsync_end},
                                std::uint64_t{m.vtotal}, std::uint64_t{m.mode_flags}}) {
        for (int byte = 0; byte < 8; ++byte) {
            hash ^= (field >> (8 * byte)) & 0xFF;
            hash *= 0x100000001B3ull;
        }
    }
    return static_cast<std::int32_t>((hash ^ (hash >> 32)) & 0x7FFFFFFF);
}

template <class R>
Resources resourcesOf(const R& reply, const xcb_randr_output_t* outputs, const xcb_randr_crtc_t* crtcs,
                      const xcb_randr_mode_info_t* modes) {
    return {reply.config_timestamp, {outputs, outputs + reply.num_outputs}, {crtcs, crtcs + reply.num_crtcs},
            {modes, modes + reply.num_modes}};
}

// The bytes of an output's EDID property: 8-bit items, none when it has none.
std::optional<os::Bytes> edidBytes(const xcb_randr_get_output_property_reply_t* property) {
    if (!whole(property, xcb_randr_get_output_property_sizeof) || property->format != 8 || property->num_items == 0)
        return std::nullopt;
    const auto* data = xcb_randr_get_output_property_data(property);
    auto length = static_cast<std::size_t>(xcb_randr_get_output_property_data_length(property));
    return os::Bytes(data, data + std::min<std::size_t>(length, property->num_items));
}

}  // namespace

std::optional<Resources> resourcesNow(xcb_connection_t* connection, xcb_window_t window,
                                      xcb_randr_get_screen_resources_current_cookie_t current) {
    if (auto res = answer(connection, xcb_randr_get_screen_resources_current_reply, current);
        whole(res.get(), xcb_randr_get_screen_resources_current_sizeof) && res->num_outputs > 0)
        return resourcesOf(*res, xcb_randr_get_screen_resources_current_outputs(res.get()),
                           xcb_randr_get_screen_resources_current_crtcs(res.get()),
                           xcb_randr_get_screen_resources_current_modes(res.get()));
    auto res = answer(connection, xcb_randr_get_screen_resources_reply,
                      xcb_randr_get_screen_resources(connection, window));
    if (!whole(res.get(), xcb_randr_get_screen_resources_sizeof)) return std::nullopt;
    return resourcesOf(*res, xcb_randr_get_screen_resources_outputs(res.get()),
                       xcb_randr_get_screen_resources_crtcs(res.get()),
                       xcb_randr_get_screen_resources_modes(res.get()));
}

}  // namespace x11

using namespace x11;

const Snapshot& X11Displays::State::now() {
    if (!snapshot) {
        connection();
        snapshot = read();
    }
    return *snapshot;
}

void X11Displays::State::forget() {
    snapshot.reset();
    modeLists.clear();
    edids.clear();
    effectiveEdids.clear();
}

// The outputs, CRTCs, modes and screen as the server has them now; the
// outputs' EDID properties are read with them (into `edids`).
Snapshot X11Displays::State::read() {
    Snapshot s;
    xcb_connection_t* connection = conn;
    auto window = root;
    auto current = xcb_randr_get_screen_resources_current(connection, window);
    auto primary = xcb_randr_get_output_primary(connection, window);
    auto geometry = xcb_get_geometry(connection, window);
    auto edidAtom = xcb_intern_atom(connection, 1, 4, "EDID");
    auto res = resourcesNow(connection, window, current);
    auto primaryReply = answer(connection, xcb_randr_get_output_primary_reply, primary);
    auto geometryReply = answer(connection, xcb_get_geometry_reply, geometry);
    auto atomReply = answer(connection, xcb_intern_atom_reply, edidAtom);
    xcb_atom_t edid = atomReply != nullptr ? atomReply->atom : xcb_atom_t{XCB_ATOM_NONE};
    if (edid != XCB_ATOM_NONE) atoms["EDID"] = edid;
    if (!res) return s;

    std::vector<xcb_randr_get_output_info_cookie_t> outputCookies;
    std::vector<xcb_randr_get_output_property_cookie_t> edidCookies;
    std::vector<xcb_randr_get_crtc_info_cookie_t> crtcCookies;
    for (auto id : res->outputs) {
        outputCookies.push_back(xcb_randr_get_output_info(connection, id, res->configTimestamp));
        if (edid != XCB_ATOM_NONE)
            edidCookies.push_back(
                xcb_randr_get_output_property(connection, id, edid, XCB_GET_PROPERTY_TYPE_ANY, 0, 256, 0, 0));
    }
    for (auto id : res->crtcs) crtcCookies.push_back(xcb_randr_get_crtc_info(connection, id, res->configTimestamp));

    for (const auto& m : res->modes)
        s.modes[m.id] = {m.id, numberOf(m), m.width, m.height, refreshOf(m),
                         (m.mode_flags & XCB_RANDR_MODE_FLAG_INTERLACE) != 0};
    for (std::size_t i = 0; i < res->outputs.size(); ++i) {
        auto info = answer(connection, xcb_randr_get_output_info_reply, outputCookies[i]);
        if (!whole(info.get(), xcb_randr_get_output_info_sizeof)) continue;
        OutputInfo o;
        o.id = res->outputs[i];
        auto* name = reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get()));
        o.name.assign(name, static_cast<std::size_t>(std::max(xcb_randr_get_output_info_name_length(info.get()), 0)));
        o.connected = info->connection == XCB_RANDR_CONNECTION_CONNECTED;
        o.crtc = info->crtc;
        auto* modes = xcb_randr_get_output_info_modes(info.get());
        o.modes.assign(modes, modes + xcb_randr_get_output_info_modes_length(info.get()));
        o.preferred = info->num_preferred;
        o.mmWidth = info->mm_width;
        o.mmHeight = info->mm_height;
        auto* crtcs = xcb_randr_get_output_info_crtcs(info.get());
        o.crtcs.assign(crtcs, crtcs + xcb_randr_get_output_info_crtcs_length(info.get()));
        s.outputs.push_back(std::move(o));
    }
    for (std::size_t i = 0; i < edidCookies.size(); ++i)
        edids[res->outputs[i]] =
            edidBytes(answer(connection, xcb_randr_get_output_property_reply, edidCookies[i]).get());
    for (std::size_t i = 0; i < res->crtcs.size(); ++i) {
        auto info = answer(connection, xcb_randr_get_crtc_info_reply, crtcCookies[i]);
        if (!whole(info.get(), xcb_randr_get_crtc_info_sizeof)) continue;
        CrtcInfo c;
        c.id = res->crtcs[i];
        c.x = info->x;
        c.y = info->y;
        c.width = info->width;
        c.height = info->height;
        c.mode = info->mode;
        c.rotation = info->rotation;
        c.rotations = info->rotations;
        auto* outputs = xcb_randr_get_crtc_info_outputs(info.get());
        c.outputs.assign(outputs, outputs + xcb_randr_get_crtc_info_outputs_length(info.get()));
        s.crtcs.push_back(std::move(c));
    }
    s.primary = primaryReply != nullptr ? primaryReply->output : 0;
    // The connection's setup has the screen's size from when it connected;
    // the root window has it now. Its millimetres follow at the setup's
    // pixels per millimetre.
    s.width = geometryReply != nullptr ? geometryReply->width : 0;
    s.height = geometryReply != nullptr ? geometryReply->height : 0;
    s.mmWidth = screen->width_in_millimeters * s.width / std::max<int>(screen->width_in_pixels, 1);
    s.mmHeight = screen->height_in_millimeters * s.height / std::max<int>(screen->height_in_pixels, 1);
    return s;
}

// The atom of a name; XCB_ATOM_NONE when `ifExists` and the server has
// never heard of it. Known atoms are asked once per connection.
xcb_atom_t X11Displays::State::atom(const std::string& name, bool ifExists) {
    if (auto known = atoms.find(name); known != atoms.end()) return known->second;
    auto reply = answer(conn, xcb_intern_atom_reply,
                        xcb_intern_atom(conn, ifExists ? 1 : 0, static_cast<std::uint16_t>(name.size()), name.c_str()));
    xcb_atom_t found = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    if (found != XCB_ATOM_NONE) atoms[name] = found;
    return found;
}

// The online displays: connected outputs shown by a CRTC, in the server's order.
std::vector<OutputId> X11Displays::State::online() {
    std::vector<OutputId> ids;
    const auto& s = now();
    for (const auto& o : s.outputs)
        if (s.shown(o.id) != nullptr) ids.push_back(o.id);
    return ids;
}

OutputId X11Displays::State::mainOutput() {
    const auto& s = now();
    auto ids = online();
    if (ids.empty()) return 0;
    if (std::find(ids.begin(), ids.end(), s.primary) != ids.end()) return s.primary;
    for (auto id : ids)
        if (auto* c = s.shown(id); c->x == 0 && c->y == 0) return id;
    return ids.front();
}

// The main display's corner in X's coordinates.
std::pair<int, int> X11Displays::State::origin() {
    auto* c = now().shown(mainOutput());
    return c != nullptr ? std::pair{c->x, c->y} : std::pair{0, 0};
}

// The output a display mirrors: the one it shares a CRTC with, or whose
// place and size it shares; the main display, or the first, is the original.
OutputId X11Displays::State::mirrorOf(OutputId id) {
    const auto& s = now();
    auto* mine = s.shown(id);
    if (mine == nullptr) return 0;
    auto main = mainOutput();
    std::vector<OutputId> group;
    for (auto other : online()) {
        auto* c = s.shown(other);
        if (c == mine || (c->x == mine->x && c->y == mine->y && c->width == mine->width &&
                          c->height == mine->height))
            group.push_back(other);
    }
    if (group.size() < 2) return 0;
    auto original = std::find(group.begin(), group.end(), main) != group.end() ? main : group.front();
    return original == id ? 0 : original;
}

std::optional<os::Bytes> X11Displays::State::edidProperty(OutputId id) {
    if (auto known = edids.find(id); known != edids.end()) return known->second;
    std::optional<os::Bytes> bytes;
    if (auto edidAtom = atom("EDID", true); edidAtom != XCB_ATOM_NONE)
        bytes = edidBytes(answer(conn, xcb_randr_get_output_property_reply,
                                 xcb_randr_get_output_property(conn, id, edidAtom, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                                               256, 0, 0))
                              .get());
    edids[id] = bytes;
    return bytes;
}

// The EDID of a display: its output's property, else what the machine finds
// for the connector; empty when neither has one.
const os::Bytes& X11Displays::State::edid(OutputId id) {
    if (auto known = effectiveEdids.find(id); known != effectiveEdids.end()) return known->second;
    os::Bytes bytes = edidProperty(id).value_or(os::Bytes{});
    auto* o = now().output(id);
    if (bytes.empty() && o != nullptr && edidFallback && !readingFallback) {
        readingFallback = true;
        if (auto found = edidFallback(Output{static_cast<os::DisplayID>(id), o->name, builtinName(o->name), {}})) bytes = std::move(*found);
        readingFallback = false;
    }
    return effectiveEdids[id] = std::move(bytes);
}

std::optional<EdidIdentity> X11Displays::State::identity(OutputId id) { return parseEdid(edid(id)); }

// One of the EDID's numbers; 0 without an EDID.
std::uint32_t X11Displays::State::edidNumber(OutputId id, std::uint32_t EdidIdentity::*field) {
    std::lock_guard lock(mutex);
    auto found = identity(id);
    return found ? (*found).*field : 0;
}

// The output's size in millimetres as RandR reports it, else the EDID's
// (whole centimetres); 0 × 0 when neither knows.
std::pair<std::int64_t, std::int64_t> X11Displays::State::physicalSize(const OutputInfo& o) {
    auto width = static_cast<std::int64_t>(o.mmWidth), height = static_cast<std::int64_t>(o.mmHeight);
    if (width == 0 || height == 0) {
        if (auto found = identity(o.id)) return {found->widthCm * 10, found->heightCm * 10};
        return {0, 0};
    }
    return {width, height};
}

// Dots per inch across the mode's width, from the physical size; 72 when it is unknown.
std::uint32_t X11Displays::State::dpiOf(const OutputInfo& o, const ModeInfo& m) {
    auto width = physicalSize(o).first;
    if (width <= 0 || m.width == 0) return 72;
    return static_cast<std::uint32_t>(std::lround(m.width * 25.4 / static_cast<double>(width)));
}

std::uint32_t X11Displays::State::flagsOf(const OutputInfo& o, std::size_t index, const ModeInfo& m) {
    std::uint32_t flags = kModeValid | kModeSafe;
    if (static_cast<int>(index) < o.preferred) flags |= kModeDefault | kModeNative;
    if (m.interlaced) flags |= kModeInterlaced;
    return flags;
}

// The modes of a connected output, in its order; made once per snapshot,
// since the mode table is read one record per call.
const std::vector<std::pair<const ModeInfo*, std::uint32_t>>& X11Displays::State::modesOf(OutputId id) {
    const auto& s = now();
    auto [known, first] = modeLists.try_emplace(id);
    auto& list = known->second;
    if (!first) return list;
    auto* o = s.output(id);
    if (o == nullptr || !o->connected) return list;
    for (std::size_t i = 0; i < o->modes.size(); ++i)
        if (auto m = s.modes.find(o->modes[i]); m != s.modes.end()) list.emplace_back(&m->second, flagsOf(*o, i, m->second));
    return list;
}

}  // namespace halvane::host
