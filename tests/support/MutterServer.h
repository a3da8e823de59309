#pragma once
// GNOME's compositor running headless in a D-Bus session of its own, with two
// virtual monitors (Meta-0 at 1920 × 1080, Meta-1 at 1280 × 720), its runtime
// and home folders in a scratch folder; stopped, with its bus, by their own
// process IDs.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "support/Cli.h"

namespace halvane::test {

class MutterServer {
public:
    // Starts the bus and the compositor and waits for the display
    // configuration service; null with the reason in `why` when it cannot.
    static std::unique_ptr<MutterServer> start(std::string& why);
    ~MutterServer();

    // What the halvanectl under test and gdbus need to reach it.
    std::map<std::string, std::string> environment() const;
    // The compositor's state through an independent gdbus call.
    std::string currentState() const;
    // Sends a configuration through gdbus: the logical monitors' text, e.g.
    // "[(0, 0, 1.0, uint32 0, true, [('Meta-0', '1920x1080@60.000', @a{sv} {})])]".
    Run apply(const std::string& logicalMonitors) const;
    // The logical monitor that holds `connector`, as GetCurrentState prints it
    // ("(1920, 0, 1.0, uint32 0, false, [('Meta-1', …)"); empty when it is off.
    std::string logicalMonitor(const std::string& connector) const;
    // A property of the display configuration service through gdbus: read
    // ("(<3>,)"), or set to `value` (GVariant text, "<0>") when one is given.
    Run property(const std::string& name, const std::string& value = "") const;
    bool running() const;
    // Stops the compositor only (the bus stays), as a crash would.
    void stopCompositor();

private:
    MutterServer() = default;
    std::filesystem::path folder_;
    std::string busAddress_, waylandName_;
    pid_t bus_ = -1, mutter_ = -1;
};

}  // namespace halvane::test
