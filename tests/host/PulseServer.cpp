/*
 * Runs a private pulseaudio daemon for tests and reads its state back through pactl. start spawns
 * the daemon with one null sink per requested Sink, listening on a unix socket inside a fresh
 * scratch folder. It polls until `pactl info` answers, then makes the first sink the default.
 * Every query runs pactl against that socket with the daemon's own HOME. pause and resume send
 * SIGSTOP and SIGCONT, and destruction stops the process and deletes the folder.
 */
#include "PulseServer.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "support/XServer.h"

namespace halvane::test {
namespace {

using namespace std::chrono_literals;

// mkdtemp fills in the XXXXXX in place and creates the folder readable only by its owner.
std::filesystem::path scratchFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "halvane-pulse-XXXXXX").string();
    return ::mkdtemp(tmpl.data());
}

// A module argument value in quotes the module parser takes back out.
std::string quoted(const std::string& value) { return "\"" + value + "\""; }

// Builds one module-load argument. For example, sink display_hdmi with device.bus hdmi becomes:
// module-null-sink sink_name=display_hdmi sink_properties='device.bus="hdmi"'.
std::string nullSink(const PulseServer::Sink& sink) {
    std::string properties;
    for (const auto& [key, value] : sink.properties)
        properties += (properties.empty() ? "" : " ") + key + "=" + quoted(value);
    return "module-null-sink sink_name=" + sink.name + " sink_properties='" + properties + "'";
}

}  // namespace

// Returns null with a reason in why when pulseaudio is missing, cannot be spawned, exits early, or
// never answers.
std::unique_ptr<PulseServer> PulseServer::start(const std::vector<Sink>& sinks, std::string& why) {
    if (runProgram({"pulseaudio", "--version"}).status != 0) {
        why = "pulseaudio is not installed";
        return nullptr;
    }
    auto folder = scratchFolder();
    std::filesystem::create_directories(folder / "runtime");
    std::filesystem::create_directories(folder / "home");
    ::chmod((folder / "runtime").c_str(), 0700);
    // -n skips the default startup script, so only the modules given here load. Running it
    // undaemonized keeps pid equal to the daemon's own pid for waitpid and signals. The idle and
    // exit flags keep it alive with no clients.
    std::vector<std::string> argv = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                     "--disallow-exit", "--log-target=stderr",
                                     "-L", "module-native-protocol-unix socket=" + (folder / "native").string()};
    // Modules load in vector order, so sink indexes follow the order of sinks.
    for (const auto& sink : sinks) argv.insert(argv.end(), {"-L", nullSink(sink)});
    // Its own home and runtime folder: nothing of the user's session.
    pid_t pid = spawnProgram(argv,
                             {{"HOME", (folder / "home").string()}, {"XDG_RUNTIME_DIR", (folder / "runtime").string()}},
                             folder / "server.out", folder / "server.err");
    if (pid < 0) {
        why = "pulseaudio cannot be started";
        return nullptr;
    }
    // The server object exists before the wait loop, so each early return destroys it, stopping
    // the process and removing the folder.
    std::unique_ptr<PulseServer> server(new PulseServer(pid, folder));
    // Polls every 100 ms for at most 20 s, which is up to 200 attempts.
    for (auto waited = 0ms; waited < 20s; waited += 100ms) {
        int status = 0;
        // The daemon has already exited and been reaped. Setting pid_ to -1 keeps stop from
        // signalling that pid. The daemon's stderr log becomes the reason.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            server->pid_ = -1;
            std::ifstream log(folder / "server.err");
            why = "pulseaudio stopped at start: " + std::string(std::istreambuf_iterator<char>(log), {});
            return nullptr;
        }
        if (server->pactl({"info"}).status == 0) {
            if (!sinks.empty()) server->pactl({"set-default-sink", sinks.front().name});
            return server;
        }
        std::this_thread::sleep_for(100ms);
    }
    why = "pulseaudio did not answer on " + server->address();
    return nullptr;
}

PulseServer::~PulseServer() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
}

void PulseServer::stop() {
    // A paused server would not hear the request to end.
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    stopProcess(pid_);
}

void PulseServer::pause() const {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void PulseServer::resume() const {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

Run PulseServer::pactl(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv = {"pactl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // pactl gets the daemon's own HOME, so nothing from the user's session is read or written.
    return runProgram(argv, {{"PULSE_SERVER", address()}, {"HOME", (folder_ / "home").string()}});
}

// Collects the percent shown for each channel and returns it only if every channel agrees. 30% and
// 30% give "30%"; 50% and 30% give "". A failed pactl call also gives "".
std::string PulseServer::volumePercent(const std::string& sink) const {
    auto run = pactl({"get-sink-volume", sink});
    if (run.status != 0) return "";
    // "Volume: front-left: 19661 /  30% / -31.37 dB,   front-right: ..."
    static const std::regex channel(R"(:\s*\d+\s*/\s*(\d+%))");
    std::set<std::string> seen;
    for (std::sregex_iterator it(run.out.begin(), run.out.end(), channel), end; it != end; ++it)
        seen.insert((*it)[1].str());
    return seen.size() == 1 ? *seen.begin() : "";
}

// Returns the text after the first ": " with trailing newlines and spaces removed, for example
// "yes". It returns "" on failure.
std::string PulseServer::mute(const std::string& sink) const {
    auto run = pactl({"get-sink-mute", sink});
    // "Mute: yes"
    auto colon = run.out.find(": ");
    if (run.status != 0 || colon == std::string::npos) return "";
    auto value = run.out.substr(colon + 2);
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
    return value;
}

std::string PulseServer::defaultSink() const {
    auto run = pactl({"get-default-sink"});
    auto name = run.out;
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    // The status is checked after trimming; a failed call gives "".
    return run.status == 0 ? name : "";
}

// Returns the first field of the row whose second tab-separated field equals sink exactly.
// "0\tdisplay_hdmi\t…" gives 0, and no such row gives -1.
long PulseServer::sinkIndex(const std::string& sink) const {
    // "0\tdisplay_hdmi\tmodule-null-sink.c\ts16le 2ch 44100Hz\tIDLE"
    for (const auto& line : pactl({"list", "short", "sinks"}).lines()) {
        auto tab = line.find('\t');
        if (tab != std::string::npos && line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1) == sink)
            return std::stol(line.substr(0, tab));
    }
    return -1;
}

}  // namespace halvane::test
