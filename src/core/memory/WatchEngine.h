#pragma once
// The long-running side of the tool: brings remembered settings and presets
// back by themselves. It looks at the machine at a steady pace and acts when
// the set of connected displays changed (a display connected, reconnected or
// gone), when the system woke from sleep, and once at start-up (the log-in):
// each returning display gets its remembered settings back (while remembering
// is on), and when the connected displays are exactly those an automatic
// preset was saved with, that preset is applied. A burst of changes (a dock
// bringing up its outputs one by one) settles before anything is done, and
// each settled change is acted on once.
#include <chrono>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace halvane {

class WatchEngine {
public:
    // How long the connected displays must stay the same before the watcher acts.
    static constexpr std::chrono::seconds kSettle{2};
    // How often the machine is looked at.
    static constexpr std::chrono::milliseconds kLookEvery{250};
    // A jump of the machine's time asleep at least this long is a wake.
    static constexpr std::chrono::seconds kWakeAfter{1};

    // One look at the machine; what was done when a change had settled (each
    // line also goes to the diagnostic log).
    std::vector<std::string> look();
    // The settings were re-read: every connected display counts as returning
    // at the next look.
    void reload();
    std::size_t actionsTaken() const { return actions_; }

private:
    std::vector<std::string> act(const char* why);

    bool started_ = false;
    std::chrono::nanoseconds lastAsleep_{0};
    std::chrono::nanoseconds changedAt_{0};
    std::set<std::string> seen_;       // persistent keys of the displays connected at the last look
    std::set<std::string> returning_;  // connected since the last action
    bool setChanged_ = false;
    const char* everyDisplay_ = nullptr;  // why every display counts as returning, when it does
    std::size_t actions_ = 0;
};

}  // namespace halvane
