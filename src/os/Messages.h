#pragma once
// The few messages a machine prints itself (a display server that cannot be
// reached, a bus the user may not open, no sound server) follow the language
// the core chose for the run; the core says which before it runs a command.
#include <string>
#include <string_view>

namespace halvane::os {

void setChineseMessages(bool chinese);
bool chineseMessages();

// One of the two texts, in the run's language.
inline std::string localized(std::string_view zh, std::string_view en) {
    return std::string(chineseMessages() ? zh : en);
}

// Why a machine cannot go on with the run: its display server (or the service
// it is reached through) cannot be reached or used when a command first needs
// it, or it went away while the command ran.
enum class MachineFailure { unavailable, lost };

// Ends the run with status 1 because of a machine failure: `message` (one line,
// in the run's language) on standard error after "halvanectl: ", and what the
// front end reports besides (its error document with "--json"). What the
// command printed so far is flushed first; nothing else runs, so no stored
// file is left half-written.
[[noreturn]] void endRun(MachineFailure why, const std::string& message);

// What the front end reports besides the line when a machine failure ends the
// run; called once, just before the process ends.
using MachineFailureReport = void (*)(MachineFailure why, const std::string& message);
void setMachineFailureReport(MachineFailureReport report);

}  // namespace halvane::os
