/*
 * Loads the rig, a JSON document describing simulated displays, monitors, audio devices and system
 * answers, checks its shape and keeps it current. readFile reads one regular file within
 * kMaxBytes; parse bounds size and nesting, parses and runs checkShape, turning every problem into
 * a RigError that names the file and the member. open and openDefault pair the document with a
 * stamp of the file's identity, size and modification time, and refresh reparses only when that
 * stamp changes. update locks the file, re-reads it, applies a change, writes it atomically and
 * only then adopts the result and its new stamp, while trace appends lines to a file the rig
 * names.
 */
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
#include <type_traits>

#include "os/Files.h"
#include "os/JsonDepth.h"
#include "os/System.h"

namespace halvane::sim {
namespace {

// Reads a rig: only a regular file (a device or a pipe would never end or
// never answer), and only up to the size limit.
std::string readFile(const std::filesystem::path& path) {
    // Every failure names the file, as "cannot read the rig file <path>: <reason>".
    auto failure = [&](const std::string& why) { return RigError("cannot read the rig file " + path.string() + ": " + why); };
    // O_NONBLOCK keeps the open from waiting on a FIFO with no writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling terminal; the type check below then rejects both.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw failure(std::strerror(errno));
    // Closes the descriptor on every way out, whether by throw or by return.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    // Checked on the open descriptor, so the file whose type and size are judged is the one that
    // is read.
    if (::fstat(fd, &info) != 0) throw failure(std::strerror(errno));
    if (!S_ISREG(info.st_mode)) throw failure("it is not a regular file");
    auto tooLarge = [&] {
        return failure("it is larger than " + std::to_string(RigFile::kMaxBytes) + " bytes");
    };
    // The stat size rejects an oversize file before any read.
    if (static_cast<std::uintmax_t>(info.st_size) > RigFile::kMaxBytes) throw tooLarge();
    std::string text;
    char buffer[65536];
    for (;;) {
        auto n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw failure(std::strerror(errno));
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > RigFile::kMaxBytes) throw tooLarge();  // it grew while being read
    }
    return text;
}

// refresh compares the whole stamp (device, inode, size and mtime to the nanosecond), so a change
// in any field counts as a new file. Nullopt when stat fails, as for a missing file.
std::optional<RigFile::Stamp> stampOf(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return RigFile::Stamp{static_cast<std::uintmax_t>(info.st_dev), static_cast<std::uintmax_t>(info.st_ino),
                          static_cast<std::uintmax_t>(info.st_size), static_cast<std::int64_t>(info.st_mtim.tv_sec),
                          static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
}

// Checks the shape of the parts every rig shares; the message says where.
[[noreturn]] void fail(const std::string& where, const std::string& what) { throw RigError(where + ": " + what); }
// Throws a RigError reading "where: what".
void expect(bool ok, const std::string& where, const std::string& what) {
    if (!ok) fail(where, what);
}

// What a member must hold. The numeric kinds are bounded by the type the
// simulator converts them to.
enum class Kind { boolean, number, string, object, array, int32, uint32, float32, status };

// The numeric kinds accept whatever numberAs converts to the target type: 3000000000 fails int32
// but passes uint32, and it also passes status.
bool is(const Json& value, Kind kind) {
    switch (kind) {
        case Kind::boolean: return value.is_boolean();
        case Kind::number: return value.is_number();
        case Kind::string: return value.is_string();
        case Kind::object: return value.is_object();
        case Kind::array: return value.is_array();
        case Kind::int32: return numberAs<std::int32_t>(value).has_value();
        case Kind::uint32: return numberAs<std::uint32_t>(value).has_value();
        case Kind::float32: return numberAs<float>(value).has_value();
        // A 32-bit status code, signed or written as its unsigned bits.
        case Kind::status: return numberAs<std::int32_t>(value) || numberAs<std::uint32_t>(value);
    }
    return false;
}

// The text that follows the member path in a RigError.
const char* describe(Kind kind) {
    switch (kind) {
        case Kind::boolean: return "must be true or false";
        case Kind::number: return "must be a number";
        case Kind::string: return "must be a string";
        case Kind::object: return "must be an object";
        case Kind::array: return "must be a list";
        case Kind::int32: return "must be a number from -2147483648 to 2147483647";
        case Kind::uint32: return "must be a number from 0 to 4294967295";
        case Kind::float32: return "must be a number within the range of a float";
        case Kind::status: return "must be a 32-bit status code";
    }
    return "";
}

// The members of an object that the simulator reads, with their kinds.
// `where` names the object; it is only spelled out for a message (every run
// checks the whole rig, and a default rig has hundreds of members).
template <typename Where>
void checkMembers(const Json& object, const Where& where, std::initializer_list<std::pair<const char*, Kind>> members) {
    // Absent members pass; only a present member of the wrong kind fails, as in
    // "displays[0].vendor: must be a number from 0 to 4294967295". A callable where is called only
    // on failure.
    for (const auto& [name, kind] : members)
        if (auto it = object.find(name); it != object.end() && !is(*it, kind)) {
            if constexpr (std::is_invocable_v<Where>) fail(where() + "." + name, describe(kind));
            else fail(std::string(where) + "." + name, describe(kind));
        }
}

void checkList(const Json& doc, const char* list, const std::function<void(const Json&, const std::string&)>& item) {
    // An absent list passes; a present one must be a list of objects, each checked under its
    // position, such as "displays[2]".
    if (!doc.contains(list)) return;
    expect(doc[list].is_array(), list, "must be a list");
    for (std::size_t i = 0; i < doc[list].size(); ++i) {
        std::string where = std::string(list) + "[" + std::to_string(i) + "]";
        expect(doc[list][i].is_object(), where, "must be an object");
        item(doc[list][i], where);
    }
}

// Every item of a list member, or every value of an object member, must be of
// one kind.
void checkEach(const Json& object, const char* key, const std::string& where, Kind kind) {
    // Items of a list are named by index and values of an object by key, as in
    // "displays[0].transfer[3]"; an absent member passes.
    auto it = object.find(key);
    if (it == object.end()) return;
    for (const auto& [name, item] : it->items())
        expect(is(item, kind), where + "." + key + (it->is_array() ? "[" + name + "]" : "." + name), describe(kind));
}

// A member holding an object whose members are each objects of one shape.
void checkTable(const Json& doc, const char* key,
                std::initializer_list<std::pair<const char*, Kind>> members) {
    // objectAt yields an empty object when the member is absent or not an object, so this loop
    // then checks nothing; the top-level kind check is what reports a non-object.
    for (const auto& [name, entry] : objectAt(doc, key).items()) {
        expect(entry.is_object(), std::string(key) + "." + name, "must be an object");
        checkMembers(entry, std::string(key) + "." + name, members);
    }
}

void checkModes(const Json& display, const char* list, const char* number, const std::string& where) {
    // Runs after the display's own members are checked, so a present list is already known to be
    // an array. Each mode needs an integer number within 32 signed bits under the given key.
    if (!display.contains(list)) return;
    for (std::size_t i = 0; i < display[list].size(); ++i) {
        const auto& mode = display[list][i];
        auto at = [&] { return where + "." + list + "[" + std::to_string(i) + "]"; };
        if (!mode.is_object()) fail(at(), "must be an object");
        if (!(mode.contains(number) && mode[number].is_number_integer() && is(mode[number], Kind::int32)))
            fail(at() + "." + number, "must be a mode number from -2147483648 to 2147483647");
        checkMembers(mode, at, {{"w", Kind::uint32}, {"h", Kind::uint32}, {"pw", Kind::uint32}, {"ph", Kind::uint32},
                                {"hz", Kind::number}, {"dpi", Kind::uint32}, {"scale", Kind::float32},
                                {"usable", Kind::boolean}});
        if (mode.contains("flags")) {
            // flags may be an unsigned integer within 32 bits, or "0x" followed by one to eight
            // hex digits: "0x3" passes, while "3", "0x" and the 11-character "0x1FFFFFFFF" fail.
            bool ok = mode["flags"].is_number_unsigned() && is(mode["flags"], Kind::uint32);
            if (mode["flags"].is_string()) {
                auto text = mode["flags"].get<std::string>();
                ok = text.size() > 2 && text.starts_with("0x") &&
                     text.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos && text.size() <= 10;
            }
            if (!ok) fail(at() + ".flags", "must be a number or a hexadecimal string such as \"0x3\"");
        }
    }
}

// What the rotation entry point answers for a display, and a turn still on its way.
void checkRotation(const Json& display, const std::string& where) {
    checkMembers(display, where, {{"rotationDelay", Kind::number}, {"pendingRotation", Kind::object}});
    if (display.contains("rotationStatus")) {
        // rotationStatus must be an integer, not just any number, within signed 32 bits.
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
    // The first problem found throws, so each parse reports only one problem.
    expect(doc.is_object(), "the top level", "must be an object");
    // Only format 1 is known; a rig without format is accepted.
    if (doc.contains("format"))
        expect(doc["format"] == 1, "format", "this rig format is not known (expected 1)");
    checkMembers(doc, "rig", {{"trace", Kind::string}, {"system", Kind::object}, {"permissions", Kind::object},
                              {"processes", Kind::object}, {"http", Kind::object}});
    checkList(doc, "displays", [&](const Json& display, const std::string& where) {
        // Every display needs an unsigned id within 32 bits; all its other members are optional.
        expect(display.contains("id") && display["id"].is_number_unsigned() &&
                   display["id"].get<std::uint64_t>() <= 0xFFFFFFFF,
               where + ".id", "must be a display number");
        checkMembers(display, where,
                     {{"online", Kind::boolean},   {"active", Kind::boolean},       {"asleep", Kind::boolean},
                      {"builtin", Kind::boolean},  {"main", Kind::boolean},         {"failStage", Kind::boolean},
                      {"rotationRefused", Kind::boolean}, {"vendor", Kind::uint32}, {"model", Kind::uint32},
                      {"serial", Kind::uint32},    {"unit", Kind::uint32},          {"rotation", Kind::number},
                      {"mirrorOf", Kind::uint32},  {"currentMode", Kind::int32},    {"currentPublicMode", Kind::int32},
                      {"systemBrightness", Kind::float32}, {"bounds", Kind::object}, {"screen", Kind::object},
                      {"coreDisplay", Kind::object}, {"modeTableFaults", Kind::object},
                      {"framebuffer", Kind::object}, {"modes", Kind::array},        {"publicModes", Kind::array},
                      {"transfer", Kind::array},   {"uuid", Kind::string},          {"connector", Kind::string},
                      {"enableError", Kind::int32},  {"reattachDelay", Kind::number},
                      {"onlineAt", Kind::number},  {"refusedChanges", Kind::array}, {"colorSync", Kind::object},
                      {"shareable", Kind::boolean}, {"captureError", Kind::string},
                      {"systemBrightnessRefused", Kind::boolean}, {"transferRefused", Kind::boolean},
                      {"transferDrops", Kind::uint32}});
        checkEach(display, "transfer", where, Kind::float32);
        // colorSpace may be null, which RigDisplays reads as having no colour space name.
        if (display.contains("colorSpace"))
            expect(display["colorSpace"].is_string() || display["colorSpace"].is_null(), where + ".colorSpace",
                   "must be a string, or null for no colour space");
        checkRotation(display, where);
        if (display.contains("reattachAs"))
            expect(display["reattachAs"].is_number_unsigned() && display["reattachAs"].get<std::uint64_t>() <= 0xFFFFFFFF,
                   where + ".reattachAs", "must be a display number");
        checkModes(display, "modes", "n", where);
        checkModes(display, "publicModes", "id", where);
        if (display.contains("bounds"))
            checkMembers(display["bounds"], where + ".bounds",
                         {{"x", Kind::number}, {"y", Kind::number}, {"width", Kind::number}, {"height", Kind::number}});
        if (display.contains("screen"))
            checkMembers(display["screen"], where + ".screen",
                         {{"name", Kind::string}, {"backingScale", Kind::number},
                          {"maximumRefreshInterval", Kind::number}, {"minimumRefreshInterval", Kind::number},
                          {"edrValue", Kind::number}, {"edrPotential", Kind::number}});
        if (display.contains("modeTableFaults")) {
            const auto& faults = display["modeTableFaults"];
            checkMembers(faults, where + ".modeTableFaults",
                         {{"selfLength", Kind::uint32}, {"countFails", Kind::boolean}, {"currentFails", Kind::boolean},
                          {"failingIndexes", Kind::array}, {"selfLengthByIndex", Kind::object}});
            checkEach(faults, "selfLengthByIndex", where + ".modeTableFaults", Kind::uint32);
        }
        if (display.contains("framebuffer"))
            checkMembers(display["framebuffer"], where + ".framebuffer",
                         {{"class", Kind::string}, {"path", Kind::string}, {"properties", Kind::object},
                          {"byDisplayNumber", Kind::boolean}, {"byServicePort", Kind::boolean},
                          {"probeStatus", Kind::status}});
    });
    const auto& displays = arrayAt(doc, "displays");
    // IDs must be unique. Each display is compared pairwise with every earlier one, and the
    // message names the later one.
    for (std::size_t i = 0; i < displays.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            expect(displays[j]["id"] != displays[i]["id"], "displays[" + std::to_string(i) + "].id",
                   "repeats the ID of an earlier display");
    // reattachAs may equal the display's own ID, but not any other display's.
    for (std::size_t i = 0; i < displays.size(); ++i)
        if (displays[i].contains("reattachAs"))
            for (std::size_t j = 0; j < displays.size(); ++j)
                expect(j == i || displays[j]["id"] != displays[i]["reattachAs"],
                       "displays[" + std::to_string(i) + "].reattachAs", "is the ID of another display");
    checkList(doc, "monitors", [&](const Json& monitor, const std::string& where) {
        checkMembers(monitor, where,
                     {{"location", Kind::string}, {"strictTiming", Kind::boolean}, {"jitterMicroseconds", Kind::uint32},
                      {"slackMicroseconds", Kind::uint32}, {"vcp", Kind::object},
                      {"capabilities", Kind::string}, {"edid", Kind::string}, {"faults", Kind::object}});
        const auto& vcp = objectAt(monitor, "vcp");
        // Each VCP code is two hex digits mapping to [current, maximum], each from 0 to 65535.
        for (const auto& [code, value] : vcp.items()) {
            bool codeOK = code.size() == 2 && std::isxdigit(static_cast<unsigned char>(code[0])) &&
                          std::isxdigit(static_cast<unsigned char>(code[1]));
            expect(codeOK, where + ".vcp", "codes must be two hexadecimal digits");
            if (!(value.is_array() && value.size() == 2 && value[0].is_number_unsigned() &&
                  value[1].is_number_unsigned() && value[0].get<std::uint64_t>() <= 0xFFFF &&
                  value[1].get<std::uint64_t>() <= 0xFFFF))
                fail(where + ".vcp." + code, "must be [current, maximum], each from 0 to 65535");
        }
        if (monitor.contains("edid")) {
            // edid has already passed the string check above, so get cannot throw here; it must be
            // hex with an even number of digits, two per byte.
            auto edid = monitor["edid"].get<std::string>();
            expect(edid.size() % 2 == 0 && edid.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos,
                   where + ".edid", "must be hexadecimal bytes");
        }
        if (monitor.contains("faults")) {
            const auto& faults = monitor["faults"];
            checkMembers(faults, where + ".faults",
                         {{"silent", Kind::boolean}, {"nakWrites", Kind::boolean}, {"garbled", Kind::boolean},
                          {"wrongOffset", Kind::boolean}, {"failChunk", Kind::object},
                          {"truncateCapabilities", Kind::uint32}, {"chunkSize", Kind::uint32}});
            if (faults.contains("failChunk"))
                checkMembers(faults["failChunk"], where + ".faults.failChunk",
                             {{"index", Kind::int32}, {"times", Kind::int32}});
        }
    });
    checkMembers(doc, "rig", {{"audio", Kind::object}});
    checkMembers(objectAt(doc, "audio"), "audio", {{"defaultOutput", Kind::number}, {"listenersFail", Kind::boolean}});
    checkList(doc, "audioDevices", [](const Json& device, const std::string& where) {
        // Audio device IDs must be unsigned, within 32 bits, and not 1.
        expect(device.contains("id") && device["id"].is_number_unsigned() && device["id"] != 1 &&
                   device["id"].get<std::uint64_t>() <= 0xFFFFFFFF,
               where + ".id", "must be an audio object number other than 1 (the system object)");
        checkMembers(device, where,
                     {{"name", Kind::string}, {"uid", Kind::string}, {"outputStreams", Kind::array},
                      {"virtualMainVolume", Kind::number}, {"channelVolumes", Kind::object},
                      {"readOnly", Kind::boolean}, {"failingReads", Kind::array}});
        // transport is either four characters or its code as a number within 32 bits.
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
    checkList(doc, "colorProfiles", [](const Json& profile, const std::string& where) {
        checkMembers(profile, where,
                     {{"kColorSyncProfileURL", Kind::string}});
    });
    if (doc.contains("permissions"))
        checkMembers(doc["permissions"], "permissions", {{"screenCapture", Kind::boolean}, {"requestGrants", Kind::boolean}});
    // Each entry of processes and http must be an object; status and text members are checked when
    // present.
    checkTable(doc, "processes", {{"status", Kind::int32}, {"standardError", Kind::string}});
    checkTable(doc, "http", {{"status", Kind::int32}, {"body", Kind::string}});
    if (doc.contains("system")) {
        const auto& system = doc["system"];
        checkMembers(system, "system", {{"osVersion", Kind::string}, {"sysctl", Kind::object},
                                        {"displayListFails", Kind::boolean}, {"commitError", Kind::int32},
                                        {"ioMatchingFails", Kind::boolean}, {"linuxDDC", Kind::boolean}});
        // These three lists, when present, hold only strings.
        for (const char* list : {"preferredLanguages", "withheldEntryPoints", "withheldLibraries"}) {
            if (!system.contains(list)) continue;
            expect(system[list].is_array(), std::string("system.") + list, "must be a list of strings");
            for (const auto& item : system[list])
                expect(item.is_string(), std::string("system.") + list, "must be a list of strings");
        }
    }
}

}  // namespace

// A missing member, a member of the wrong type or a non-object yields a shared static empty array,
// so callers can iterate without checks and the reference never dangles.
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
    // Size and nesting are checked on the raw text before the parser runs, so the parser never
    // meets more than kMaxDepth levels.
    if (text.size() > kMaxBytes)
        throw RigError("the rig file " + origin + " is larger than " + std::to_string(kMaxBytes) + " bytes");
    if (!os::jsonNestsWithin(text, kMaxDepth))
        throw RigError("the rig file " + origin + " nests deeper than " + std::to_string(kMaxDepth) + " levels");
    Json doc;
    try {
        doc = Json::parse(text);
    } catch (const Json::exception& e) {
        // Syntax errors, and numbers beyond the range of a double.
        std::string what = e.what();
        // Drop the library's "[json.exception.parse_error.101] " prefix.
        if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string::npos)
            what.erase(0, close + 2);
        throw RigError("the rig file " + origin + " is not valid JSON: " + what);
    }
    try {
        // A RigError and a library exception raised while checking both become the same "not a
        // valid rig" message naming the file.
        checkShape(doc);
    } catch (const RigError& e) {
        throw RigError("the rig file " + origin + " is not a valid rig: " + e.what());
    } catch (const Json::exception& e) {
        throw RigError("the rig file " + origin + " is not a valid rig: " + e.what());
    }
    return doc;
}

RigFile::RigFile(std::filesystem::path path, Json doc) : path_(std::move(path)), doc_(std::move(doc)) {
    // A relative trace path is resolved against the rig file's directory: with the rig at
    // /tmp/rig/rig.json, "trace.log" becomes /tmp/rig/trace.log. checkShape guarantees that trace
    // is a string.
    if (doc_.contains("trace")) {
        std::filesystem::path trace = doc_["trace"].get<std::string>();
        tracePath_ = trace.is_absolute() ? trace : path_.parent_path() / trace;
    }
}

RigFile RigFile::open(const std::filesystem::path& path) {
    // Made absolute so that later changes of working directory do not move the rig.
    auto absolute = std::filesystem::absolute(path);
    // The stamp is taken before the read. A change landing in between gives the next refresh a
    // newer stamp, so the file is read again rather than missed.
    auto stamp = stampOf(absolute);
    RigFile rig(absolute, parse(readFile(absolute), absolute.string()));
    rig.stamp_ = stamp;
    return rig;
}

void RigFile::refresh() {
    auto stamp = stampOf(path_);
    // A vanished file or an unchanged stamp keeps the current document.
    if (!stamp || stamp == stamp_) return;
    try {
        doc_ = parse(readFile(path_), path_.string());
        // stamp_ advances only after a successful parse, so a broken file is retried on every
        // refresh while the last good document stays in use.
        stamp_ = stamp;
    } catch (const RigError&) {
        // Half-made by hand, or broken: the next change reports it.
    }
}

std::filesystem::path RigFile::defaultPath() {
    // A non-empty HALVANE_RIG names the rig; otherwise it is .halvane/rig.json under the home
    // directory taken from the environment.
    if (const char* named = std::getenv("HALVANE_RIG"); named != nullptr && *named != '\0') return named;
    return os::homeDirectoryFromEnvironment() / ".halvane" / "rig.json";
}

RigFile RigFile::openDefault() {
    auto path = defaultPath();
    // Only the default location is created on demand; a rig named by HALVANE_RIG must already
    // exist.
    if (std::getenv("HALVANE_RIG") == nullptr || *std::getenv("HALVANE_RIG") == '\0') {
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) {
            // Directory errors go into ec and are not checked; a failed directory shows up as a
            // failed write, which is fatal only if no file appeared.
            std::filesystem::create_directories(path.parent_path(), ec);
            // Never replaces a rig that another run created meanwhile.
            if (!os::writeAtomically(path, defaultRigText(), os::WriteMode::createOnly) && !std::filesystem::exists(path, ec))
                throw RigError("cannot create the default rig file " + path.string());
        }
    }
    return open(path);
}

bool RigFile::update(const std::function<void(Json&)>& change) {
    // errno is cleared so that a save failure that sets no errno is not reported with a stale one.
    errno = 0;
    os::FileLock lock(path_);
    // A lock that cannot be taken fails the update, with the reason on standard error.
    if (!lock.held()) {
        std::fprintf(stderr, "halvanectl: cannot lock the rig file %s: %s; the change was not made\n", path_.c_str(),
                     lock.problem().c_str());
        return false;
    }
    Json current;
    try {
        // The change is applied to the file as it is now, not to doc_, so edits made on disk since
        // the last read are kept.
        current = parse(readFile(path_), path_.string());
    } catch (const RigError& e) {
        // Someone broke the file meanwhile: keep it for them to mend.
        std::fprintf(stderr, "halvanectl: %s; the change was not made\n", e.what());
        return false;
    }
    // The file is written with two-space indentation and a final newline.
    change(current);
    if (!os::writeAtomically(path_, current.dump(2) + "\n")) {
        std::fprintf(stderr, "halvanectl: cannot save the rig file %s: %s; the change was not made\n",
                     path_.c_str(), std::strerror(errno));
        return false;
    }
    // The in-memory document changes only after the write succeeds; every failure path leaves doc_
    // and stamp_ as they were.
    doc_ = std::move(current);
    stamp_ = stampOf(path_);  // still under the lock: no one else has replaced it
    return true;
}

void RigFile::trace(std::string_view line) const {
    // A rig without a trace member writes no trace.
    if (tracePath_.empty()) return;
    // The file is opened for each line with O_APPEND, so every write goes to the current end even
    // when several processes trace; it is created with mode 0644.
    int fd = ::open(tracePath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string text(line);
    text += '\n';
    // Open and write failures are ignored, so tracing never fails the traced call.
    [[maybe_unused]] auto written = ::write(fd, text.data(), text.size());
    ::close(fd);
}

}  // namespace halvane::sim
