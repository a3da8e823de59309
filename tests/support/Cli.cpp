#include "support/Cli.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

extern char** environ;

namespace halvane::test {

std::vector<std::string> Run::lines() const {
    std::vector<std::string> result;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

CliHome::CliHome(const nlohmann::json& rig) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "halvane-e2e-XXXXXX").string();
    home_ = ::mkdtemp(tmpl.data());
    useRig_ = !rig.is_null();
    if (useRig_) {
        auto withTrace = rig;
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
    std::ifstream in(home_ / relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> CliHome::trace() const {
    std::vector<std::string> lines;
    std::ifstream in(home_ / "trace.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

Run CliHome::run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) const {
    std::map<std::string, std::string> vars = {{"HOME", home_.string()}, {"TZ", "UTC"}, {"LANG", "C.UTF-8"}};
    if (const char* path = std::getenv("PATH")) vars["PATH"] = path;
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = std::getenv(keep)) vars[keep] = value;
    if (useRig_) vars["HALVANE_RIG"] = rigPath().string();
    for (const auto& [k, v] : env) vars[k] = v;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argStrings = {HALVANECTL};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    auto outPath = home_ / ".stdout", errPath = home_ / ".stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    Run result;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    result.out = readFile(".stdout");
    result.err = readFile(".stderr");
    return result;
}

nlohmann::json defaultRig() {
    CliHome home;
    home.run({"help"});
    return nlohmann::json::parse(home.readFile(".halvane/rig.json"));
}

}  // namespace halvane::test
