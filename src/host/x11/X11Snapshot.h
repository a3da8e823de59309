#pragma once
// What the X server shows, as RandR tells it: the outputs, the CRTCs that
// drive them, the modes and the screen, read together in one snapshot.
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halvane::host::x11 {

using OutputId = xcb_randr_output_t;
using CrtcId = xcb_randr_crtc_t;
using ModeId = xcb_randr_mode_t;
// A CRTC's rotation and reflection bits, as RandR gives and takes them.
using Rotation = std::uint16_t;
constexpr Rotation kRotate0 = XCB_RANDR_ROTATION_ROTATE_0, kRotate90 = XCB_RANDR_ROTATION_ROTATE_90,
                   kRotate180 = XCB_RANDR_ROTATION_ROTATE_180, kRotate270 = XCB_RANDR_ROTATION_ROTATE_270;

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

inline bool builtinName(const std::string& name) {
    for (const char* prefix : {"eDP", "LVDS", "DSI"})
        if (name.starts_with(prefix)) return true;
    return false;
}

// RandR turns counter-clockwise; the window server's angles turn clockwise.
inline std::int32_t degreesOf(Rotation rotation) {
    switch (rotation & 0xF) {
        case kRotate90: return 270;
        case kRotate180: return 180;
        case kRotate270: return 90;
        default: return 0;
    }
}

inline std::optional<Rotation> rotationOf(std::int32_t degrees) {
    switch (degrees) {
        case 0: return kRotate0;
        case 90: return kRotate270;
        case 180: return kRotate180;
        case 270: return kRotate90;
        default: return std::nullopt;
    }
}

inline bool sideways(Rotation rotation) { return (rotation & (kRotate90 | kRotate270)) != 0; }

// The server's resources, from either of RandR's two requests for them.
struct Resources {
    xcb_timestamp_t configTimestamp = 0;
    std::vector<xcb_randr_output_t> outputs;
    std::vector<xcb_randr_crtc_t> crtcs;
    std::vector<xcb_randr_mode_info_t> modes;
};

// The server's resources as it knows them; a server that has never looked
// at its outputs (a fresh nested server) is asked to look once. The
// request for the current ones is sent by the caller with others, whose
// answers are awaited after all are sent: reading the server takes two
// round trips, not one for each output and CRTC.
std::optional<Resources> resourcesNow(xcb_connection_t* connection, xcb_window_t window,
                                      xcb_randr_get_screen_resources_current_cookie_t current);

}  // namespace halvane::host::x11
