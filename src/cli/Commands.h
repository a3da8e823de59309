#pragma once
// The command handlers, one unit per group of commands, and the display
// argument that most of them take.
#include <optional>
#include <string>

#include "core/displays/DisplayModel.h"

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
bool localizedCaseInsensitiveContains(const std::string& haystack, const std::string& needle,
                                      const std::string& localeTag);

void listCommand();
void inputCommand();
void capsCommand();
void vcpCommand();

// Inspection commands.
void nameCommand();
void logCommand();
void compatCommand();

}  // namespace halvane::cli
