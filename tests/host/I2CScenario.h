#pragma once
// Scenarios of the i2c-dev harness (tests/host/harness/I2CHarness.cpp) and a
// small EDID built in the test, so nothing depends on the shared data folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/XServer.h"

namespace halvane::test {

// A 128-byte EDID base block: maker's three letters, product code, serial and
// a monitor name descriptor; checksummed.
inline std::vector<std::uint8_t> smallEDID(const char maker[3], std::uint16_t product, std::uint32_t serial,
                                           const std::string& name) {
    std::vector<std::uint8_t> edid(128, 0);
    for (int i = 1; i <= 6; ++i) edid[static_cast<std::size_t>(i)] = 0xFF;
    auto letter = [&](int i) { return static_cast<unsigned>(maker[i] - 'A' + 1) & 0x1F; };
    auto id = static_cast<std::uint16_t>(letter(0) << 10 | letter(1) << 5 | letter(2));
    edid[8] = static_cast<std::uint8_t>(id >> 8);
    edid[9] = static_cast<std::uint8_t>(id);
    edid[10] = static_cast<std::uint8_t>(product);
    edid[11] = static_cast<std::uint8_t>(product >> 8);
    for (int i = 0; i < 4; ++i) edid[12 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(serial >> (8 * i));
    edid[16] = 1;
    edid[17] = 33;  // 2023
    edid[18] = 1;
    edid[19] = 4;
    // Descriptor 1: the monitor's name.
    edid[54 + 3] = 0xFC;
    for (std::size_t i = 0; i < 13; ++i) edid[54 + 5 + i] = i < name.size() ? static_cast<std::uint8_t>(name[i]) : (i == name.size() ? 0x0A : 0x20);
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < 127; ++i) sum = static_cast<std::uint8_t>(sum + edid[i]);
    edid[127] = static_cast<std::uint8_t>(0x100 - sum);
    return edid;
}

inline std::string hexOf(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    for (auto byte : bytes) text += fmt::format("{:02x}", byte);
    return text;
}

inline std::vector<std::uint8_t> bytesOfHex(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

struct HarnessRun {
    Run run;
    std::vector<std::string> trace;  // the harness's I2C traffic, rig format
    std::string skipped;             // why the command could not be run as asked, when it was not
    bool hung = false;               // still running at the bound, and stopped
};

// Far beyond what any command in the harness takes: only a hang reaches it.
inline constexpr std::chrono::seconds kHarnessBound{300};

// Whether every folder on the way to `path`, and `path` itself, lets other
// users through.
inline bool othersCanReach(const std::filesystem::path& path) {
    for (auto p = path;; p = p.parent_path()) {
        struct stat info {};
        if (::stat(p.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) return false;
        if (p == p.parent_path()) return true;
    }
}

// A program that runs as user nobody, where nobody can reach it. A clone under
// a private folder (a home folder, a `mktemp -d`) is closed to other users, so
// the program, with what it opens beside it (the host library and its modules,
// the entry points in sim/), is linked or copied into a folder of its own
// under a temporary folder open to all. `folder` is empty, and `why` says why,
// when there is no such folder.
struct ReachableCopy {
    std::filesystem::path folder, program;
    std::string why;
};

inline ReachableCopy reachableCopy(const std::filesystem::path& program) {
    namespace fs = std::filesystem;
    ReachableCopy copy;
    std::error_code ec;
    std::vector<fs::path> places = {fs::temp_directory_path(ec), "/tmp", "/var/tmp"};
    auto place = std::find_if(places.begin(), places.end(), [](const fs::path& p) { return !p.empty() && othersCanReach(p); });
    if (place == places.end()) {
        copy.why = "no temporary folder is open to user nobody, who must run " + program.string();
        return copy;
    }
    auto folder = *place / fmt::format("halvane-nobody-{}-{}", ::getpid(), std::rand());
    // A hard link where the folder is on the same file system and the file is
    // open to all (as a build makes it), else a copy that is.
    const auto openToAll = fs::perms::others_read | fs::perms::others_exec;
    auto linkOrCopy = [&](const fs::path& from, const fs::path& to) {
        std::error_code e;
        if ((fs::status(from, e).permissions() & openToAll) == openToAll) {
            fs::create_hard_link(from, to, e);
            if (!e) return true;
        }
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, e);
        if (!e) fs::permissions(to, openToAll | fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add, e);
        return !e;
    };
    bool ok = fs::create_directories(folder / "sim", ec) && !ec;
    ok = ok && linkOrCopy(program, folder / program.filename());
    for (const auto& entry : fs::directory_iterator(program.parent_path(), ec)) {
        auto name = entry.path().filename().string();
        if (ok && name.starts_with("libhalvanehost") && name.ends_with(".so")) ok = linkOrCopy(entry.path(), folder / name);
    }
    for (const auto& entry : fs::directory_iterator(program.parent_path() / "sim", ec))
        if (ok && entry.is_regular_file()) ok = linkOrCopy(entry.path(), folder / "sim" / entry.path().filename());
    for (const auto& p : {folder, folder / "sim"}) fs::permissions(p, openToAll | fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add, ec);
    if (!ok || !othersCanReach(folder / program.filename())) {
        fs::remove_all(folder, ec);
        copy.why = "cannot put " + program.string() + " where user nobody can run it (" + folder.string() + ")";
        return copy;
    }
    copy.folder = folder;
    copy.program = folder / program.filename();
    return copy;
}

// Runs `command` inside the harness with `scenario`; with `asNobody`, as user
// nobody when the tests run as root. A harness still running after `bound`
// is stopped.
inline HarnessRun runHarness(const nlohmann::json& scenario, const std::vector<std::string>& command,
                             std::map<std::string, std::string> env = {}, bool asNobody = false,
                             std::chrono::seconds bound = kHarnessBound) {
    HarnessRun result;
    auto run = command;
    ReachableCopy copy;
    if (asNobody && ::geteuid() == 0) {
        copy = reachableCopy(command.at(0));
        if (copy.folder.empty()) {
            result.skipped = copy.why;
            return result;
        }
        run[0] = copy.program.string();
        // The copy's host library before the one the program's run path names.
        const char* paths = std::getenv("LD_LIBRARY_PATH");
        env["LD_LIBRARY_PATH"] = copy.folder.string() + (paths && *paths ? std::string(":") + paths : "");
    }
    auto folder = std::filesystem::temp_directory_path() /
                  fmt::format("halvane-i2c-{}-{}", ::getpid(), std::rand());
    std::filesystem::create_directories(folder);
    // The buses' lock files in a runtime folder of the run's own, not shared
    // with other runs on the machine (a run as another user keeps its own).
    if (!env.contains("XDG_RUNTIME_DIR") && run == command) {
        std::filesystem::create_directories(folder / "runtime");
        std::filesystem::permissions(folder / "runtime", std::filesystem::perms::owner_all);
        env["XDG_RUNTIME_DIR"] = (folder / "runtime").string();
    }
    std::ofstream(folder / "scenario.json") << scenario.dump();
    std::vector<std::string> argv = {HALVANE_I2C_HARNESS, (folder / "scenario.json").string(),
                                     (folder / "trace.txt").string()};
    if (asNobody) argv.push_back("--as-nobody");
    argv.push_back("--");
    argv.insert(argv.end(), run.begin(), run.end());
    result.run = runProgramWithin(argv, env, bound, result.hung);
    std::ifstream in(folder / "trace.txt");
    for (std::string line; std::getline(in, line);) result.trace.push_back(line);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (!copy.folder.empty()) std::filesystem::remove_all(copy.folder, ec);
    return result;
}

}  // namespace halvane::test
