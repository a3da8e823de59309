/*
 * Builds the fixtures every fuzz target shares, each a function-local static made once on first
 * use: a scratch home, the instant clock, and a rig machine whose file is written into that home
 * and which is installed as the machine.
 */
#include "FuzzMachine.h"

#include <cstdlib>
#include <fstream>
#include <memory>

namespace halvane::fuzz {

const std::filesystem::path& scratchHome() {
    static const std::filesystem::path home = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "halvane-fuzz-XXXXXX").string();
        std::filesystem::path made = ::mkdtemp(tmpl.data());
        ::setenv("HOME", made.c_str(), 1);
        ::setenv("LANG", "C.UTF-8", 1);
        return made;
    }();
    return home;
}

InstantClock& clock() {
    static InstantClock instance;
    return instance;
}

sim::RigMachine& machine(std::string_view rigJson) {
    // Only the first call's rigJson counts; an empty one means the default rig.
    static std::unique_ptr<sim::RigMachine> instance = [&] {
        auto path = scratchHome() / "rig.json";
        std::ofstream(path) << (rigJson.empty() ? sim::defaultRigText() : rigJson);
        auto made = std::make_unique<sim::RigMachine>(sim::RigFile::open(path), HALVANE_SIM_LIBDIR, &clock());
        os::install(made.get());
        return made;
    }();
    return *instance;
}

}  // namespace halvane::fuzz
