#pragma once
// The long-running side of the tool: brings remembered settings and presets
// back by themselves. It looks at the machine at a steady pace and acts when
// the set of connected displays changed (a display connected, reconnected or
// gone), when the system woke from sleep (as the machine announces it, else
// from a jump of its time asleep), and once at start-up (the log-in):
// each returning display gets its remembered settings back (while remembering
// is on), and when the connected displays are exactly those an automatic
// preset was saved with, that preset is applied. A burst of changes (a dock
// bringing up its outputs one by one) settles before anything is done, and
// each settled change is acted on once.
//
// Between changes it watches two slower things while remembering is on: a
// DDC/CI monitor that stopped answering and answers again (switched off at its
// button, deep standby) gets its remembered settings back, since many such
// monitors forget them; and a display whose software dimming or warmth the
// display server dropped (its curve back to neutral after a mode change, a
// switch of virtual terminal or a server reset) gets the curve it showed back.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/displays/DisplayModel.h"
#include "core/memory/DisplaySettingsStore.h"
#include "core/picture/BrightnessEngine.h"

namespace halvane {

class WatchEngine {
public:
    // How long the connected displays must stay the same before the watcher acts.
    static constexpr std::chrono::seconds kSettle{2};
    // How often the machine is looked at.
    static constexpr std::chrono::milliseconds kLookEvery{250};
    // A jump of the machine's time asleep at least this long is a wake.
    static constexpr std::chrono::seconds kWakeAfter{1};
    // How often each DDC/CI monitor is asked for its brightness (one read
    // through the transport, with its pacing and retries) to notice one that
    // answers again.
    static constexpr std::chrono::seconds kProbeMonitorsEvery{5};
    // How often the displays' curves are read for dimming that was dropped.
    static constexpr std::chrono::seconds kCheckDimmingEvery{1};

    // One look at the machine; what was done when a change had settled (each
    // line also goes to the diagnostic log).
    std::vector<std::string> look();
    // The settings were re-read: every connected display counts as returning
    // at the next look.
    void reload();
    std::size_t actionsTaken() const { return actions_; }

private:
    using Lines = std::vector<std::string>;
    Lines act(const char* why);
    // One action: a line for the caller and the log (an error when it failed).
    void say(Lines& done, std::string line, bool failed = false);
    // Restores one display's remembered settings, when it has any; one line.
    void restore(const char* why, const DisplayInfo& display, Lines& done);
    void probeMonitors(const std::vector<DisplayInfo>& displays, Lines& done);
    void checkDimming(const std::vector<DisplayInfo>& displays, Lines& done);
    // What a display's curve showed when it last showed dimming or warmth, and
    // the remembered brightness and warmth at that moment: a drop brings the
    // curve back, except a part the user changed with this tool since.
    struct ShownCurve {
        GammaState curve;
        std::optional<double> brightness, warmth;
    };
    static ShownCurve seen(const GammaState& curve, const DisplayPreferencesMap& records, const std::string& key);

    bool started_ = false;
    std::chrono::nanoseconds lastAsleep_{0};
    std::uint64_t lastAnnounced_ = 0;
    std::chrono::nanoseconds changedAt_{0};
    std::chrono::nanoseconds probedAt_{0};
    std::chrono::nanoseconds dimmingCheckedAt_{0};
    std::set<std::string> seen_;       // persistent keys of the displays connected at the last look
    std::set<std::string> returning_;  // connected since the last action
    bool setChanged_ = false;
    const char* everyDisplay_ = nullptr;  // why every display counts as returning, when it does
    std::size_t actions_ = 0;
    // DDC/CI monitors by persistent key, once they have answered: whether they
    // still do. A monitor that never answered has no entry.
    std::map<std::string, bool> answering_;
    // Displays whose curve showed dimming at the last check or action, by
    // persistent key.
    std::map<std::string, ShownCurve> dimmed_;
};

}  // namespace halvane
