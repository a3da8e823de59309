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
};

}  // namespace halvane::os
