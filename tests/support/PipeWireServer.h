#pragma once
// A PipeWire daemon, and with it the WirePlumber session manager that links
// streams to their targets, on a compositor's private session bus and runtime
// folder, with a scratch home and configuration folders of their own;
// stopped by their own process IDs.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace halvane::test {

class PipeWireServer {
public:
    // Starts the daemon (and the session manager, with `sessionManager`)
    // with `env`'s DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR, and waits
    // until they answer; null with the reason in `why` when they cannot.
    static std::unique_ptr<PipeWireServer> start(const std::map<std::string, std::string>& env, bool sessionManager,
                                                 std::string& why);
    ~PipeWireServer();

private:
    PipeWireServer() = default;
    std::filesystem::path folder_;
    pid_t daemon_ = -1, sessionManager_ = -1;
};

}  // namespace halvane::test
