/*
 * Decides which private entry points this run serves and loads each one's library lazily. A fixed
 * table pairs every symbol with its framework; the constructor keeps only the entries whose symbol
 * and framework are not withheld, and `willResolve` opens a kept symbol's own library the first
 * time that symbol is resolved. `libraryFile` maps a framework path to a file in the same folder,
 * sending withheld frameworks to a subfolder named "absent". A file-scope pointer holds whatever
 * private services were last set, read back by `activePrivateServices`.
 */
#include "os/EntryPointLoader.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>

#include "os/PrivateServices.h"

namespace halvane::os {
namespace {

bool listed(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// The text after the last slash, or the whole path when there is none; kSkyLightPath gives
// "SkyLight".
std::string frameworkName(std::string_view path) {
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The folder of the running executable, read from /proc/self/exe; if that link cannot be read, the
// current working directory is used.
std::filesystem::path programFolder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : exe.parent_path();
}

PrivateServices* active = nullptr;

}  // namespace

PrivateServices* activePrivateServices() { return active; }
void setActivePrivateServices(PrivateServices* services) { active = services; }

// The window server's private calls live in SkyLight, whether or not the core
// loads it by path first: a machine without SkyLight has none of them.
const std::vector<EntryPointInfo>& entryPoints() {
    // Built once on first call. An empty framework ties the symbol to no framework, so only
    // withholding the symbol itself removes it.
    static const std::vector<EntryPointInfo> table = {
        {"DisplayServicesCanChangeBrightness", "DisplayServices"},
        {"DisplayServicesGetBrightness", "DisplayServices"},
        {"DisplayServicesSetBrightness", "DisplayServices"},
        {"CGSGetNumberOfDisplayModes", "SkyLight"},
        {"CGSGetDisplayModeDescriptionOfLength", "SkyLight"},
        {"CGSGetCurrentDisplayMode", "SkyLight"},
        {"CGSConfigureDisplayMode", "SkyLight"},
        {"CGSConfigureDisplayEnabled", "SkyLight"},
        {"SLSSetDisplayRotation", "SkyLight"},
        {"CoreDisplay_DisplayCreateInfoDictionary", "CoreDisplay"},
        {"IOAVServiceCreateWithService", ""},
        {"IOAVServiceWriteI2C", ""},
        {"IOAVServiceReadI2C", ""},
        {"CGSServiceForDisplayNumber", ""},
        {"CGDisplayIOServicePort", ""},
        {"IOServiceRequestProbe", ""},
    };
    return table;
}

std::filesystem::path entryPointFolder() {
    auto folder = programFolder();
    std::error_code ec;
    // The build tree's sim/ wins; otherwise the installed layout is tried (program in /usr/bin
    // gives /usr/lib/halvanectl/sim), and failing both, sim/ beside the program is returned even
    // though it does not exist.
    if (std::filesystem::is_directory(folder / "sim", ec)) return folder / "sim";
    auto installed = folder.parent_path() / "lib" / "halvanectl" / "sim";
    return std::filesystem::is_directory(installed, ec) ? installed : folder / "sim";
}

EntryPointLoader::EntryPointLoader(std::filesystem::path folder, const std::vector<std::string>& withheldSymbols,
                                   const std::vector<std::string>& withheldFrameworks)
    : folder_(std::move(folder)), withheldFrameworks_(withheldFrameworks) {
    // Kept entries start unloaded; a symbol missing from served_ is never opened later.
    for (const auto& entry : entryPoints())
        if (!listed(withheldSymbols, entry.symbol) &&
            (*entry.framework == '\0' || !listed(withheldFrameworks, entry.framework)))
            served_.push_back({entry.symbol, false});
}

std::string EntryPointLoader::libraryFile(std::string_view frameworkPath) {
    auto name = frameworkName(frameworkPath);
    // A withheld framework is simply not there, as on a system without it.
    if (listed(withheldFrameworks_, name)) return (folder_ / "absent" / (name + ".framework.so")).string();
    return (folder_ / (name + ".framework.so")).string();
}

// Holding the mutex keeps two threads from opening the same library at once.
void EntryPointLoader::willResolve(std::string_view symbol) {
    std::lock_guard lock(mutex_);
    for (auto& entry : served_) {
        if (entry.symbol != symbol) continue;
        if (entry.loaded) return;
        auto file = folder_ / (std::string(symbol) + ".so");
        // RTLD_GLOBAL makes the library's exports visible to later lookups in the process.
        if (::dlopen(file.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr)
            std::fprintf(stderr, "halvanectl: the entry point %s is missing: %s\n", entry.symbol, ::dlerror());
        // Marked loaded even when opening failed, so a missing library is reported once rather
        // than on every resolve.
        entry.loaded = true;
        return;
    }
}

}  // namespace halvane::os
