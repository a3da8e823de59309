#pragma once
// A configuration's staged changes and the CRTC layout a commit sets.
#include <cstdint>
#include <map>
#include <vector>

#include "host/x11/X11Snapshot.h"

namespace halvane::host::x11 {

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

}  // namespace halvane::host::x11
