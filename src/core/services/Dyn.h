#pragma once
// Private entry points, looked up by name at run time. A library that fails to
// load or a symbol that is missing is never fatal: the caller takes its fallback.
#include <string>
#include <type_traits>

namespace halvane::Dyn {

// Opens a library by its framework path (once; later calls answer from the
// table). Failures are logged at debug level and not remembered.
bool load(const std::string& path);

// Looks a symbol up in the process's global namespace; null when not found.
void* lookup(const char* name);

template <class Function>
Function* symbol(const char* name) {
    static_assert(std::is_function_v<Function>, "Dyn::symbol resolves plain functions only");
    return reinterpret_cast<Function*>(lookup(name));
}

bool has(const char* name);

}  // namespace halvane::Dyn
