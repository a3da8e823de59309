#pragma once
// A PulseAudio daemon of the tests' own: null sinks only, a private runtime
// folder and home, a socket in a scratch folder, stopped by its process ID.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/Cli.h"

namespace halvane::test {

class PulseServer {
public:
    struct Sink {
        std::string name;                               // the sink's name (its UID)
        std::map<std::string, std::string> properties;  // device.description, device.bus, ...
    };
    // The daemon with these sinks (the first is the default), once `pactl`
    // answers; null with the reason in `why` when it cannot start.
    static std::unique_ptr<PulseServer> start(const std::vector<Sink>& sinks, std::string& why);
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    std::string address() const { return "unix:" + (folder_ / "native").string(); }
    // The environment a client needs to find this server.
    std::map<std::string, std::string> clientEnvironment() const { return {{"PULSE_SERVER", address()}}; }
    pid_t pid() const { return pid_; }
    Run pactl(const std::vector<std::string>& arguments) const;
    // The sink's volume as `pactl get-sink-volume` prints it for every channel
    // ("30%"), or empty when the channels disagree or it cannot be read.
    std::string volumePercent(const std::string& sink) const;
    std::string mute(const std::string& sink) const;  // "yes" / "no"
    std::string defaultSink() const;
    // The server's index of a sink, or -1.
    long sinkIndex(const std::string& sink) const;
    void stop();
    void pause() const;   // SIGSTOP: the server takes connections and answers nothing
    void resume() const;  // SIGCONT

private:
    PulseServer(pid_t pid, std::filesystem::path folder) : pid_(pid), folder_(std::move(folder)) {}
    pid_t pid_;
    std::filesystem::path folder_;
};

}  // namespace halvane::test
