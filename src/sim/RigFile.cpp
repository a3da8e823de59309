#include "sim/RigFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "os/Files.h"
#include "os/System.h"

namespace halvane::sim {
namespace {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw RigError("cannot read the rig file " + path.string() + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Checks the shape of the parts every rig shares; the message says where.
void expect(bool ok, const std::string& where, const std::string& what) {
    if (!ok) throw RigError(where + ": " + what);
}

void checkShape(const Json& doc) {
    expect(doc.is_object(), "the top level", "must be an object");
    if (doc.contains("format"))
        expect(doc["format"] == 1, "format", "this rig format is not known (expected 1)");
    if (doc.contains("trace")) expect(doc["trace"].is_string(), "trace", "must be a file path");
    for (const char* list : {"displays", "monitors", "audioDevices", "colorProfiles"}) {
        if (!doc.contains(list)) continue;
        expect(doc[list].is_array(), list, "must be a list");
        for (std::size_t i = 0; i < doc[list].size(); ++i)
            expect(doc[list][i].is_object(), std::string(list) + "[" + std::to_string(i) + "]", "must be an object");
    }
    if (doc.contains("displays")) {
        const auto& displays = doc["displays"];
        for (std::size_t i = 0; i < displays.size(); ++i) {
            std::string where = "displays[" + std::to_string(i) + "]";
            expect(displays[i].contains("id") && displays[i]["id"].is_number_unsigned(), where + ".id",
                   "must be a display number");
            for (std::size_t j = 0; j < i; ++j)
                expect(displays[j]["id"] != displays[i]["id"], where + ".id", "repeats the ID of an earlier display");
        }
    }
    if (doc.contains("system")) {
        const auto& system = doc["system"];
        expect(system.is_object(), "system", "must be an object");
        for (const char* list : {"preferredLanguages", "withheldEntryPoints", "withheldLibraries"}) {
            if (!system.contains(list)) continue;
            expect(system[list].is_array(), std::string("system.") + list, "must be a list of strings");
            for (const auto& item : system[list])
                expect(item.is_string(), std::string("system.") + list, "must be a list of strings");
        }
    }
}

}  // namespace

Json RigFile::parse(std::string_view text, const std::string& origin) {
    Json doc;
    try {
        doc = Json::parse(text);
    } catch (const Json::parse_error& e) {
        std::string what = e.what();
        // Drop the library's "[json.exception.parse_error.101] " prefix.
        if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string::npos)
            what.erase(0, close + 2);
        throw RigError("the rig file " + origin + " is not valid JSON: " + what);
    }
    try {
        checkShape(doc);
    } catch (const RigError& e) {
        throw RigError("the rig file " + origin + " is not a valid rig: " + e.what());
    }
    return doc;
}

RigFile::RigFile(std::filesystem::path path, Json doc) : path_(std::move(path)), doc_(std::move(doc)) {
    if (doc_.contains("trace")) {
        std::filesystem::path trace = doc_["trace"].get<std::string>();
        tracePath_ = trace.is_absolute() ? trace : path_.parent_path() / trace;
    }
}

RigFile RigFile::open(const std::filesystem::path& path) {
    auto absolute = std::filesystem::absolute(path);
    return RigFile(absolute, parse(readFile(absolute), absolute.string()));
}

std::filesystem::path RigFile::defaultPath() {
    if (const char* named = std::getenv("HALVANE_RIG"); named != nullptr && *named != '\0') return named;
    return os::homeDirectoryFromEnvironment() / ".halvane" / "rig.json";
}

RigFile RigFile::openDefault() {
    auto path = defaultPath();
    if (std::getenv("HALVANE_RIG") == nullptr || *std::getenv("HALVANE_RIG") == '\0') {
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) {
            std::filesystem::create_directories(path.parent_path(), ec);
            // Never replaces a rig that another run created meanwhile.
            if (!os::writeAtomically(path, defaultRigText(), os::WriteMode::createOnly) && !std::filesystem::exists(path, ec))
                throw RigError("cannot create the default rig file " + path.string());
        }
    }
    return open(path);
}

void RigFile::update(const std::function<void(Json&)>& change) {
    os::FileLock lock(path_);
    Json current;
    try {
        current = parse(readFile(path_), path_.string());
    } catch (const RigError& e) {
        // Someone broke the file meanwhile: keep it for them to mend, change only
        // this process's view.
        change(doc_);
        std::fprintf(stderr, "halvanectl: %s; the change was not saved\n", e.what());
        return;
    }
    change(current);
    if (!os::writeAtomically(path_, current.dump(2) + "\n"))
        std::fprintf(stderr, "halvanectl: cannot save the rig file %s: %s\n", path_.c_str(), std::strerror(errno));
    doc_ = std::move(current);
}

void RigFile::trace(std::string_view line) const {
    if (tracePath_.empty()) return;
    int fd = ::open(tracePath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string text(line);
    text += '\n';
    [[maybe_unused]] auto written = ::write(fd, text.data(), text.size());
    ::close(fd);
}

}  // namespace halvane::sim
