#pragma once
// Scenarios of the i2c-dev harness (tests/host/harness/I2CHarness.cpp) and a
// small EDID built in the test, so nothing depends on the shared data folder.
#include <cstdint>
#include <filesystem>
#include <fstream>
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
};

// Runs `command` inside the harness with `scenario`.
inline HarnessRun runHarness(const nlohmann::json& scenario, const std::vector<std::string>& command,
                             const std::map<std::string, std::string>& env = {}, bool asNobody = false) {
    auto folder = std::filesystem::temp_directory_path() /
                  fmt::format("halvane-i2c-{}-{}", ::getpid(), std::rand());
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "scenario.json") << scenario.dump();
    std::vector<std::string> argv = {HALVANE_I2C_HARNESS, (folder / "scenario.json").string(),
                                     (folder / "trace.txt").string()};
    if (asNobody) argv.push_back("--as-nobody");
    argv.push_back("--");
    argv.insert(argv.end(), command.begin(), command.end());
    HarnessRun result;
    result.run = runProgram(argv, env);
    std::ifstream in(folder / "trace.txt");
    for (std::string line; std::getline(in, line);) result.trace.push_back(line);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return result;
}

}  // namespace halvane::test
