// halvanectl: drives every display of the machine from a terminal. This is where
// the program chooses the machine behind the platform seam: the simulated rig,
// or with HALVANE_MACHINE=x11 the real Linux desktop it runs on.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "cli/Entry.h"
#include "os/Machine.h"
#include "sim/RigMachine.h"

namespace {

using namespace halvane;

// The real machine lives in a library of its own, opened only when asked for,
// so runs on the rig never load X11 or the sound server's client: beside the
// program in the build tree, in lib/halvanectl of the prefix once installed.
os::Machine* openHostMachine() {
    std::error_code ec;
    auto folder = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    void* library = nullptr;
    std::string reason;
    for (const auto& file : {folder / "libhalvanehost.so", folder.parent_path() / "lib" / "halvanectl" / "libhalvanehost.so"}) {
        if (!std::filesystem::exists(file, ec)) continue;
        library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) reason = ::dlerror();
        break;
    }
    using Open = os::Machine*(char*, std::size_t);
    auto* open = library != nullptr ? reinterpret_cast<Open*>(::dlsym(library, "halvane_host_machine_open")) : nullptr;
    if (open == nullptr) {
        std::fprintf(stderr, "halvanectl: the X11 machine is not installed%s%s\n", reason.empty() ? "" : ": ",
                     reason.c_str());
        return nullptr;
    }
    char error[512] = "";
    auto* machine = open(error, sizeof error);
    if (machine == nullptr) std::fprintf(stderr, "halvanectl: %s\n", error);
    return machine;
}

}  // namespace

int main(int argc, char** argv) {
    // The machine stays until the process ends, like the core's shared engines:
    // taking it apart on the way out would only free memory that the system
    // takes back anyway.
    static sim::RigMachine* rig = nullptr;
    os::Machine* machine = nullptr;
    const char* choice = std::getenv("HALVANE_MACHINE");
    std::string_view name = choice != nullptr ? choice : "";
    if (name == "x11") {
        machine = openHostMachine();
        if (machine == nullptr) return 1;
    } else if (name.empty() || name == "rig") {
        try {
            machine = rig = new sim::RigMachine(sim::RigFile::openDefault());
        } catch (const sim::RigError& e) {
            std::fprintf(stderr, "halvanectl: %s\n", e.what());
            return 1;
        }
    } else {
        std::fprintf(stderr, "halvanectl: HALVANE_MACHINE names no machine this program drives: \"%s\" (use rig or x11)\n",
                     choice);
        return 1;
    }
    os::install(machine);
    int status = 1;
    try {
        status = cli::run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const sim::Json::exception& e) {
        // A rig value of the wrong kind that the checks on loading let through.
        if (rig == nullptr) throw;
        std::fprintf(stderr, "halvanectl: the rig file %s holds a value the simulator cannot use: %s\n",
                     rig->rig().path().c_str(), e.what());
    }
    os::install(nullptr);
    return status;
}
