/*
 * Gives each test a scratch home folder made with mkdtemp, runs the halvanectl binary there as a
 * child process with an environment built from scratch, and reads its output back from files in
 * that folder. When a rig document is given, it is written to rig.json with a trace entry that
 * defaults to trace.log, and every run points HALVANE_RIG at it; trace() then reads that log. The
 * destructor removes the folder and everything the runs wrote into it. listedDisplayIDs parses the
 * output of `list`, and defaultRig reads the rig file the binary writes into a home that has no
 * rig.
 */
#include "support/Cli.h"

#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "support/Process.h"

namespace halvane::test {

// A last line without a line feed is still kept, and empty output gives no lines.
std::vector<std::string> Run::lines() const {
    std::vector<std::string> result;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

CliHome::CliHome(const nlohmann::json& rig) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "halvane-e2e-XXXXXX").string();
    home_ = ::mkdtemp(tmpl.data());
    // A null rig, the default argument, writes no rig file, and runs then leave HALVANE_RIG unset.
    useRig_ = !rig.is_null();
    if (useRig_) {
        auto withTrace = rig;
        // A rig that names its own trace keeps it, but trace() reads only trace.log.
        if (!withTrace.contains("trace")) withTrace["trace"] = "trace.log";
        writeRig(withTrace);
    }
}

CliHome::~CliHome() {
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
}

void CliHome::writeRig(const nlohmann::json& rig) const { std::ofstream(rigPath()) << rig.dump(2); }

nlohmann::json CliHome::rig() const { return nlohmann::json::parse(readFile("rig.json")); }

std::string CliHome::readFile(const std::filesystem::path& relative) const {
    return readWhole(home_ / relative);
}

std::vector<std::string> CliHome::trace() const {
    std::vector<std::string> lines;
    std::ifstream in(home_ / "trace.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

Run CliHome::run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) const {
    // Only PATH and the sanitizer options come from the test's own environment, so the host's
    // settings never reach the binary.
    std::map<std::string, std::string> vars = {{"HOME", home_.string()}, {"TZ", "UTC"}, {"LANG", "C.UTF-8"}};
    if (const char* path = std::getenv("PATH")) vars["PATH"] = path;
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = std::getenv(keep)) vars[keep] = value;
    // The machine is always named: a test never drives the desktop it runs on.
    vars["HALVANE_MACHINE"] = "rig";
    if (useRig_) vars["HALVANE_RIG"] = rigPath().string();
    // The caller's variables are applied last, so they override any of the above, HOME and
    // HALVANE_MACHINE included.
    for (const auto& [k, v] : env) vars[k] = v;
    std::vector<std::string> argv = {HALVANECTL};
    argv.insert(argv.end(), args.begin(), args.end());
    Run result;
    // Each run overwrites .stdout and .stderr; if the spawn fails, status stays -1 and the files
    // from the previous run are read.
    pid_t pid = spawnProgram(argv, vars, home_ / ".stdout", home_ / ".stderr", /*inherit=*/false);
    if (pid > 0) result.status = waitForExit(pid);
    result.out = readFile(".stdout");
    result.err = readFile(".stderr");
    return result;
}

std::vector<std::string> listedDisplayIDs(const Run& list) {
    // Matches "[digits] " at the start of a line: "[3] Built-in" gives "3", and lines of any other
    // form are skipped.
    static const std::regex line(R"(^\[(\d+)\] )");
    std::vector<std::string> ids;
    for (const auto& l : list.lines())
        if (std::smatch m; std::regex_search(l, m, line)) ids.push_back(m[1]);
    return ids;
}

nlohmann::json defaultRig() {
    CliHome home;
    // A home with no rig, so this run makes the binary write its default rig under .halvane.
    home.run({"help"});
    return nlohmann::json::parse(home.readFile(".halvane/rig.json"));
}

}  // namespace halvane::test
