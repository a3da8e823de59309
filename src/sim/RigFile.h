#pragma once
// The rig file: a JSON description of a whole simulated machine that also holds
// its changing state. Every change is a read-modify-write of the file under an
// exclusive lock, replaced atomically, so concurrent runs never corrupt it and
// a new process sees what the last one left.
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halvane::sim {

using Json = nlohmann::json;

// A member of a rig object, by reference: the rig is read on every platform
// call, so a lookup never copies what it only reads. An absent member reads as
// an empty array or object.
const Json& arrayAt(const Json& object, std::string_view key);
const Json& objectAt(const Json& object, std::string_view key);

// A rig file that cannot be used; the message names the file and the problem.
class RigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class RigFile {
public:
    // Reads and checks the rig; throws RigError when it is unusable.
    static RigFile open(const std::filesystem::path& path);
    // The rig named by HALVANE_RIG, or the default rig under the home folder,
    // which is written from the embedded default the first time.
    static RigFile openDefault();
    static std::filesystem::path defaultPath();

    const Json& doc() const { return doc_; }
    const std::filesystem::path& path() const { return path_; }

    // Applies a change to the rig's current content on disk and saves it. A
    // change that cannot be saved stays in effect for this process; the reason
    // is written to standard error.
    void update(const std::function<void(Json&)>& change);

    // Appends one line to the rig's trace file, when the rig names one.
    void trace(std::string_view line) const;

    // Parses and checks a rig's text; throws RigError naming `origin`.
    static Json parse(std::string_view text, const std::string& origin);

private:
    RigFile(std::filesystem::path path, Json doc);
    std::filesystem::path path_;
    Json doc_;
    std::filesystem::path tracePath_;
};

// The rig a new user gets: a built-in laptop panel and two external monitors.
std::string_view defaultRigText();

}  // namespace halvane::sim
