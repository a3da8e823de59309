#pragma once
// The sound server behind the audio property model, as the machine sees it:
// the model itself and the compatibility report's line about the server. Made
// by the sound server's module (linux/HostModules.h).
#include "os/Audio.h"
#include "os/Machine.h"

namespace halvane::host {

class SoundServer : public os::Audio {
public:
    // Whether the server answers, said in the report rather than on standard error.
    virtual os::ReadinessCheck readiness() = 0;
};

}  // namespace halvane::host
