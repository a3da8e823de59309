// halvanectl: drives every display of the machine from a terminal. This is where
// the program chooses the machine behind the platform seam: the simulated rig.
#include <cstdio>

#include "cli/Entry.h"
#include "os/Machine.h"
#include "sim/RigMachine.h"

int main(int argc, char** argv) {
    using namespace halvane;
    // The machine stays until the process ends, like the core's shared engines:
    // taking the rig's whole document apart on the way out would only free
    // memory that the system takes back anyway.
    static sim::RigMachine* machine = nullptr;
    try {
        machine = new sim::RigMachine(sim::RigFile::openDefault());
    } catch (const sim::RigError& e) {
        std::fprintf(stderr, "halvanectl: %s\n", e.what());
        return 1;
    }
    os::install(machine);
    int status = 1;
    try {
        status = cli::run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const sim::Json::exception& e) {
        // A rig value of the wrong kind that the checks on loading let through.
        std::fprintf(stderr, "halvanectl: the rig file %s holds a value the simulator cannot use: %s\n",
                     machine->rig().path().c_str(), e.what());
    }
    os::install(nullptr);
    return status;
}
