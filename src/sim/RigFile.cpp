#include "sim/RigFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "os/Files.h"
#include "os/System.h"

namespace halvane::sim {
namespace {

// Plain reads: a stream would set up the locale machinery on every start for
// nothing.
std::string readFile(const std::filesystem::path& path) {
    auto fail = [&] { throw RigError("cannot read the rig file " + path.string() + ": " + std::strerror(errno)); };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail();
    std::string text;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_size > 0) text.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            ::close(fd);
            errno = error;
            fail();
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// Checks the shape of the parts every rig shares; the message says where.
void expect(bool ok, const std::string& where, const std::string& what) {
    if (!ok) throw RigError(where + ": " + what);
}

enum class Kind { boolean, number, string, object, array };

bool is(const Json& value, Kind kind) {
    switch (kind) {
        case Kind::boolean: return value.is_boolean();
        case Kind::number: return value.is_number();
        case Kind::string: return value.is_string();
        case Kind::object: return value.is_object();
        case Kind::array: return value.is_array();
    }
    return false;
}

const char* describe(Kind kind) {
    switch (kind) {
        case Kind::boolean: return "must be true or false";
        case Kind::number: return "must be a number";
        case Kind::string: return "must be a string";
        case Kind::object: return "must be an object";
        case Kind::array: return "must be a list";
    }
    return "";
}

// The members of an object that the simulator reads, with their kinds.
void checkMembers(const Json& object, const std::string& where,
                  std::initializer_list<std::pair<const char*, Kind>> members) {
    for (const auto& [name, kind] : members)
        if (auto it = object.find(name); it != object.end()) expect(is(*it, kind), where + "." + name, describe(kind));
}

void checkList(const Json& doc, const char* list, const std::function<void(const Json&, const std::string&)>& item) {
    if (!doc.contains(list)) return;
    expect(doc[list].is_array(), list, "must be a list");
    for (std::size_t i = 0; i < doc[list].size(); ++i) {
        std::string where = std::string(list) + "[" + std::to_string(i) + "]";
        expect(doc[list][i].is_object(), where, "must be an object");
        item(doc[list][i], where);
    }
}

void checkModes(const Json& display, const char* list, const char* number, const std::string& where) {
    if (!display.contains(list)) return;
    for (std::size_t i = 0; i < display[list].size(); ++i) {
        const auto& mode = display[list][i];
        std::string at = where + "." + list + "[" + std::to_string(i) + "]";
        expect(mode.is_object(), at, "must be an object");
        expect(mode.contains(number) && mode[number].is_number_integer(), at + "." + number, "must be a mode number");
        checkMembers(mode, at, {{"w", Kind::number}, {"h", Kind::number}, {"pw", Kind::number}, {"ph", Kind::number},
                                {"hz", Kind::number}, {"dpi", Kind::number}, {"scale", Kind::number},
                                {"usable", Kind::boolean}});
        if (mode.contains("flags")) {
            bool ok = mode["flags"].is_number_unsigned();
            if (mode["flags"].is_string()) {
                auto text = mode["flags"].get<std::string>();
                ok = text.size() > 2 && text.starts_with("0x") &&
                     text.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos && text.size() <= 10;
            }
            expect(ok, at + ".flags", "must be a number or a hexadecimal string such as \"0x3\"");
        }
    }
}

// What the rotation entry point answers for a display, and a turn still on its way.
void checkRotation(const Json& display, const std::string& where) {
    checkMembers(display, where, {{"rotationDelay", Kind::number}, {"pendingRotation", Kind::object}});
    if (display.contains("rotationStatus")) {
        const auto& status = display["rotationStatus"];
        expect(status.is_number_integer() && status.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                   status.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max(),
               where + ".rotationStatus", "must be a whole number within 32 bits");
    }
    if (display.contains("pendingRotation"))
        checkMembers(display["pendingRotation"], where + ".pendingRotation",
                     {{"degrees", Kind::number}, {"showsAt", Kind::number}});
}

void checkShape(const Json& doc) {
    expect(doc.is_object(), "the top level", "must be an object");
    if (doc.contains("format"))
        expect(doc["format"] == 1, "format", "this rig format is not known (expected 1)");
    checkMembers(doc, "rig", {{"trace", Kind::string}, {"system", Kind::object}, {"permissions", Kind::object},
                              {"processes", Kind::object}});
    checkList(doc, "displays", [&](const Json& display, const std::string& where) {
        expect(display.contains("id") && display["id"].is_number_unsigned() &&
                   display["id"].get<std::uint64_t>() <= 0xFFFFFFFF,
               where + ".id", "must be a display number");
        checkMembers(display, where,
                     {{"online", Kind::boolean},   {"active", Kind::boolean},       {"asleep", Kind::boolean},
                      {"builtin", Kind::boolean},  {"main", Kind::boolean},         {"failStage", Kind::boolean},
                      {"rotationRefused", Kind::boolean}, {"vendor", Kind::number}, {"model", Kind::number},
                      {"serial", Kind::number},    {"unit", Kind::number},          {"rotation", Kind::number},
                      {"mirrorOf", Kind::number},  {"currentMode", Kind::number},   {"currentPublicMode", Kind::number},
                      {"systemBrightness", Kind::number}, {"bounds", Kind::object}, {"screen", Kind::object},
                      {"coreDisplay", Kind::object}, {"modeTableFaults", Kind::object},
                      {"framebuffer", Kind::object}, {"modes", Kind::array},        {"publicModes", Kind::array},
                      {"transfer", Kind::array},    {"enableError", Kind::number},  {"reattachDelay", Kind::number},
                      {"onlineAt", Kind::number},  {"refusedChanges", Kind::array}, {"colorSync", Kind::object},
                      {"shareable", Kind::boolean}, {"captureError", Kind::string},
                      {"systemBrightnessRefused", Kind::boolean}, {"transferRefused", Kind::boolean}});
        checkRotation(display, where);
        if (display.contains("reattachAs"))
            expect(display["reattachAs"].is_number_unsigned() && display["reattachAs"].get<std::uint64_t>() <= 0xFFFFFFFF,
                   where + ".reattachAs", "must be a display number");
        checkModes(display, "modes", "n", where);
        checkModes(display, "publicModes", "id", where);
        if (display.contains("screen"))
            checkMembers(display["screen"], where + ".screen", {{"name", Kind::string}, {"backingScale", Kind::number}});
        if (display.contains("modeTableFaults"))
            checkMembers(display["modeTableFaults"], where + ".modeTableFaults",
                         {{"selfLength", Kind::number}, {"countFails", Kind::boolean}, {"currentFails", Kind::boolean},
                          {"failingIndexes", Kind::array}, {"selfLengthByIndex", Kind::object}});
    });
    const auto& displays = arrayAt(doc, "displays");
    for (std::size_t i = 0; i < displays.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            expect(displays[j]["id"] != displays[i]["id"], "displays[" + std::to_string(i) + "].id",
                   "repeats the ID of an earlier display");
    for (std::size_t i = 0; i < displays.size(); ++i)
        if (displays[i].contains("reattachAs"))
            for (std::size_t j = 0; j < displays.size(); ++j)
                expect(j == i || displays[j]["id"] != displays[i]["reattachAs"],
                       "displays[" + std::to_string(i) + "].reattachAs", "is the ID of another display");
    checkList(doc, "monitors", [&](const Json& monitor, const std::string& where) {
        checkMembers(monitor, where,
                     {{"location", Kind::string}, {"strictTiming", Kind::boolean}, {"vcp", Kind::object},
                      {"capabilities", Kind::string}, {"edid", Kind::string}, {"faults", Kind::object}});
        const auto& vcp = objectAt(monitor, "vcp");
        for (const auto& [code, value] : vcp.items()) {
            bool codeOK = code.size() == 2 && std::isxdigit(static_cast<unsigned char>(code[0])) &&
                          std::isxdigit(static_cast<unsigned char>(code[1]));
            expect(codeOK, where + ".vcp", "codes must be two hexadecimal digits");
            expect(value.is_array() && value.size() == 2 && value[0].is_number_unsigned() &&
                       value[1].is_number_unsigned() && value[0].get<std::uint64_t>() <= 0xFFFF &&
                       value[1].get<std::uint64_t>() <= 0xFFFF,
                   where + ".vcp." + code, "must be [current, maximum], each from 0 to 65535");
        }
        if (monitor.contains("edid")) {
            auto edid = monitor["edid"].get<std::string>();
            expect(edid.size() % 2 == 0 && edid.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos,
                   where + ".edid", "must be hexadecimal bytes");
        }
        if (monitor.contains("faults"))
            checkMembers(monitor["faults"], where + ".faults",
                         {{"silent", Kind::boolean}, {"nakWrites", Kind::boolean}, {"garbled", Kind::boolean},
                          {"wrongOffset", Kind::boolean}, {"failChunk", Kind::object},
                          {"truncateCapabilities", Kind::number}, {"chunkSize", Kind::number}});
    });
    checkMembers(doc, "rig", {{"audio", Kind::object}});
    checkMembers(objectAt(doc, "audio"), "audio", {{"defaultOutput", Kind::number}, {"listenersFail", Kind::boolean}});
    checkList(doc, "audioDevices", [](const Json& device, const std::string& where) {
        expect(device.contains("id") && device["id"].is_number_unsigned() && device["id"] != 1 &&
                   device["id"].get<std::uint64_t>() <= 0xFFFFFFFF,
               where + ".id", "must be an audio object number other than 1 (the system object)");
        checkMembers(device, where,
                     {{"name", Kind::string}, {"uid", Kind::string}, {"outputStreams", Kind::array},
                      {"virtualMainVolume", Kind::number}, {"channelVolumes", Kind::object},
                      {"readOnly", Kind::boolean}, {"failingReads", Kind::array}});
        if (device.contains("transport"))
            expect((device["transport"].is_string() && device["transport"].get<std::string>().size() == 4) ||
                       (device["transport"].is_number_unsigned() && device["transport"] <= 0xFFFFFFFFu),
                   where + ".transport", "must be four characters such as \"hdmi\", or the code as a number");
        for (const auto& channels : arrayAt(device, "outputStreams"))
            expect(channels.is_number_unsigned() && channels <= 0xFFFFFFFFu, where + ".outputStreams",
                   "must be a list of channel counts");
        for (const auto& [element, level] : objectAt(device, "channelVolumes").items())
            expect(level.is_number(), where + ".channelVolumes." + element, describe(Kind::number));
        if (device.contains("mute"))
            expect(device["mute"].is_boolean() || device["mute"].is_number_unsigned(), where + ".mute",
                   "must be true, false or a number");
    });
    const auto& audioDevices = arrayAt(doc, "audioDevices");
    for (std::size_t i = 0; i < audioDevices.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            expect(audioDevices[j]["id"] != audioDevices[i]["id"], "audioDevices[" + std::to_string(i) + "].id",
                   "repeats the ID of an earlier device");
    checkList(doc, "colorProfiles", [](const Json&, const std::string&) {});
    if (doc.contains("system")) {
        const auto& system = doc["system"];
        checkMembers(system, "system", {{"osVersion", Kind::string}, {"sysctl", Kind::object},
                                        {"displayListFails", Kind::boolean}, {"commitError", Kind::number},
                                        {"ioMatchingFails", Kind::boolean}});
        for (const char* list : {"preferredLanguages", "withheldEntryPoints", "withheldLibraries"}) {
            if (!system.contains(list)) continue;
            expect(system[list].is_array(), std::string("system.") + list, "must be a list of strings");
            for (const auto& item : system[list])
                expect(item.is_string(), std::string("system.") + list, "must be a list of strings");
        }
    }
}

}  // namespace

const Json& arrayAt(const Json& object, std::string_view key) {
    static const Json empty = Json::array();
    if (!object.is_object()) return empty;
    auto it = object.find(key);
    return it != object.end() && it->is_array() ? *it : empty;
}

const Json& objectAt(const Json& object, std::string_view key) {
    static const Json empty = Json::object();
    if (!object.is_object()) return empty;
    auto it = object.find(key);
    return it != object.end() && it->is_object() ? *it : empty;
}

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
