// Colour on X: each CRTC's gamma ramp, which software dimming and warmth
// are written into and read back from, and the colour space the displays show.
#include <xcb/randr.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include "host/x11/X11State.h"

namespace halvane::host {

using namespace x11;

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

}  // namespace halvane::host
