#pragma once
// The seam between the core and the machine it runs on. The core reaches every
// platform service through the machine installed here and never knows what
// stands behind it: real hardware, the simulated rig, or a test's fake.
#include <optional>
#include <string>
#include <vector>

#include "os/Audio.h"
#include "os/Clock.h"
#include "os/ColorSync.h"
#include "os/IORegistry.h"
#include "os/Loader.h"
#include "os/ScreenCapture.h"
#include "os/Screens.h"
#include "os/System.h"
#include "os/UnifiedLog.h"
#include "os/UserDefaults.h"
#include "os/WindowServer.h"
#include "os/Workspace.h"

namespace halvane::os {

// One line of a machine's report on itself: something the tool needs there,
// and whether this machine has it.
struct ReadinessCheck {
    std::string name;
    bool ok = false;
    std::string detail;
};

struct Readiness {
    std::vector<ReadinessCheck> checks;
    // Whether the displays can be asked about (the display server answers).
    bool displaysReachable = false;
};

class Machine {
public:
    virtual ~Machine() = default;
    virtual Clock& clock() = 0;
    virtual System& system() = 0;
    virtual UnifiedLog& unifiedLog() = 0;
    // The user-defaults domain of a suite name, opened once; null when it
    // cannot be opened.
    virtual UserDefaults* defaultsSuite(const std::string& suiteName) = 0;
    // The process's own standard defaults.
    virtual UserDefaults& standardDefaults() = 0;
    virtual Loader& loader() = 0;
    virtual WindowServer& windowServer() = 0;
    virtual Screens& screens() = 0;
    virtual IORegistry& ioRegistry() = 0;
    virtual Audio& audio() = 0;
    virtual ColorSync& colorSync() = 0;
    virtual ScreenCapture& screenCapture() = 0;
    virtual Workspace& workspace() = 0;
    // What this machine needs and has, for the compatibility report; absent on
    // a machine that is the platform the report's own checks describe.
    virtual std::optional<Readiness> readiness() { return std::nullopt; }
    // Whether DDC/CI adapts to each monitor: keeps its capabilities string
    // and learnt timing between runs, decides a command on a monitor it has
    // not met from the feature itself, and shares each bus with other
    // processes. The Linux machines do; the rig keeps to the fixed protocol
    // unless its file asks for this ("linuxDDC").
    virtual bool adaptiveDDC() { return false; }
};

// Answers every service from another machine; a subclass overrides the ones
// it serves itself (tests put real sound or real I2C links beside the rig).
class ForwardingMachine : public Machine {
public:
    explicit ForwardingMachine(Machine& to) : to_(to) {}
    Clock& clock() override { return to_.clock(); }
    System& system() override { return to_.system(); }
    UnifiedLog& unifiedLog() override { return to_.unifiedLog(); }
    UserDefaults* defaultsSuite(const std::string& suiteName) override { return to_.defaultsSuite(suiteName); }
    UserDefaults& standardDefaults() override { return to_.standardDefaults(); }
    Loader& loader() override { return to_.loader(); }
    WindowServer& windowServer() override { return to_.windowServer(); }
    Screens& screens() override { return to_.screens(); }
    IORegistry& ioRegistry() override { return to_.ioRegistry(); }
    Audio& audio() override { return to_.audio(); }
    ColorSync& colorSync() override { return to_.colorSync(); }
    ScreenCapture& screenCapture() override { return to_.screenCapture(); }
    Workspace& workspace() override { return to_.workspace(); }
    std::optional<Readiness> readiness() override { return to_.readiness(); }
    bool adaptiveDDC() override { return to_.adaptiveDDC(); }

private:
    Machine& to_;
};

// The machine the core runs on. Installed once at start-up, before any engine
// runs; installing again (tests do) replaces it.
Machine& machine();
void install(Machine* machine);
bool isInstalled();

}  // namespace halvane::os
