#pragma once
// Switching displays off and on in the three ways the system knows: monitor
// power over DDC/CI, soft disconnect through the window server, and sleep of
// every display. Also makes a display the main one and mirrors displays.
// Guards against leaving the user without a lit screen.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/displays/DisplayModel.h"
#include "core/power/OffDisplayStore.h"
#include "os/EntryPoints.h"

namespace halvane {

// The value written to VCP 0xD6.
enum class PowerMode : std::uint16_t { on = 1, standby = 4, off = 5 };

namespace PowerModes {
inline constexpr PowerMode all[] = {PowerMode::on, PowerMode::standby, PowerMode::off};
std::optional<PowerMode> fromRawValue(std::uint16_t raw);
}  // namespace PowerModes

enum class SleepMethod { ddc, softDisconnect };

namespace SleepMethods {
inline constexpr SleepMethod all[] = {SleepMethod::ddc, SleepMethod::softDisconnect};
std::string rawValue(SleepMethod method);
std::optional<SleepMethod> fromRawValue(std::string_view raw);
}  // namespace SleepMethods

struct DisconnectResult {
    enum class Case { refusedNoLitDisplay, failed, ok, refusedLastDisplay, unsupported };
    Case kind = Case::ok;
    std::string darkName;  // refusedNoLitDisplay
    CGError code = 0;      // failed: the window server's error

    static DisconnectResult refusedNoLitDisplay(std::string name) { return {Case::refusedNoLitDisplay, std::move(name), 0}; }
    static DisconnectResult failed(CGError error) { return {Case::failed, {}, error}; }
    static DisconnectResult ok() { return {Case::ok, {}, 0}; }
    static DisconnectResult refusedLastDisplay() { return {Case::refusedLastDisplay, {}, 0}; }
    static DisconnectResult unsupported() { return {Case::unsupported, {}, 0}; }

    bool isOK() const { return kind == Case::ok; }
    std::string message() const;
    // The case name, with its payload in parentheses: "ok", "failed(1000)".
    std::string caseName() const;

    friend bool operator==(const DisconnectResult&, const DisconnectResult&) = default;
};

struct RemainingDisplay {
    bool isMirror = false;
    bool isDark = false;
    std::string name;
};

struct Remaining {
    enum class Case { onlyDark, lit, none };
    Case kind = Case::none;
    std::string name;  // onlyDark: the first display left
    friend bool operator==(const Remaining&, const Remaining&) = default;
};

struct SleepOutcome {
    enum class Case { slept, refusedNoLitDisplay, refusedLastDisplay, failed };
    Case kind = Case::failed;
    SleepMethod method = SleepMethod::softDisconnect;  // slept
    std::string darkName;                              // refusedNoLitDisplay

    std::string message() const;
    friend bool operator==(const SleepOutcome&, const SleepOutcome&) = default;
};

namespace PowerEngine {

// True when CGSConfigureDisplayEnabled can be resolved.
bool supportsSoftDisconnect();

// Writes the power mode over DDC; remembers which displays it darkened.
bool setDDCPower(PowerMode mode, const DisplayInfo& display);

Remaining assessRemaining(const std::vector<RemainingDisplay>& displays);

// Attaches (true) or detaches (false) one display ID in one transaction.
DisconnectResult setEnabled(bool enable, DisplayID id);
// The same, refusing a detach that would leave no display, or only displays
// whose backlight this process cut over DDC. A detach holds the display-power
// lock beside the shared suite from the check to the commit, so that runs side
// by side cannot each see another display lit and together leave none; when
// that lock cannot be taken nothing is detached (`failed`).
DisconnectResult setEnabled(bool enable, const DisplayInfo& display);
// The file whose lock guards detaching ("<file>.lock" beside the shared
// suite); absent when the preferences folder cannot be used.
std::optional<std::filesystem::path> displayPowerLockFile();

SleepOutcome sleepDisplay(const DisplayInfo& display);
bool wakeDisplay(const DisplayInfo& display, SleepMethod method);

// Attaches the record's display, then waits for it to come online.
bool turnBackOn(const OffRecord& record, double timeoutSeconds);

// What became of switched-off records asked to come back together.
struct TurnOnReport {
    std::vector<OffRecord> back;      // online again
    std::vector<OffRecord> notBack;   // attached, but not online when the time was up
    std::vector<OffRecord> notTried;  // the time was up before their turn came
};
// Attaches the records' displays in order, then waits for them together: the
// whole call takes at most `timeoutSeconds` (plus one poll), however many
// records there are. Each list keeps the records' order.
TurnOnReport turnBackOn(const std::vector<OffRecord>& records, double timeoutSeconds);
// Polls the online displays every 0.25 s until the record's display is among
// them (by ID, or by key when the key was not shared) or the time is up.
bool waitUntilOnline(const OffRecord& record, double timeoutSeconds);

// Asks every inactive display ID from 1 to `upTo` to attach; the count of
// IDs that accepted.
std::uint32_t enableEveryInactive(std::uint32_t upTo);

bool displaysAreAsleep();
// Puts every display to sleep through the display server's power saving, or,
// where the platform's power-management tool does it, starts that tool's
// "displaysleepnow" without waiting for it. Absent when the displays were put
// to sleep (or the tool started); else why not, in one line.
std::optional<std::string> sleepAllDisplays();

// Moves every origin so that this display sits at (0, 0).
bool setAsMain(const DisplayInfo& display);
// Mirrors the display of `master`; absent stops mirroring.
bool setMirror(const DisplayInfo& display, std::optional<DisplayID> master);

// Process-wide state, used from one thread.
// Persistent keys of the displays whose backlight this process cut over DDC.
std::set<std::string>& darkenedByDDC();
// How other modules put displays to sleep, by their own keys.
std::map<std::string, SleepMethod>& sleepStates();

}  // namespace PowerEngine
}  // namespace halvane
