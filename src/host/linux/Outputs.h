#pragma once
// The outputs of the X server as the rest of the Linux machine sees them: the
// I2C buses, the backlight and the connectors' EDID files are all found from
// the output a display is shown on.
#include <string>
#include <vector>

#include "os/PropertyValue.h"
#include "os/WindowServer.h"

namespace halvane::host {

struct Output {
    os::DisplayID display = 0;  // the window server's ID of the display on this output
    std::string name;           // the RandR output name ("DP-1", "eDP-1", "DUMMY0")
    bool builtin = false;       // an eDP, LVDS or DSI panel
    os::Bytes edid;             // the output's "EDID" property; empty when it has none
};

class OutputList {
public:
    virtual ~OutputList() = default;
    // The connected outputs that show a display, in the window server's order.
    virtual std::vector<Output> outputs() = 0;
};

}  // namespace halvane::host
