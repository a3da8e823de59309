#pragma once
// What an X11Displays holds between calls, shared by its units: the
// connection, the last snapshot of the server and what is worked out from it,
// the open configurations, the reconfiguration watchers and the gamma
// formulas this process set.
#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/linux/Edid.h"
#include "host/linux/Transactions.h"
#include "host/x11/X11Commit.h"
#include "host/x11/X11Connection.h"
#include "host/x11/X11Displays.h"
#include "host/x11/X11Snapshot.h"

namespace halvane::host {

namespace x11 {

constexpr CGError kSuccess = 0;
constexpr CGError kFailure = 1000;
constexpr CGError kIllegalArgument = 1001;
constexpr CGError kCannotComplete = 1004;

}  // namespace x11

struct X11Displays::State {
    using OutputId = x11::OutputId;
    using CrtcId = x11::CrtcId;
    using ModeInfo = x11::ModeInfo;
    using OutputInfo = x11::OutputInfo;
    using Snapshot = x11::Snapshot;
    using Change = x11::Change;
    using Layout = x11::Layout;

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

    // Connects now if not yet connected; false, with the reason, when the
    // server cannot be reached.
    bool tryConnect(std::string& error);
    // The connection, made the first time a command needs the server; a
    // server that cannot be reached ends the process with one line.
    xcb_connection_t* connection();

    // The snapshot, read when there is none; `forget` drops it and what was
    // worked out from it, so the next look reads the server again.
    const Snapshot& now();
    void forget();
    // The outputs, CRTCs, modes and screen as the server has them now; the
    // outputs' EDID properties are read with them (into `edids`).
    Snapshot read();
    // The atom of a name; XCB_ATOM_NONE when `ifExists` and the server has
    // never heard of it. Known atoms are asked once per connection.
    xcb_atom_t atom(const std::string& name, bool ifExists);

    // The online displays: connected outputs shown by a CRTC, in the server's order.
    std::vector<OutputId> online();
    OutputId mainOutput();
    // The main display's corner in X's coordinates.
    std::pair<int, int> origin();
    // The output a display mirrors, 0 when none.
    OutputId mirrorOf(OutputId id);

    std::optional<os::Bytes> edidProperty(OutputId id);
    const os::Bytes& edid(OutputId id);
    std::optional<EdidIdentity> identity(OutputId id);
    std::uint32_t edidNumber(OutputId id, std::uint32_t EdidIdentity::*field);
    std::pair<std::int64_t, std::int64_t> physicalSize(const OutputInfo& o);
    std::uint32_t dpiOf(const OutputInfo& o, const ModeInfo& m);
    std::uint32_t flagsOf(const OutputInfo& o, std::size_t index, const ModeInfo& m);
    const std::vector<std::pair<const ModeInfo*, std::uint32_t>>& modesOf(OutputId id);

    // An output's integer property (X11Commit).
    void setProperty(OutputId id, const char* name, const std::vector<long>& values);
    std::vector<long> property(OutputId id, const char* name);
    // What each display shows now, the main display's and X's coordinates alike.
    Layout currentLayout();
    bool apply(const Layout& from, const Layout& to);
    CGError commit(const std::vector<Change>& changes, bool dryRun = false);
    CGError commitGrabbed(const std::vector<Change>& changes, bool ignorePlaces, bool dryRun);
};

}  // namespace halvane::host
