#pragma once
// The desktop's colour management service as the Linux machine uses it: the
// display profiles it knows, the profiles of the device it keeps for a
// display, and making one of them that device's default. colord answers it
// from a module of its own (linux/Colord, libhalvanehost-colord), opened the
// first time a command asks about colour, so no other command loads GIO or
// talks to the system bus for it.
#include <optional>
#include <string>
#include <vector>

#include "host/linux/Outputs.h"

namespace halvane::host {

// A display profile the service knows, as a file.
struct ServiceProfile {
    std::string file;   // the ICC file's path
    std::string title;  // its description; empty when it has none
};

class ColourService {
public:
    virtual ~ColourService() = default;
    // Absent when the service answers; else one line (in the run's language)
    // saying why it cannot be asked.
    virtual std::optional<std::string> unavailable() = 0;
    // The display profiles the service knows that are files.
    virtual std::vector<ServiceProfile> displayProfiles() = 0;
    // The profile files of the device the service keeps for `output` (one of
    // the connected `outputs`), its default first; absent, with the reason in
    // `why`, when it keeps none or cannot tell which is this output's.
    virtual std::optional<std::vector<std::string>> deviceProfiles(const Output& output,
                                                                   const std::vector<Output>& outputs,
                                                                   std::string& why) = 0;
    // Makes the profile file `file` the default of the device for `output`;
    // false, with the reason in `why`, when it is not the default afterwards.
    virtual bool makeDefault(const Output& output, const std::vector<Output>& outputs, const std::string& file,
                             std::string& why) = 0;
};

}  // namespace halvane::host
