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

}  // namespace halvane::os
