// The window server of an X11 desktop. A display is a connected RandR output
// driven by a CRTC; its ID is the output's XID, which the server keeps for its
// whole life and gives every client alike. Coordinates are the main display's:
// X places every CRTC at or right of and below the screen's corner, so the
// bounds handed out are the CRTC's place minus the main display's.
#include "host/x11/X11Displays.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <type_traits>
#include <vector>

#include "host/linux/DisplayLayout.h"
#include "host/linux/Edid.h"
#include "host/linux/HostModules.h"
#include "host/linux/LayoutChange.h"
#include "host/linux/Transactions.h"
#include "os/Messages.h"
#include "os/ModeRecord.h"

namespace halvane::host {
namespace {

constexpr CGError kSuccess = 0;
constexpr CGError kFailure = 1000;
constexpr CGError kIllegalArgument = 1001;
constexpr CGError kCannotComplete = 1004;

// Mode flags of the window server's tables.
constexpr std::uint32_t kModeValid = 0x1, kModeSafe = 0x2, kModeDefault = 0x4, kModeInterlaced = 0x40,
                        kModeNative = 0x2000000;

// Where an output switched off by this program stood, kept on the output itself
// so that any later process finds it while the server lives: its offset from
// the display that became main (x, y), its mode, its rotation, and that display.
constexpr const char* kPlaceProperty = "_HALVANE_PLACE";

using OutputId = xcb_randr_output_t;
using CrtcId = xcb_randr_crtc_t;
using ModeId = xcb_randr_mode_t;
// A CRTC's rotation and reflection bits, as RandR gives and takes them.
using Rotation = std::uint16_t;
constexpr Rotation kRotate0 = XCB_RANDR_ROTATION_ROTATE_0, kRotate90 = XCB_RANDR_ROTATION_ROTATE_90,
                   kRotate180 = XCB_RANDR_ROTATION_ROTATE_180, kRotate270 = XCB_RANDR_ROTATION_ROTATE_270;

std::string gDisplayName;

// A connection that breaks ends the process with one line, at the first wait
// on the server that finds it broken. Every stored file is written whole or
// not at all, so nothing half-written is left behind.
[[noreturn]] void connectionLost() {
    std::fflush(stdout);
    auto line = os::localized("halvanectl: 与 DISPLAY 指定的 X 显示“" + gDisplayName + "”的连接断开了\n",
                              "halvanectl: lost the connection to the X display \"" + gDisplayName + "\" named by DISPLAY\n");
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    ::_exit(1);
}

void lostIfBroken(xcb_connection_t* connection) {
    if (xcb_connection_has_error(connection) != 0) connectionLost();
}

// An answer of the server through XCB, freed with it.
struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

// The answer to a request; null when the server refused it (the error is the
// answer then). Protocol errors are answers here, not reasons to end the
// program; a connection that broke while waiting ends it.
template <class ReplyFunction, class Cookie>
auto answer(xcb_connection_t* connection, ReplyFunction reply, Cookie cookie) {
    xcb_generic_error_t* error = nullptr;
    auto* got = reply(connection, cookie, &error);
    std::free(error);
    if (got == nullptr) lostIfBroken(connection);
    return Reply<std::remove_pointer_t<decltype(got)>>(got);
}

// Whether a reply holds every item its counts announce, measured against the
// length the server gave it: a list is never read past the end of the answer
// (Xlib checked the same on each list it read).
template <class R>
bool whole(const R* reply, int (*sizeOf)(const void*)) {
    return reply != nullptr && static_cast<std::uint64_t>(std::max(sizeOf(reply), 0)) <= 32 + 4 * std::uint64_t{reply->length};
}

// Whether the server carried out a request that has no answer (sent with the
// `_checked` form); waits for it.
bool accepted(xcb_connection_t* connection, xcb_void_cookie_t cookie) {
    xcb_generic_error_t* error = xcb_request_check(connection, cookie);
    if (error != nullptr) {
        std::free(error);
        return false;
    }
    lostIfBroken(connection);
    return true;
}

// Waits until the server has carried out every request sent so far.
void sync(xcb_connection_t* connection) {
    answer(connection, xcb_get_input_focus_reply, xcb_get_input_focus(connection));
}

// A request whose answer may go unread: it is dropped then, not kept for the
// life of the connection.
template <class Cookie>
class Pending {
public:
    Pending(xcb_connection_t* connection, Cookie cookie) : connection_(connection), cookie_(cookie) {}
    ~Pending() {
        if (!taken_) xcb_discard_reply(connection_, cookie_.sequence);
    }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    template <class ReplyFunction>
    auto take(ReplyFunction reply) {
        taken_ = true;
        return answer(connection_, reply, cookie_);
    }

private:
    xcb_connection_t* connection_;
    Cookie cookie_;
    bool taken_ = false;
};

// A connection to the X server with RandR 1.3 or later.
struct Server {
    xcb_connection_t* connection = nullptr;
    const xcb_screen_t* screen = nullptr;
    std::uint32_t randrMajor = 0, randrMinor = 0;
};

// Opens the X server named by DISPLAY; none, with the reason in `error` (in
// the run's language), when there is none, it does not answer, or it lacks
// RandR 1.3.
std::optional<Server> openServer(std::string& error) {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') {
        error = os::localized("未设置 DISPLAY：请指定要使用的 X 显示（例如 DISPLAY=:0）",
                              "DISPLAY is not set: name the X display to use (for example DISPLAY=:0)");
        return std::nullopt;
    }
    Server server;
    int screenNumber = 0;
    server.connection = xcb_connect(name, &screenNumber);
    if (xcb_connection_has_error(server.connection) == 0) {
        auto screens = xcb_setup_roots_iterator(xcb_get_setup(server.connection));
        for (int i = 0; screens.rem > 0 && i < screenNumber; ++i) xcb_screen_next(&screens);
        if (screens.rem > 0) server.screen = screens.data;
    }
    if (server.screen == nullptr) {
        xcb_disconnect(server.connection);
        error = os::localized(std::string("无法打开 DISPLAY 指定的 X 显示“") + name + "”",
                              std::string("cannot open the X display \"") + name + "\" named by DISPLAY");
        return std::nullopt;
    }
    gDisplayName = name;
    Reply<xcb_randr_query_version_reply_t> version;
    if (const auto* randr = xcb_get_extension_data(server.connection, &xcb_randr_id); randr != nullptr && randr->present)
        version = answer(server.connection, xcb_randr_query_version_reply,
                         xcb_randr_query_version(server.connection, XCB_RANDR_MAJOR_VERSION, XCB_RANDR_MINOR_VERSION));
    lostIfBroken(server.connection);
    if (version == nullptr || version->major_version < 1 || (version->major_version == 1 && version->minor_version < 3)) {
        xcb_disconnect(server.connection);
        error = os::localized(std::string("DISPLAY 指定的 X 显示“") + name + "”没有 RandR 1.3 或更新版本",
                              std::string("the X display \"") + name + "\" named by DISPLAY has no RandR 1.3 or later");
        return std::nullopt;
    }
    server.randrMajor = version->major_version;
    server.randrMinor = version->minor_version;
    return server;
}

struct ModeInfo {
    ModeId id = 0;
    std::int32_t number = 0;  // see numberOf
    unsigned width = 0, height = 0;
    double refresh = 0;
    bool interlaced = false;
};

struct OutputInfo {
    OutputId id = 0;
    std::string name;
    bool connected = false;
    CrtcId crtc = 0;
    std::vector<ModeId> modes;
    int preferred = 0;
    unsigned long mmWidth = 0, mmHeight = 0;
    std::vector<CrtcId> crtcs;  // the CRTCs that can drive it
};

struct CrtcInfo {
    CrtcId id = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
    ModeId mode = 0;
    Rotation rotation = kRotate0, rotations = kRotate0;
    std::vector<OutputId> outputs;
};

struct Snapshot {
    std::vector<OutputInfo> outputs;
    std::vector<CrtcInfo> crtcs;
    std::map<ModeId, ModeInfo> modes;
    OutputId primary = 0;
    int width = 0, height = 0, mmWidth = 0, mmHeight = 0;

