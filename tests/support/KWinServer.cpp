/*
 * Starts a private dbus-daemon and then a copy of kwin_wayland with two virtual outputs, each with
 * its own runtime, home and XDG folders in one scratch folder. It polls until the compositor is
 * ready. environment() gives the three variables needed to reach that session, doctor runs
 * kscreen-doctor against it, and output condenses kscreen-doctor's JSON into one comparable line.
 * The destructor stops the compositor, then the bus, and deletes the folder.
 */
#include "support/KWinServer.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/Process.h"

namespace halvane::test {

std::unique_ptr<KWinServer> KWinServer::start(std::string& why) {
    // One shell checks all four tools on PATH; if any is missing, the status is non-zero.
    if (runProgram({"sh", "-c", "command -v kwin_wayland && command -v dbus-daemon && command -v kscreen-doctor && command -v gdbus"})
            .status != 0) {
        why = "kwin_wayland, kscreen-doctor, dbus-daemon or gdbus is not installed (scripts/deps installs them)";
        return nullptr;
    }
    // The constructor is private, so `new` is used here instead of make_unique.
    std::unique_ptr<KWinServer> server(new KWinServer);
    server->folder_ = scratchFolder("halvane-kwin");
    const auto& folder = server->folder_;
    auto runtime = folder / "run";
    std::filesystem::create_directories(runtime);
    // The runtime folder is owner-only (0700), as XDG_RUNTIME_DIR is expected to be.
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    auto home = (folder / "home").string();
    std::filesystem::create_directories(folder / "home" / ".local" / "share" / "applications");
    // A copy of the compositor, without the packaged file's capability.
    auto packaged = runProgram({"sh", "-c", "command -v kwin_wayland"}).out;
    while (!packaged.empty() && packaged.back() == '\n') packaged.pop_back();
    std::filesystem::create_directories(folder / "bin");
    std::error_code ec;
    // Uses the error-code overload, so a failed copy is reported through `why` and does not throw.
    std::filesystem::copy_file(packaged, folder / "bin" / "kwin_wayland", ec);
    if (ec) {
        why = "cannot copy " + packaged + ": " + ec.message();
        return nullptr;
    }
    // KWin's screenshot service serves the programs named in a desktop file
    // that declares the restricted interface.
    {
        std::ofstream desktop(folder / "home" / ".local" / "share" / "applications" / "halvanectl-test.desktop");
        // canonical turns HALVANECTL into an absolute path for Exec; it throws if that file does
        // not exist.
        desktop << "[Desktop Entry]\nType=Application\nName=halvanectl\nExec="
                << std::filesystem::canonical(HALVANECTL).string()
                << "\nNoDisplay=true\nX-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2\n";
    }
    // The bus listens on a socket file in the scratch folder; the file appearing is what the wait
    // below checks for.
    server->busAddress_ = "unix:path=" + (folder / "bus").string();
    // The process ID in the socket name keeps concurrent test processes from colliding.
    server->waylandName_ = "halvane-kwin-" + std::to_string(::getpid());
    server->bus_ = spawnProgram({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + server->busAddress_},
                                {}, folder / "bus.out", folder / "bus.err");
    std::map<std::string, std::string> env = {{"DBUS_SESSION_BUS_ADDRESS", server->busAddress_},
                                              {"XDG_RUNTIME_DIR", runtime.string()},
                                              {"HOME", home},
                                              {"XDG_CONFIG_HOME", home + "/.config"},
                                              {"XDG_CACHE_HOME", home + "/.cache"},
                                              {"XDG_DATA_HOME", home + "/.local/share"},
                                              {"XDG_STATE_HOME", home + "/.local/state"},
                                              {"XDG_DATA_DIRS", "/usr/local/share:/usr/share"},
                                              {"XDG_CONFIG_DIRS", "/etc/xdg"},
                                              {"LANG", "C.UTF-8"}};
    if (const char* path = std::getenv("PATH")) env["PATH"] = path;
    // Waits up to 100 × 20 ms, about 2 s; if the socket never appears, the compositor still starts
    // and the readiness loop below fails.
    for (int i = 0; i < 100 && !std::filesystem::exists(folder / "bus"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    server->kwin_ = spawnProgram({(folder / "bin" / "kwin_wayland").string(), "--virtual", "--width", "1920", "--height", "1080",
                                  "--output-count", "2", "--socket", server->waylandName_, "--no-lockscreen",
                                  "--no-global-shortcuts"},
                                 env, folder / "kwin.out", folder / "kwin.err", /*inherit=*/false);
    // The socket, then the name on the bus, within a few seconds.
    for (int i = 0; i < 150; ++i) {
        // Up to 150 × 100 ms. Ready means the socket file exists, org.kde.KWin has an owner on the
        // bus, and kscreen-doctor reports Virtual-1.
        if (std::filesystem::exists(runtime / server->waylandName_)) {
            auto owned = runProgram({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                     "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", "org.kde.KWin"},
                                    server->environment());
            // gdbus prints the boolean reply as text, so a "true" in it means the name is owned.
            if (owned.out.find("true") != std::string::npos && server->output("Virtual-1") != "") return server;
        }
        // A compositor that has exited ends the wait early, and its stderr becomes the reason.
        if (!server->running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Only the first 600 characters of the compositor's errors are kept.
    why = "the headless compositor did not start: " + readWhole(folder / "kwin.err").substr(0, 600);
    return nullptr;
}

KWinServer::~KWinServer() {
    // The compositor is stopped before the bus it uses.
    stopProcess(kwin_);
    stopProcess(bus_);
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
}

std::map<std::string, std::string> KWinServer::environment() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", busAddress_},
            {"WAYLAND_DISPLAY", waylandName_},
            {"XDG_RUNTIME_DIR", (folder_ / "run").string()}};
}

Run KWinServer::doctor(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"kscreen-doctor"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = environment();
    // Makes kscreen-doctor, a Qt program, use the Wayland platform and so reach the compositor
    // named by WAYLAND_DISPLAY.
    env["QT_QPA_PLATFORM"] = "wayland";
    env["HOME"] = (folder_ / "home").string();
    env["XDG_CONFIG_HOME"] = (folder_ / "home" / ".config").string();
    env["XDG_CACHE_HOME"] = (folder_ / "home" / ".cache").string();
    return runProgram(argv, env);
}

std::string KWinServer::output(const std::string& name) const {
    auto run = doctor({"-j"});
    // Parsing without exceptions: output that is not JSON gives "", the same as an output that is
    // not listed.
    auto json = nlohmann::json::parse(run.out, nullptr, false);
    if (json.is_discarded() || !json.contains("outputs")) return {};
    for (const auto& o : json["outputs"]) {
        if (o.value("name", "") != name) continue;
        // A disabled output gives "off" with no other fields.
        if (!o.value("enabled", false)) return "off";
        char scale[16];
        // %g drops trailing zeros: a scale of 1.5 prints "1.5" and 2.0 prints "2".
        std::snprintf(scale, sizeof scale, "%g", o["scale"].get<double>());
        // For example, position (1920, 0), size 1920 by 1080 and scale 1 give "1920,0 1920x1080
        // scale 1 rotation R priority P"; a missing priority counts as 0.
        return std::to_string(o["pos"]["x"].get<int>()) + "," + std::to_string(o["pos"]["y"].get<int>()) + " " +
               std::to_string(o["size"]["width"].get<int>()) + "x" + std::to_string(o["size"]["height"].get<int>()) +
               " scale " + scale + " rotation " + std::to_string(o["rotation"].get<int>()) + " priority " +
               std::to_string(o.value("priority", 0));
    }
    return {};
}

// Signal 0 only checks that the process exists; false when no compositor was spawned.
bool KWinServer::running() const { return kwin_ > 0 && ::kill(kwin_, 0) == 0; }

void KWinServer::stopCompositor() { stopProcess(kwin_); }

void KWinServer::freezeCompositor(bool frozen) {
    // Does nothing when no compositor was spawned.
    if (kwin_ > 0) ::kill(kwin_, frozen ? SIGSTOP : SIGCONT);
}

}  // namespace halvane::test
