#pragma once
// Where the private entry points come from on a Linux machine. Each entry point
// is a library of its own (built from src/os/entry), forwarding to the machine
// installed as the active private services. The libraries stand in for the
// system's graphics and IOKit libraries, which every process already has
// loaded: each one is opened the first time the core resolves its name, so a run
// pays only for the entry points it uses. One that is not served is never
// opened, and the lookup fails exactly as on a system that lacks it.
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "os/Loader.h"

namespace halvane::os {

// An entry point and the framework it lives in (empty for those the graphics
// and IOKit libraries bring in).
struct EntryPointInfo {
    const char* symbol;
    const char* framework;
};
const std::vector<EntryPointInfo>& entryPoints();

// The folder of the entry-point libraries: sim/ beside the program in the build
// tree, lib/halvanectl/sim/ of the prefix once installed (the program in bin/).
std::filesystem::path entryPointFolder();

class EntryPointLoader final : public Loader {
public:
    // Serves every entry point except the withheld ones and those of withheld
    // frameworks (named without a path, as "SkyLight").
    EntryPointLoader(std::filesystem::path folder, const std::vector<std::string>& withheldSymbols = {},
                     const std::vector<std::string>& withheldFrameworks = {});
    std::string libraryFile(std::string_view frameworkPath) override;
    void willResolve(std::string_view symbol) override;

private:
    struct Served {
        const char* symbol;
        bool loaded;
    };
    std::filesystem::path folder_;
    std::vector<std::string> withheldFrameworks_;
    std::mutex mutex_;
    std::vector<Served> served_;
};

}  // namespace halvane::os