    const OutputInfo* output(OutputId id) const {
        for (const auto& o : outputs)
            if (o.id == id) return &o;
        return nullptr;
    }
    const CrtcInfo* crtc(CrtcId id) const {
        for (const auto& c : crtcs)
            if (c.id == id) return &c;
        return nullptr;
    }
    // The CRTC showing a connected output; null when it shows nothing (or a
    // mode the server does not list).
    const CrtcInfo* shown(OutputId id) const {
        auto* o = output(id);
        if (o == nullptr || !o->connected || o->crtc == 0) return nullptr;
        auto* c = crtc(o->crtc);
        return c != nullptr && c->mode != 0 && modes.contains(c->mode) ? c : nullptr;
    }
};

bool builtinName(const std::string& name) {
    for (const char* prefix : {"eDP", "LVDS", "DSI"})
        if (name.starts_with(prefix)) return true;
    return false;
}

// RandR turns counter-clockwise; the window server's angles turn clockwise.
std::int32_t degreesOf(Rotation rotation) {
    switch (rotation & 0xF) {
        case kRotate90: return 270;
        case kRotate180: return 180;
        case kRotate270: return 90;
        default: return 0;
    }
}

std::optional<Rotation> rotationOf(std::int32_t degrees) {
    switch (degrees) {
        case 0: return kRotate0;
        case 90: return kRotate270;
        case 180: return kRotate180;
        case 270: return kRotate90;
        default: return std::nullopt;
    }
}

bool sideways(Rotation rotation) { return (rotation & (kRotate90 | kRotate270)) != 0; }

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

// The server's resources, from either of RandR's two requests for them.
struct Resources {
    xcb_timestamp_t configTimestamp = 0;
    std::vector<xcb_randr_output_t> outputs;
    std::vector<xcb_randr_crtc_t> crtcs;
    std::vector<xcb_randr_mode_info_t> modes;
};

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

// One staged change of a configuration.
struct Change {
    enum class Kind { mode, origin, mirror, enabled, rotation } kind;
    OutputId output = 0;
    ModeId mode = 0;
    std::int32_t x = 0, y = 0;
    OutputId master = 0;
    bool enabled = true;
    Rotation rotation = kRotate0;
};

// What an output is to show after a commit.
struct Target {
    bool on = false;
    ModeId mode = 0;
    std::int64_t x = 0, y = 0;  // the main display's coordinates of before
    Rotation rotation = kRotate0;
    CrtcId crtc = 0;
};

// A CRTC's whole setting, as RandR takes it.
struct CrtcSetting {
    ModeId mode = 0;
    int x = 0, y = 0;
    Rotation rotation = kRotate0;
    std::vector<OutputId> outputs;
    friend bool operator==(const CrtcSetting&, const CrtcSetting&) = default;
};

struct Layout {
    std::map<CrtcId, CrtcSetting> crtcs;  // every CRTC, off ones with mode 0
    int width = 0, height = 0;
    OutputId primary = 0;
};

}  // namespace

