#pragma once
#include <string>
#include <string_view>

namespace halvane::os {

// Where the private libraries live. The core names libraries by their framework
// path; the platform says which file on this machine answers to it. The core
// then opens that file with the real dynamic loader.
class Loader {
public:
    virtual ~Loader() = default;
    virtual std::string libraryFile(std::string_view frameworkPath) = 0;
    // Called before the core looks an entry point up by name in the process's
    // global namespace. A platform that brings its entry points in on demand
    // loads the library that serves `symbol` here, if it serves it at all;
    // where the system's libraries are always loaded there is nothing to do.
    virtual void willResolve(std::string_view symbol) { (void)symbol; }
};

}  // namespace halvane::os
