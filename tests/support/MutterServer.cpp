/*
 * Starts a private dbus-daemon and a headless mutter with two virtual monitors, 1920x1080 and
 * 1280x720, in a scratch folder, and counts it ready once org.gnome.Mutter.DisplayConfig has an
 * owner on the bus. The display configuration is read and changed by running gdbus against that
 * service and pulling fields out of the printed GVariant text with regular expressions. apply
 * reads the current state first to quote its serial, and logicalMonitor parses the same text. The
 * destructor stops mutter, then the bus, and removes the folder.
 */
#include "support/MutterServer.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "support/Process.h"

namespace halvane::test {
namespace {

// Runs `gdbus call` on the session bus that `env` names and returns its output and status.
Run gdbus(const std::map<std::string, std::string>& env, const std::vector<std::string>& tail) {
    std::vector<std::string> argv = {"gdbus", "call", "--session"};
    argv.insert(argv.end(), tail.begin(), tail.end());
    return runProgram(argv, env);
}

// The leading arguments for a call to the DisplayConfig method `method`.
std::vector<std::string> displayConfig(const std::string& method) {
    return {"--dest", "org.gnome.Mutter.DisplayConfig", "--object-path", "/org/gnome/Mutter/DisplayConfig", "--method",
            "org.gnome.Mutter.DisplayConfig." + method};
}

}  // namespace

std::unique_ptr<MutterServer> MutterServer::start(std::string& why) {
    if (runProgram({"sh", "-c", "command -v mutter && command -v dbus-daemon && command -v gdbus"}).status != 0) {
        why = "mutter, dbus-daemon or gdbus is not installed (scripts/deps installs them)";
        return nullptr;
    }
    std::unique_ptr<MutterServer> server(new MutterServer);
    server->folder_ = scratchFolder("halvane-mutter");
    auto runtime = server->folder_ / "run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    std::filesystem::create_directories(server->folder_ / "home");
    server->busAddress_ = "unix:path=" + (server->folder_ / "bus").string();
    // The process ID in the socket name keeps concurrent test processes apart.
    server->waylandName_ = "halvane-test-" + std::to_string(::getpid());
    server->bus_ = spawnProgram({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + server->busAddress_},
                                {}, server->folder_ / "bus.out", server->folder_ / "bus.err");
    auto home = (server->folder_ / "home").string();
    std::map<std::string, std::string> env = {{"DBUS_SESSION_BUS_ADDRESS", server->busAddress_},
                                              {"XDG_RUNTIME_DIR", runtime.string()},
                                              {"HOME", home},
                                              {"XDG_CONFIG_HOME", home + "/.config"},
                                              {"XDG_CACHE_HOME", home + "/.cache"},
                                              {"XDG_DATA_DIRS", "/usr/local/share:/usr/share"},
                                              {"LANG", "C.UTF-8"}};
    if (const char* path = std::getenv("PATH")) env["PATH"] = path;
    // Waits up to 100 × 20 ms for the bus socket; mutter starts even if it never appears, and the
    // loop below then fails.
    for (int i = 0; i < 100 && !std::filesystem::exists(server->folder_ / "bus"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The two monitors differ in size, so each can be told apart by its mode.
    server->mutter_ = spawnProgram({"mutter", "--wayland", "--headless", "--no-x11", "--wayland-display", server->waylandName_,
                                    "--virtual-monitor", "1920x1080", "--virtual-monitor", "1280x720"},
                                   env, server->folder_ / "mutter.out", server->folder_ / "mutter.err", /*inherit=*/false);
    // The service comes up within about a second and a half.
    for (int i = 0; i < 100; ++i) {
        // Each attempt asks the bus whether DisplayConfig has an owner; there are 100 attempts,
        // 100 ms apart.
        auto owned = gdbus(server->environment(), {"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                                                   "--method", "org.freedesktop.DBus.NameHasOwner",
                                                   "org.gnome.Mutter.DisplayConfig"});
        if (owned.out.find("true") != std::string::npos) return server;
        // If mutter has exited, waiting stops and its stderr becomes the reason.
        if (!server->running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    why = "the headless compositor did not start: " + readWhole(server->folder_ / "mutter.err").substr(0, 600);
    return nullptr;
}

MutterServer::~MutterServer() {
    stopProcess(mutter_);
    stopProcess(bus_);
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
}

std::map<std::string, std::string> MutterServer::environment() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", busAddress_},
            {"WAYLAND_DISPLAY", waylandName_},
            {"XDG_RUNTIME_DIR", (folder_ / "run").string()}};
}

// The raw text of the GetCurrentState reply, or empty if the call fails.
std::string MutterServer::currentState() const { return gdbus(environment(), displayConfig("GetCurrentState")).out; }

Run MutterServer::apply(const std::string& logicalMonitors) const {
    // The serial is the first field of the reply: "(uint32 12, ..." gives "12".
    static const std::regex serial(R"(^\(uint32 (\d+),)");
    std::smatch m;
    auto state = currentState();
    // When the state cannot be read or does not match, the serial "0" is sent.
    std::string number = std::regex_search(state, m, serial) ? m[1].str() : "0";
    auto call = displayConfig("ApplyMonitorsConfig");
    // The arguments are the serial, the fixed method argument 1, the caller's logical monitor list
    // in GVariant text, and an empty property dictionary.
    call.insert(call.end(), {number, "1", logicalMonitors, "@a{sv} {}"});
    return gdbus(environment(), call);
}

std::string MutterServer::logicalMonitor(const std::string& connector) const {
    auto state = currentState();
    // The logical monitors follow the monitors: the last "], [(" starts them.
    static const std::regex logical(R"(\((-?\d+), (-?\d+), ([\d.]+), (?:uint32 )?(\d+), (true|false), \[\('([^']+)')");
    std::string found;
    // When a connector appears more than once, the last match wins; no match returns "".
    for (std::sregex_iterator it(state.begin(), state.end(), logical), end; it != end; ++it)
        if ((*it)[6] == connector)
            found = (*it)[1].str() + "," + (*it)[2].str() + " scale " + (*it)[3].str() + " transform " + (*it)[4].str() +
                    ((*it)[5] == "true" ? " primary" : "");
    return found;
}

Run MutterServer::property(const std::string& name, const std::string& value) const {
    // An empty value reads the property with Properties.Get; any other value is written with
    // Properties.Set, so an empty value can never be set.
    std::vector<std::string> tail = {"--dest", "org.gnome.Mutter.DisplayConfig", "--object-path", "/org/gnome/Mutter/DisplayConfig",
                                     "--method", value.empty() ? "org.freedesktop.DBus.Properties.Get" : "org.freedesktop.DBus.Properties.Set",
                                     "org.gnome.Mutter.DisplayConfig", name};
    if (!value.empty()) tail.push_back(value);
    return gdbus(environment(), tail);
}

// Signal 0 only checks that mutter still exists.
bool MutterServer::running() const { return mutter_ > 0 && ::kill(mutter_, 0) == 0; }

// Only the compositor stops; the bus stays up.
void MutterServer::stopCompositor() { stopProcess(mutter_); }

}  // namespace halvane::test