struct X11Displays::State {
    xcb_connection_t* conn = nullptr;
    const xcb_screen_t* screen = nullptr;
    xcb_window_t root = 0;
    std::uint32_t randrMajor = 0, randrMinor = 0;
    std::map<std::string, xcb_atom_t> atoms;  // names the server knows, asked once per connection
    os::Clock* clock = nullptr;
    std::function<std::optional<os::Bytes>(const Output&)> edidFallback;
    bool readingFallback = false;

    std::recursive_mutex mutex;
    std::optional<Snapshot> snapshot;
    std::map<OutputId, std::vector<std::pair<const ModeInfo*, std::uint32_t>>> modeLists;  // modesOf, per snapshot
    std::map<OutputId, std::optional<os::Bytes>> edids;  // the property, read once per snapshot
    std::map<OutputId, os::Bytes> effectiveEdids;
    Transactions<Change> open;
    std::vector<ReconfigurationCallback> callbacks;
    std::map<CrtcId, os::TransferFormula> formulas;

    ~State() {
        if (conn != nullptr) xcb_disconnect(conn);
    }

    bool tryConnect(std::string& error) {
        if (conn != nullptr) return true;
        auto server = openServer(error);
        if (!server) return false;
        conn = server->connection;
        screen = server->screen;
        root = screen->root;
        randrMajor = server->randrMajor;
        randrMinor = server->randrMinor;
        return true;
    }

