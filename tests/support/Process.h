#pragma once
// Child processes for the tests: programs run to their end, servers started
// and stopped by their own process ID.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/Cli.h"

namespace halvane::test {

// A fresh folder under the temporary directory, named <prefix>-XXXXXX.
std::filesystem::path scratchFolder(const char* prefix);
// A whole file; empty when it cannot be read.
std::string readWhole(const std::filesystem::path& file);

// Runs a program (looked up in PATH) to its end with extra environment
// variables; standard output and error are collected.
Run runProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
// As runProgram, but a program still running after `bound` is stopped as a
// server is (stopProcess) and `hung` is set.
Run runProgramWithin(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                     std::chrono::milliseconds bound, bool& hung);
// Starts a program (looked up in PATH) with the test's environment and these
// variables over it, standard output and error into the given files; its
// process ID, or -1.
// With `inherit` false the program gets only `env`.
pid_t spawnProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   const std::filesystem::path& out, const std::filesystem::path& err, bool inherit = true);
// Waits for a child to end: its exit status, or 128 + the signal that ended it.
int waitForExit(pid_t pid);
// Ends a server the test started: SIGTERM, up to 5 s for it to go, then
// SIGKILL; `pid` is -1 afterwards. Nothing happens when it is not positive.
void stopProcess(pid_t& pid);

}  // namespace halvane::test
