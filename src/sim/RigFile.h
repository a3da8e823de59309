#pragma once
// The rig file: a JSON description of a whole simulated machine that also holds
// its changing state. Every change is a read-modify-write of the file under an
// exclusive lock, replaced atomically, so concurrent runs never corrupt it and
// a new process sees what the last one left. A running process sees the
// changes of others where it asks for the display lists (`refresh`).
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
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

// A rig number as T, or nothing when it is not a number or T cannot hold it
// (a fraction is cut toward zero). Every number the simulator takes from a rig
// goes through here or through a member the loading checks have bounded.
template <class T>
std::optional<T> numberAs(const Json& value) {
    using Limits = std::numeric_limits<T>;
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if constexpr (Limits::is_integer)
            if (n > static_cast<std::uint64_t>(Limits::max())) return std::nullopt;
        return static_cast<T>(n);
    }
    if (value.is_number_integer()) {
        auto n = value.get<std::int64_t>();
        if constexpr (Limits::is_integer) {
            if (n < 0 && !Limits::is_signed) return std::nullopt;
            if (n < static_cast<std::int64_t>(Limits::lowest()) ||
                (n > 0 && static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(Limits::max())))
                return std::nullopt;
        }
        return static_cast<T>(n);
    }
    if (!value.is_number_float()) return std::nullopt;
    auto n = value.get<double>();
    if (!std::isfinite(n)) return std::nullopt;
    if constexpr (Limits::is_integer) {
        n = std::trunc(n);
        // Both bounds are powers of two or one less, so the comparisons are exact.
        if (n < static_cast<double>(Limits::lowest()) || n >= std::ldexp(1.0, Limits::digits)) return std::nullopt;
    } else if (std::fabs(n) > static_cast<double>(Limits::max())) {
        return std::nullopt;
    }
    return static_cast<T>(n);
}

// A member of a rig object as a number of type T, or `fallback` when it is
// absent, not a number or out of T's range.
template <class T>
T numberAt(const Json& object, std::string_view key, T fallback = T{}) {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    if (it == object.end()) return fallback;
    return numberAs<T>(*it).value_or(fallback);
}

// A rig file that cannot be used; the message names the file and the problem.
class RigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class RigFile {
public:
    // What a rig may be: a regular file of at most this many bytes, nesting at
    // most this deep (a real rig is a few kilobytes and five levels deep).
    static constexpr std::uintmax_t kMaxBytes = 16 * 1024 * 1024;
    static constexpr int kMaxDepth = 64;

    // Reads and checks the rig; throws RigError when it is unusable.
    static RigFile open(const std::filesystem::path& path);
    // The rig named by HALVANE_RIG, or the default rig under the home folder,
    // which is written from the embedded default the first time.
    static RigFile openDefault();
    static std::filesystem::path defaultPath();

    const Json& doc() const { return doc_; }
    const std::filesystem::path& path() const { return path_; }

    // Applies a change to the rig's current content on disk and saves it, under
    // the rig's lock. Returns false, with the reason on standard error, when the
    // lock cannot be taken, the file on disk is no longer a usable rig, or the
    // result cannot be saved; the change is then in effect nowhere, and the
    // platform call it serves fails.
    bool update(const std::function<void(Json&)>& change);

    // Reads the rig again when another process replaced it since this one last
    // read or wrote it, as a window server's lists show what any client
    // changed. A file that is no longer a usable rig leaves the state as it
    // was. References into `doc()` taken before do not survive a refresh.
    void refresh();

    // Appends one line to the rig's trace file, when the rig names one.
    void trace(std::string_view line) const;

    // Parses and checks a rig's text; throws RigError naming `origin`.
    static Json parse(std::string_view text, const std::string& origin);

    // What tells one version of the file from another.
    struct Stamp {
        std::uintmax_t device = 0, inode = 0, size = 0;
        std::int64_t modifiedSeconds = 0, modifiedNanoseconds = 0;
        friend bool operator==(const Stamp&, const Stamp&) = default;
    };

private:
    RigFile(std::filesystem::path path, Json doc);
    std::filesystem::path path_;
    Json doc_;
    std::optional<Stamp> stamp_;  // of the version doc_ holds
    std::filesystem::path tracePath_;
};

// The rig a new user gets: a built-in laptop panel and two external monitors.
std::string_view defaultRigText();

}  // namespace halvane::sim
