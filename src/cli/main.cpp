// halvanectl: drives every display of the machine from a terminal. This is where
// the program chooses the machine behind the platform seam: the simulated rig.
#include <cstdio>

#include "cli/Entry.h"
#include "os/Machine.h"
#include "sim/RigMachine.h"

int main(int argc, char** argv) {
    using namespace halvane;
    std::optional<sim::RigMachine> machine;
    try {
        machine.emplace(sim::RigFile::openDefault());
    } catch (const sim::RigError& e) {
        std::fprintf(stderr, "halvanectl: %s\n", e.what());
        return 1;
    }
    os::install(&*machine);
    int status = cli::run(std::vector<std::string>(argv + 1, argv + argc));
    os::install(nullptr);
    return status;
}
