#pragma once
// Runs the real halvanectl binary in a scratch home folder against a rig file.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvane::test {

struct Run {
    int status = -1;
    std::string out, err;
    std::vector<std::string> lines() const;  // stdout split at line feeds
};

class CliHome {
public:
    // A fresh home folder; the rig file (when given) is written to it with a trace file beside it.
    explicit CliHome(const nlohmann::json& rig = nullptr);
    ~CliHome();

    Run run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) const;
    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path rigPath() const { return home_ / "rig.json"; }
    nlohmann::json rig() const;  // the rig file as it is now
    void writeRig(const nlohmann::json& rig) const;
    std::vector<std::string> trace() const;
    std::string readFile(const std::filesystem::path& relative) const;

private:
    std::filesystem::path home_;
    bool useRig_ = true;
};

// The display IDs a `list` shows ("[ID] name" lines), in its order.
std::vector<std::string> listedDisplayIDs(const Run& list);

// The embedded default rig, as the binary writes it on first use.
nlohmann::json defaultRig();

}  // namespace halvane::test
