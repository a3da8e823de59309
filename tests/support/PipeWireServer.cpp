/*
 * Starts a PipeWire daemon, and WirePlumber when asked, as children given only the session's bus
 * address and runtime folder plus a scratch home, then polls until each answers. start fills the
 * server step by step and returns it only once it is ready. Every early return of null drops the
 * half-built server, whose destructor stops whichever processes were spawned and removes the
 * scratch folder.
 */
#include "support/PipeWireServer.h"

#include <chrono>
#include <thread>

#include "support/Process.h"

namespace halvane::test {

std::unique_ptr<PipeWireServer> PipeWireServer::start(const std::map<std::string, std::string>& session, bool sessionManager,
                                                      std::string& why) {
    // The shell's status is nonzero when any of the three lookups fails, so one missing tool ends
    // the start before anything is spawned.
    if (runProgram({"sh", "-c", "command -v pipewire && command -v wireplumber && command -v pw-cli"}).status != 0) {
        why = "pipewire, wireplumber or pw-cli is not installed (scripts/deps --suite installs them)";
        return nullptr;
    }
    std::unique_ptr<PipeWireServer> server(new PipeWireServer);
    server->folder_ = scratchFolder("halvane-pipewire");
    auto home = (server->folder_ / "home").string();
    std::filesystem::create_directories(home);
    std::map<std::string, std::string> env = {{"DBUS_SESSION_BUS_ADDRESS", session.at("DBUS_SESSION_BUS_ADDRESS")},
                                              {"XDG_RUNTIME_DIR", session.at("XDG_RUNTIME_DIR")},
                                              {"HOME", home},
                                              {"XDG_CONFIG_HOME", home + "/.config"},
                                              {"XDG_STATE_HOME", home + "/.local/state"},
                                              {"XDG_DATA_DIRS", "/usr/local/share:/usr/share"},
                                              {"LANG", "C.UTF-8"}};
    // With inherit false the children see only env, so PATH is passed on explicitly.
    if (const char* path = std::getenv("PATH")) env["PATH"] = path;
    auto socket = std::filesystem::path(session.at("XDG_RUNTIME_DIR")) / "pipewire-0";
    server->daemon_ = spawnProgram({"pipewire"}, env, server->folder_ / "pipewire.out", server->folder_ / "pipewire.err",
                                   /*inherit=*/false);
    // Up to 100 checks 50 ms apart, about 5 s, for the daemon's socket in the shared runtime
    // folder.
    for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!std::filesystem::exists(socket)) {
        why = "the PipeWire daemon did not start: " + readWhole(server->folder_ / "pipewire.err").substr(0, 600);
        return nullptr;
    }
    if (!sessionManager) return server;
    server->sessionManager_ = spawnProgram({"wireplumber"}, env, server->folder_ / "wireplumber.out",
                                           server->folder_ / "wireplumber.err", /*inherit=*/false);
    // Ready once it has joined the daemon as a client.
    for (int i = 0; i < 100; ++i) {
        // Up to 100 polls 100 ms apart, about 10 s, listing the daemon's clients until one
        // mentions WirePlumber.
        if (runProgram({"pw-cli", "ls", "Client"}, env).out.find("WirePlumber") != std::string::npos) return server;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    why = "WirePlumber did not join the PipeWire daemon: " + readWhole(server->folder_ / "wireplumber.err").substr(0, 600);
    return nullptr;
}

PipeWireServer::~PipeWireServer() {
    stopProcess(sessionManager_);
    stopProcess(daemon_);
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
}

}  // namespace halvane::test