    // The connection, made the first time a command needs the server; a
    // server that cannot be reached ends the process with one line.
    xcb_connection_t* connection() {
        std::string error;
        if (tryConnect(error)) return conn;
        std::fflush(stdout);
        std::fprintf(stderr, "halvanectl: %s\n", error.c_str());
        std::fflush(stderr);
        ::_exit(1);
    }

    const Snapshot& now() {
        if (!snapshot) {
            connection();
            snapshot = read();
        }
        return *snapshot;
    }
    void forget() {
        snapshot.reset();
        modeLists.clear();
        edids.clear();
        effectiveEdids.clear();
    }

    // The server's resources as it knows them; a server that has never looked
    // at its outputs (a fresh nested server) is asked to look once. The
    // request for the current ones is sent by the caller with others, whose
    // answers are awaited after all are sent: reading the server takes two
    // round trips, not one for each output and CRTC.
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

    // The outputs, CRTCs, modes and screen as the server has them now; the
    // outputs' EDID properties are read with them (into `edids`).
    Snapshot read() {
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
    xcb_atom_t atom(const std::string& name, bool ifExists) {
        if (auto known = atoms.find(name); known != atoms.end()) return known->second;
        auto reply = answer(conn, xcb_intern_atom_reply,
                            xcb_intern_atom(conn, ifExists ? 1 : 0, static_cast<std::uint16_t>(name.size()), name.c_str()));
        xcb_atom_t found = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        if (found != XCB_ATOM_NONE) atoms[name] = found;
        return found;
    }

    // The online displays: connected outputs shown by a CRTC, in the server's order.
    std::vector<OutputId> online() {
        std::vector<OutputId> ids;
        const auto& s = now();
        for (const auto& o : s.outputs)
            if (s.shown(o.id) != nullptr) ids.push_back(o.id);
        return ids;
    }

    OutputId mainOutput() {
        const auto& s = now();
        auto ids = online();
        if (ids.empty()) return 0;
        if (std::find(ids.begin(), ids.end(), s.primary) != ids.end()) return s.primary;
        for (auto id : ids)
            if (auto* c = s.shown(id); c->x == 0 && c->y == 0) return id;
        return ids.front();
    }

    // The main display's corner in X's coordinates.
    std::pair<int, int> origin() {
        auto* c = now().shown(mainOutput());
        return c != nullptr ? std::pair{c->x, c->y} : std::pair{0, 0};
    }

    // The output a display mirrors: the one it shares a CRTC with, or whose
    // place and size it shares; the main display, or the first, is the original.
    OutputId mirrorOf(OutputId id) {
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

    std::optional<os::Bytes> edidProperty(OutputId id) {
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
    const os::Bytes& edid(OutputId id) {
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

    std::optional<EdidIdentity> identity(OutputId id) { return parseEdid(edid(id)); }

    // One of the EDID's numbers; 0 without an EDID.
    std::uint32_t edidNumber(OutputId id, std::uint32_t EdidIdentity::*field) {
        std::lock_guard lock(mutex);
        auto found = identity(id);
        return found ? (*found).*field : 0;
    }

    // The output's size in millimetres as RandR reports it, else the EDID's
    // (whole centimetres); 0 × 0 when neither knows.
    std::pair<std::int64_t, std::int64_t> physicalSize(const OutputInfo& o) {
        auto width = static_cast<std::int64_t>(o.mmWidth), height = static_cast<std::int64_t>(o.mmHeight);
        if (width == 0 || height == 0) {
            if (auto found = identity(o.id)) return {found->widthCm * 10, found->heightCm * 10};
            return {0, 0};
        }
        return {width, height};
    }

    // Dots per inch across the mode's width, from the physical size; 72 when it is unknown.
    std::uint32_t dpiOf(const OutputInfo& o, const ModeInfo& m) {
        auto width = physicalSize(o).first;
        if (width <= 0 || m.width == 0) return 72;
        return static_cast<std::uint32_t>(std::lround(m.width * 25.4 / static_cast<double>(width)));
    }

    std::uint32_t flagsOf(const OutputInfo& o, std::size_t index, const ModeInfo& m) {
        std::uint32_t flags = kModeValid | kModeSafe;
        if (static_cast<int>(index) < o.preferred) flags |= kModeDefault | kModeNative;
        if (m.interlaced) flags |= kModeInterlaced;
        return flags;
    }

    // The modes of a connected output, in its order; made once per snapshot,
    // since the mode table is read one record per call.
    const std::vector<std::pair<const ModeInfo*, std::uint32_t>>& modesOf(OutputId id) {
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

    // An output's integer property: 32-bit items (signed), or none to delete
    // it. A refusal is no answer anyone waits for.
    void setProperty(OutputId id, const char* name, const std::vector<long>& values) {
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

    std::vector<long> property(OutputId id, const char* name) {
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
    Layout currentLayout() {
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
    bool apply(const Layout& from, const Layout& to) {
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

    CGError commit(const std::vector<Change>& changes, bool dryRun = false);
    CGError commitGrabbed(const std::vector<Change>& changes, bool ignorePlaces, bool dryRun);
};

namespace {

// Holds the X server for this client alone: no other client's request (another
// halvanectl, a desktop's display settings) runs between reading the layout
// and the last request that changes it.
class ServerGrab {
public:
    explicit ServerGrab(xcb_connection_t* connection) : connection_(connection) { xcb_grab_server(connection_); }
    ~ServerGrab() {
        xcb_ungrab_server(connection_);
        sync(connection_);
    }
    ServerGrab(const ServerGrab&) = delete;
    ServerGrab& operator=(const ServerGrab&) = delete;

private:
    xcb_connection_t* connection_;
};

}  // namespace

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

std::unique_ptr<X11Displays> X11Displays::connect(os::Clock& clock, std::string& error) {
    auto displays = X11Displays::whenNeeded(clock);
    if (!displays->tryConnect(error)) return nullptr;
    return displays;
}

std::unique_ptr<X11Displays> X11Displays::whenNeeded(os::Clock& clock) {
    auto state = std::make_unique<State>();
    state->clock = &clock;
    return std::unique_ptr<X11Displays>(new X11Displays(std::move(state)));
}

bool X11Displays::tryConnect(std::string& error) {
    std::lock_guard lock(state_->mutex);
    return state_->tryConnect(error);
}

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
                      "DISPLAY " + gDisplayName + ", RandR " + std::to_string(state_->randrMajor) + "." +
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

void X11Displays::waitWatchingServer(std::chrono::nanoseconds duration) {
    using namespace std::chrono;
    int fd = -1;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->conn != nullptr) {
            if (xcb_flush(state_->conn) <= 0) connectionLost();
            fd = xcb_get_file_descriptor(state_->conn);
        }
    }
    if (fd < 0) {
        std::this_thread::sleep_for(duration);  // nothing to watch yet
        return;
    }
    auto deadline = steady_clock::now() + duration;
    for (;;) {
        auto left = duration_cast<nanoseconds>(deadline - steady_clock::now());
        if (left.count() <= 0) return;
        timespec timeout{static_cast<time_t>(left.count() / 1'000'000'000), static_cast<long>(left.count() % 1'000'000'000)};
        pollfd watched{fd, POLLIN, 0};
        if (::ppoll(&watched, 1, &timeout, nullptr) <= 0) continue;
        // Something to read: events (none is asked for; errors of requests no
        // one waited on come this way), or the end of the connection, which
        // reading meets.
        {
            std::lock_guard lock(state_->mutex);
            while (auto* event = xcb_poll_for_event(state_->conn)) std::free(event);
            if ((watched.revents & (POLLHUP | POLLERR)) != 0) sync(state_->conn);
            lostIfBroken(state_->conn);
        }
        // Wait out the rest without spinning.
        std::this_thread::sleep_for(std::min<nanoseconds>(left, milliseconds(20)));
    }
}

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

std::optional<std::string> X11Displays::displayUUID(os::DisplayID id) {
    std::lock_guard lock(state_->mutex);
    auto* o = state_->now().output(id);
    if (o == nullptr || !o->connected) return std::nullopt;
    return host::displayUUID(state_->identity(id), o->name);
}

// The X server names no colour space; the display's profile is colord's.
std::optional<std::string> X11Displays::colorSpaceName(os::DisplayID) { return std::nullopt; }

namespace {
float channelValue(const unsigned short* ramp, int size, int index) {
    return static_cast<float>(ramp[std::clamp(index, 0, size - 1)]) / 65535.0f;
}
// The curve min + (max - min) * x^gamma that a ramp follows, read at its ends and middle.
void fitChannel(const unsigned short* ramp, int size, float& min, float& max, float& gamma) {
    min = channelValue(ramp, size, 0);
    max = channelValue(ramp, size, size - 1);
    gamma = 1;
    if (size < 3 || max - min < 1e-4f) return;
    int middle = size / 2;
    double x = static_cast<double>(middle) / (size - 1);
    double y = (channelValue(ramp, size, middle) - min) / (max - min);
    if (y > 0 && y < 1) gamma = static_cast<float>(std::log(y) / std::log(x));
    gamma = std::round(gamma * 1000) / 1000;
}
void fillChannel(unsigned short* ramp, int size, float min, float max, float gamma) {
    for (int i = 0; i < size; ++i) {
        double x = size > 1 ? static_cast<double>(i) / (size - 1) : 0;
        double value = min + (max - min) * std::pow(x, std::max(gamma, 0.01f));
        ramp[i] = static_cast<unsigned short>(std::lround(std::clamp(value, 0.0, 1.0) * 65535));
    }
}


// Sets the gamma ramps of CRTCs, each to its formula: the ramps' sizes are
// asked together, then the ramps set together. Whether each took its ramp; a
// CRTC without one (size 0) does not.
std::vector<bool> setRamps(xcb_connection_t* connection, const std::vector<std::pair<CrtcId, os::TransferFormula>>& ramps) {
    std::vector<xcb_randr_get_crtc_gamma_size_cookie_t> sizes;
    for (const auto& ramp : ramps) sizes.push_back(xcb_randr_get_crtc_gamma_size(connection, ramp.first));
    std::vector<std::optional<xcb_void_cookie_t>> sets;
    for (std::size_t i = 0; i < ramps.size(); ++i) {
        auto reply = answer(connection, xcb_randr_get_crtc_gamma_size_reply, sizes[i]);
        std::size_t size = reply != nullptr ? reply->size : 0;
        // A ramp too long for one request would end the connection: refused
        // here instead (drivers have 256 to 4096 entries, far below).
        std::uint64_t bytes = 12 + 6 * std::uint64_t{size};
        if (size == 0 || (bytes > 4 * std::uint64_t{UINT16_MAX} &&
                          bytes > 4 * std::uint64_t{xcb_get_maximum_request_length(connection)})) {
            sets.emplace_back();
            continue;
        }
        const auto& f = ramps[i].second;
        std::vector<std::uint16_t> red(size), green(size), blue(size);
        fillChannel(red.data(), static_cast<int>(size), f.redMin, f.redMax, f.redGamma);
        fillChannel(green.data(), static_cast<int>(size), f.greenMin, f.greenMax, f.greenGamma);
        fillChannel(blue.data(), static_cast<int>(size), f.blueMin, f.blueMax, f.blueGamma);
        sets.push_back(xcb_randr_set_crtc_gamma_checked(connection, ramps[i].first, static_cast<std::uint16_t>(size),
                                                        red.data(), green.data(), blue.data()));
    }
    std::vector<bool> took;
    for (const auto& set : sets) took.push_back(set && accepted(connection, *set));
    return took;
}
}  // namespace

std::optional<os::TransferFormula> X11Displays::transferFormula(os::DisplayID id) {
    std::lock_guard lock(state_->mutex);
    auto* c = state_->now().shown(id);
    if (c == nullptr) return std::nullopt;
    os::TransferFormula f;
    auto gamma = answer(state_->conn, xcb_randr_get_crtc_gamma_reply, xcb_randr_get_crtc_gamma(state_->conn, c->id));
    // A reply shorter than its three channels is no ramp.
    if (gamma == nullptr ||
        reinterpret_cast<const char*>(xcb_randr_get_crtc_gamma_blue_end(gamma.get()).data) >
            reinterpret_cast<const char*>(gamma.get()) + 32 + 4 * std::size_t{gamma->length})
        return f;
    int size = gamma->size;
    const auto* red = xcb_randr_get_crtc_gamma_red(gamma.get());
    const auto* green = xcb_randr_get_crtc_gamma_green(gamma.get());
    const auto* blue = xcb_randr_get_crtc_gamma_blue(gamma.get());
    // The formula this process set, as long as the server still shows the ramp
    // made from it: a ramp that someone else set since (or that the server
    // dropped) is read as it is.
    auto known = state_->formulas.find(c->id);
    if (known != state_->formulas.end() && size > 0) {
        const auto& k = known->second;
        std::vector<unsigned short> ramp(static_cast<std::size_t>(size));
        auto same = [&](const unsigned short* shown, float min, float max, float g) {
            fillChannel(ramp.data(), size, min, max, g);
            return std::equal(ramp.begin(), ramp.end(), shown);
        };
        if (same(red, k.redMin, k.redMax, k.redGamma) && same(green, k.greenMin, k.greenMax, k.greenGamma) &&
            same(blue, k.blueMin, k.blueMax, k.blueGamma))
            return k;
        state_->formulas.erase(known);
    }
    if (size > 0) {
        fitChannel(red, size, f.redMin, f.redMax, f.redGamma);
        fitChannel(green, size, f.greenMin, f.greenMax, f.greenGamma);
        fitChannel(blue, size, f.blueMin, f.blueMax, f.blueGamma);
    }
    return f;
}

CGError X11Displays::setTransferFormula(os::DisplayID id, const os::TransferFormula& f) {
    std::lock_guard lock(state_->mutex);
    auto* c = state_->now().shown(id);
    if (c == nullptr) return kIllegalArgument;
    if (!setRamps(state_->conn, {{c->id, f}}).front()) return kFailure;
    state_->formulas[c->id] = f;
    return kSuccess;
}

// X keeps no calibration of its own: every display goes back to a straight ramp.
void X11Displays::restoreColorSyncSettings() {
    std::lock_guard lock(state_->mutex);
    state_->formulas.clear();
    std::vector<std::pair<CrtcId, os::TransferFormula>> straight;
    for (auto id : state_->online()) straight.emplace_back(state_->now().shown(id)->id, os::TransferFormula{});
    if (!straight.empty()) setRamps(state_->conn, straight);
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
    sleep(connection, gDisplayName.c_str(), &result);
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

// X lets every client of the display read its pixels.
bool X11Displays::preflightAccess() { return true; }
bool X11Displays::requestAccess() { return true; }

std::variant<std::vector<os::ShareableDisplay>, std::string> X11Displays::shareableDisplays() {
    std::lock_guard lock(state_->mutex);
    std::vector<os::ShareableDisplay> list;
    for (auto id : state_->online()) {
        if (state_->mirrorOf(id) != 0) continue;
        auto* c = state_->now().shown(id);
        list.push_back({static_cast<std::uint32_t>(id), c->width, c->height});
    }
    return list;
}

namespace {
// The byte a colour mask selects, scaled to 8 bits.
std::uint8_t channel(std::uint32_t pixel, std::uint32_t mask) {
    if (mask == 0) return 0;
    int shift = 0;
    while (((mask >> shift) & 1) == 0) ++shift;
    std::uint32_t bits = mask >> shift;
    std::uint32_t value = (pixel & mask) >> shift;
    return static_cast<std::uint8_t>(std::uint64_t{value} * 255 / bits);
}

// How the server lays out the pixels of an image of a depth: the bits of a
// pixel, of a row's padding, their byte order, and the colour masks of the
// visual the pixels belong to.
struct PixelFormat {
    unsigned bitsPerPixel = 0, scanlinePad = 0, depth = 0;
    bool msbFirst = false;
    std::uint32_t red = 0, green = 0, blue = 0;
};

// The pixel format of an image of `depth` in `visual`; a reason when capture
// cannot read it. True colour at 8, 16, 24 or 32 bits per pixel is read
// through the visual's masks; pixels that index a colour map are not.
std::variant<PixelFormat, std::string> pixelFormat(const xcb_setup_t* setup, const xcb_screen_t* screen,
                                                   std::uint8_t depth, xcb_visualid_t visual) {
    PixelFormat format;
    format.depth = depth;
    format.msbFirst = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f))
        if (f.data->depth == depth) {
            format.bitsPerPixel = f.data->bits_per_pixel;
            format.scanlinePad = f.data->scanline_pad;
        }
    const xcb_visualtype_t* type = nullptr;
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0 && type == nullptr; xcb_depth_next(&d))
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v))
            if (v.data->visual_id == visual) type = v.data;
    bool readable = type != nullptr && type->_class == XCB_VISUAL_CLASS_TRUE_COLOR && format.scanlinePad % 8 == 0 &&
                    format.scanlinePad > 0 &&
                    (format.bitsPerPixel == 8 || format.bitsPerPixel == 16 || format.bitsPerPixel == 24 ||
                     format.bitsPerPixel == 32);
    if (!readable)
        return "The X server keeps the display's pixels in a form capture cannot read (depth " + std::to_string(depth) +
               ", " + std::to_string(format.bitsPerPixel) + " bits per pixel, " +
               (type != nullptr && type->_class != XCB_VISUAL_CLASS_TRUE_COLOR ? "a colour-mapped visual"
                                                                                : "a true-colour visual") +
               "); it reads true-colour pixels of 8, 16, 24 or 32 bits only";
    format.red = type->red_mask;
    format.green = type->green_mask;
    format.blue = type->blue_mask;
    return format;
}

// The pixel at `at`: its bytes in the server's order, cut to the depth's bits.
std::uint32_t pixelAt(const std::uint8_t* at, const PixelFormat& format) {
    unsigned bytes = format.bitsPerPixel / 8;
    std::uint32_t pixel = 0;
    for (unsigned i = 0; i < bytes; ++i) pixel = (pixel << 8) | at[format.msbFirst ? i : bytes - 1 - i];
    return format.depth < 32 ? pixel & ((std::uint32_t{1} << format.depth) - 1) : pixel;
}
}  // namespace

std::variant<os::Image, std::string> X11Displays::capture(const os::CaptureRequest& request) {
    std::lock_guard lock(state_->mutex);
    auto* c = state_->now().shown(request.display);
    if (c == nullptr || c->width == 0 || c->height == 0) return std::string("The display is not shown by the X server");
    auto* connection = state_->conn;
    auto image = answer(connection, xcb_get_image_reply,
                        xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, state_->root, static_cast<std::int16_t>(c->x),
                                      static_cast<std::int16_t>(c->y), static_cast<std::uint16_t>(c->width),
                                      static_cast<std::uint16_t>(c->height), ~std::uint32_t{0}));
    if (image == nullptr) return std::string("The X server gave no image of the display");
    auto found = pixelFormat(xcb_get_setup(connection), state_->screen, image->depth,
                             image->visual != XCB_NONE ? image->visual : state_->screen->root_visual);
    if (auto* why = std::get_if<std::string>(&found)) return *why;
    const auto& format = std::get<PixelFormat>(found);
    std::size_t bytesPerLine =
        (std::size_t{c->width} * format.bitsPerPixel + format.scanlinePad - 1) / format.scanlinePad * format.scanlinePad / 8;
    const std::uint8_t* data = xcb_get_image_data(image.get());
    if (static_cast<std::size_t>(std::max(xcb_get_image_data_length(image.get()), 0)) < bytesPerLine * c->height)
        return std::string("The X server gave no image of the display");
    os::Image out;
    out.width = c->width;
    out.height = c->height;
    out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
    bool direct = format.bitsPerPixel == 32 && format.red == 0xFF0000 && format.green == 0xFF00 && format.blue == 0xFF &&
                  !format.msbFirst;
    unsigned bytesPerPixel = format.bitsPerPixel / 8;
    auto* to = out.rgba.data();
    for (unsigned y = 0; y < out.height; ++y) {
        const auto* row = data + static_cast<std::size_t>(y) * bytesPerLine;
        for (unsigned x = 0; x < out.width; ++x, to += 4) {
            if (direct) {
                to[0] = row[x * 4 + 2];
                to[1] = row[x * 4 + 1];
                to[2] = row[x * 4];
            } else {
                auto pixel = pixelAt(row + std::size_t{x} * bytesPerPixel, format);
                to[0] = channel(pixel, format.red);
                to[1] = channel(pixel, format.green);
                to[2] = channel(pixel, format.blue);
            }
            to[3] = 0xFF;
        }
    }
    return out;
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
