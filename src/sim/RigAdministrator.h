#pragma once
// The administrator dialog and the privileged shell of the rig. Nothing runs
// as root: the rig decides how the dialog is answered, and an approved script
// is read with a small, strict grammar of the commands the tool builds and
// carried out under the rig's system folder, never in the real /Library.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "os/Workspace.h"
#include "sim/RigFile.h"

namespace halvane::sim {

// Where an absolute path of the machine lies on the real disk: paths under
// /Library lie under the rig's system folder; any other path is itself. Absent
// for a relative path or one with "." or ".." components.
std::optional<std::filesystem::path> machinePath(const RigFile& rig, const std::string& path);

// "/usr/bin/osascript -e <statement>": only "do shell script … with
// administrator privileges" is understood.
os::ProcessResult runAdministratorScript(RigFile& rig, const std::vector<std::string>& arguments);

}  // namespace halvane::sim
