/*
 * Keeps each opened library handle in a map keyed by the requested path, under one mutex, for the
 * life of the process; lookups search the global namespace, so libraries opened here with
 * RTLD_GLOBAL are visible to them.
 */
#include "core/services/Dyn.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

#include "core/services/Log.h"
#include "os/Machine.h"

namespace halvane::Dyn {
namespace {
std::mutex tableMutex;
std::map<std::string, void*>& table() {
    static std::map<std::string, void*> handles;
    return handles;
}
}  // namespace

bool load(const std::string& path) {
    std::lock_guard lock(tableMutex);
    if (table().contains(path)) return true;
    auto file = os::machine().loader().libraryFile(path);
    // An empty file means the loader found nothing; dlopen and dlerror are then skipped and the
    // log says unknown.
    void* handle = file.empty() ? nullptr : ::dlopen(file.c_str(), RTLD_LAZY | RTLD_GLOBAL);
    if (handle == nullptr) {
        const char* reason = file.empty() ? nullptr : ::dlerror();
        Log::debug("dlopen failed for " + path + ": " + (reason != nullptr ? reason : "unknown"));
        return false;
    }
    table().emplace(path, handle);
    return true;
}

void* lookup(const char* name) {
    os::machine().loader().willResolve(name);
    return ::dlsym(RTLD_DEFAULT, name);
}

bool has(const char* name) { return lookup(name) != nullptr; }

}  // namespace halvane::Dyn
