#pragma once
// The command handlers, one unit per group of commands, and the display
// argument that most of them take.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/displays/DisplayModel.h"
#include "core/services/L10n.h"

namespace halvane::cli {

// A display argument: an ID, else an index of at most two digits, else part of
// a name (case-insensitive, in the user's locale).
std::optional<DisplayInfo> displayMatching(const std::string& text);
// The display the argument names, or the process stops with status 1 after
// listing the available displays.
DisplayInfo requireDisplay(const std::optional<std::string>& argument);
// arguments()[1] when present.
std::optional<std::string> displayArgument();

// Case-insensitive containment in the given locale.
using L10n::localizedCaseInsensitiveContains;

void listCommand();
void modesCommand();
void setModeCommand();
void rotateProbeCommand();
void rotateCommand();
void volumeCommand();
void muteCommand();
void inputCommand();
void capsCommand();
void vcpCommand();
void powerCommand();
void offCommand();
void onCommand();
void mainCommand();
void sleepCommand();
void hidpiCommand();
// The displays drawn where they are, to scale.
void layoutCommand();
// The terminal's width: COLUMNS when it is a positive number, else the
// terminal on standard output, else 80 (at most 1000).
int terminalColumns();
// Whether LC_ALL, LC_CTYPE or LANG (the first that is set) names UTF-8.
bool localeIsUTF8();
// Runs until SIGINT or SIGTERM, bringing settings and presets back.
void watchCommand();

// The longest wait a 32-bit count of microseconds holds (about 71.6 minutes).
inline constexpr std::uint32_t kMaxRevertWaitMicroseconds = 0xFFFFFFFF;
// What `set-mode --revert` waits after its verification: max(seconds - 1.5, 0)
// in whole microseconds, a value that is not a number counting as 0; absent
// when the wait does not fit a 32-bit count (infinite included).
std::optional<std::uint32_t> revertWaitMicroseconds(double seconds);
// The decimal integer 0, 90, 180 or 270 as a rotation.
std::optional<Rotation> angleArgument(std::string_view text);
void arrangeCommand();
void captureCommand();
void brightnessCommand();
void contrastCommand();
void warmthCommand();
void followCommand();

// Colour, audio and update-check commands.
void colorCommand();
void audioCommand();
void updateCheckCommand();
// A transport code's four bytes, most significant first, as text; "????" when
// any of them is not printable ASCII.
std::string transportCode(std::uint32_t transport);
// A new random UUID, 36 upper-case hyphenated characters.
std::string newUUIDString();

// Inspection commands.
void diagCommand();
void detailsCommand();
void edidCommand();
void nameCommand();
void logCommand();
void compatCommand();

// Memory commands.
void presetCommand();
void rememberCommand();
void protectCommand();
// An origin coordinate of a stored preset as `preset list` prints it: truncated
// toward zero and written in full, 0 when absent.
std::string originCoordinate(std::optional<double> value);

}  // namespace halvane::cli
