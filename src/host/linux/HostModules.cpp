#include "host/linux/HostModules.h"

#include <dlfcn.h>

#include <filesystem>
#include <map>
#include <mutex>

namespace halvane::host {

void* moduleFunction(const std::string& name, const char* symbol, std::string& error) {
    static std::mutex mutex;
    static std::map<std::string, std::pair<void*, std::string>> opened;  // each module's handle, or why it failed
    std::lock_guard lock(mutex);
    auto [entry, first] = opened.try_emplace(name);
    auto& [handle, failure] = entry->second;
    if (first) {
        // Beside this library, whichever folder it was opened from.
        Dl_info self{};
        std::filesystem::path folder;
        auto* here = static_cast<void* (*)(const std::string&, const char*, std::string&)>(&moduleFunction);
        if (::dladdr(reinterpret_cast<void*>(here), &self) != 0 && self.dli_fname != nullptr)
            folder = std::filesystem::path(self.dli_fname).parent_path();
        auto file = folder / ("libhalvanehost-" + name + ".so");
        // Bound lazily, as the machine's library: of the thousands of functions
        // Xlib, GIO or the sound server's client export, a command calls a few.
        handle = ::dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* reason = ::dlerror();
            failure = "the Linux machine's " + name + " module does not load: " + (reason != nullptr ? reason : file.string());
        }
    }
    if (handle == nullptr) {
        error = failure;
        return nullptr;
    }
    void* function = ::dlsym(handle, symbol);
    if (function == nullptr) error = "the Linux machine's " + name + " module lacks " + symbol;
    return function;
}

std::function<void(const std::string&)> traceInto(os::UnifiedLog& log, const char* category, std::string_view sent) {
    return [&log, category, sent](const std::string& line) {
        auto type = line.starts_with(sent) ? os::LogType::info : os::LogType::error;
        if (log.isEnabled(type)) log.write(type, "com.tarnwick.halvane", category, line);
    };
}

}  // namespace halvane::host
