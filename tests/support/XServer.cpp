#include "support/XServer.h"

#include <functional>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace halvane::test {
namespace {

using namespace std::chrono_literals;

bool answers(const std::string& display) {
    Display* connection = XOpenDisplay(display.c_str());
    if (connection == nullptr) return false;
    XCloseDisplay(connection);
    return true;
}

bool displayInUse(int number) {
    std::error_code ec;
    return std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock", ec) ||
           std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number), ec);
}

// Starts a server on the first free display number from a per-process
// starting point, and waits (up to 20 s) until it answers.
template <typename Command>
std::unique_ptr<XServer> startServer(const char* what, Command command, const std::map<std::string, std::string>& env,
                                     std::string& why,
                                     std::unique_ptr<XServer> (*make)(pid_t, std::string, std::filesystem::path)) {
    auto folder = scratchFolder("halvane-x");
    int first = 40 + static_cast<int>(::getpid() % 150);
    for (int attempt = 0; attempt < 40; ++attempt) {
        int number = first + attempt;
        if (displayInUse(number)) continue;
        std::string display = ":" + std::to_string(number);
        pid_t pid = spawnProgram(command(display, folder), env, folder / "server.out", folder / "server.err");
        if (pid < 0) {
            why = std::string(what) + " cannot be started";
            return nullptr;
        }
        for (auto waited = 0ms; waited < 20s; waited += 50ms) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            if (answers(display)) return make(pid, display, folder);
            std::this_thread::sleep_for(50ms);
        }
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            why = std::string(what) + " did not answer on " + display;
            return nullptr;
        }
        // It stopped: another server may have taken the number meanwhile.
        why = std::string(what) + " stopped at start: " + readWhole(folder / "server.err");
    }
    return nullptr;
}

std::string modeName(const std::string& modeline) {
    std::istringstream in(modeline);
    double clock = 0;
    int h = 0, hss = 0, hse = 0, ht = 0, v = 0, vss = 0, vse = 0, vt = 0;
    in >> clock >> h >> hss >> hse >> ht >> v >> vss >> vse >> vt;
    char name[64];
    std::snprintf(name, sizeof name, "%dx%d_%.2f", h, v, ht > 0 && vt > 0 ? clock * 1e6 / (ht * vt) : 0.0);
    return name;
}

}  // namespace

std::unique_ptr<XServer> XServer::startDummy(std::string& why) {
    std::error_code ec;
    std::string xorg = std::filesystem::exists("/usr/lib/xorg/Xorg", ec) ? "/usr/lib/xorg/Xorg" : "Xorg";
    if (!std::filesystem::exists("/usr/lib/xorg/modules/drivers/dummy_drv.so", ec)) {
        why = "the Xorg dummy video driver is not installed (xserver-xorg-video-dummy)";
        return nullptr;
    }
    std::string config = std::string(HALVANE_SOURCE_DIR) + "/tests/host/xorg-dummy.conf";
    auto command = [&](const std::string& display, const std::filesystem::path& folder) {
        return std::vector<std::string>{xorg,         display,      "-config",    config,
                                        "-noreset",   "-nolisten",  "tcp",        "-logfile",
                                        (folder / "Xorg.log").string(), "-novtswitch", "-sharevts"};
    };
    return startServer("Xorg", command, {}, why, [](pid_t pid, std::string display, std::filesystem::path folder) {
        return std::unique_ptr<XServer>(new XServer(pid, std::move(display), std::move(folder)));
    });
}

std::unique_ptr<XServer> XServer::startXephyr(const XServer& host, int width, int height, std::string& why,
                                              int depth) {
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
    auto command = [&](const std::string& display, const std::filesystem::path&) {
        return std::vector<std::string>{"Xephyr", display, "-screen", screen, "-nolisten", "tcp", "-noreset"};
    };
    return startServer("Xephyr", command, {{"DISPLAY", host.display()}}, why,
                       [](pid_t pid, std::string display, std::filesystem::path folder) {
                           return std::unique_ptr<XServer>(new XServer(pid, std::move(display), std::move(folder)));
                       });
}

XServer::~XServer() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
}

bool XServer::running() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }

void XServer::stop() { stopProcess(pid_); }

Run XServer::run(const std::vector<std::string>& argv) const { return runProgram(argv, {{"DISPLAY", display_}}); }

Run XServer::xrandr(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv = {"xrandr"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run(argv);
}

bool XServer::arrangeDummyOutputs(int count, const std::vector<std::string>& modes) {
    if (modes.empty()) return false;
    for (const auto& modeline : modes) {
        std::vector<std::string> arguments = {"--newmode", modeName(modeline)};
        std::istringstream in(modeline);
        for (std::string word; in >> word;) arguments.push_back(word);
        xrandr(arguments);  // fails harmlessly when the mode exists already
    }
    for (int i = 0; i < count; ++i)
        for (const auto& modeline : modes) xrandr({"--addmode", "DUMMY" + std::to_string(i), modeName(modeline)});
    std::istringstream first(modes.front());
    double clock = 0;
    int width = 0, height = 0, skip = 0;
    first >> clock >> width >> skip >> skip >> skip >> height;
    std::vector<std::string> arguments = {"--fb", std::to_string(width * count) + "x" + std::to_string(height)};
    for (int i = 0; i < 16; ++i) {
        arguments.insert(arguments.end(), {"--output", "DUMMY" + std::to_string(i)});
        if (i >= count) {
            arguments.push_back("--off");
            continue;
        }
        arguments.insert(arguments.end(), {"--mode", modeName(modes.front()), "--pos",
                                           std::to_string(width * i) + "x0", "--rotate", "normal"});
        if (i == 0) arguments.push_back("--primary");
    }
    return xrandr(arguments).status == 0;
}

namespace {

// Runs `change` on the named output of the server; false when there is none.
bool onOutput(const std::string& display, const std::string& output,
              const std::function<void(Display*, RROutput)>& change) {
    Display* connection = XOpenDisplay(display.c_str());
    if (connection == nullptr) return false;
    bool found = false;
    if (XRRScreenResources* resources = XRRGetScreenResources(connection, DefaultRootWindow(connection))) {
        for (int i = 0; i < resources->noutput && !found; ++i) {
            XRROutputInfo* info = XRRGetOutputInfo(connection, resources, resources->outputs[i]);
            if (info == nullptr) continue;
            if (output == info->name) {
                found = true;
                change(connection, resources->outputs[i]);
            }
            XRRFreeOutputInfo(info);
        }
        XRRFreeScreenResources(resources);
    }
    XSync(connection, False);
    XCloseDisplay(connection);
    return found;
}

}  // namespace

bool XServer::setEDID(const std::string& output, const std::vector<std::uint8_t>& edid) const {
    return onOutput(display_, output, [&](Display* connection, RROutput id) {
        Atom atom = XInternAtom(connection, "EDID", False);
        if (edid.empty()) {
            // Deleting a property the output does not have is an error that
            // would end the test process.
            int count = 0;
            Atom* properties = XRRListOutputProperties(connection, id, &count);
            for (int p = 0; p < count; ++p)
                if (properties[p] == atom) XRRDeleteOutputProperty(connection, id, atom);
            if (properties != nullptr) XFree(properties);
        } else {
            XRRChangeOutputProperty(connection, id, atom, XA_INTEGER, 8, PropModeReplace, edid.data(),
                                    static_cast<int>(edid.size()));
        }
    });
}

bool XServer::setIntegers(const std::string& output, const std::string& property, const std::vector<long>& values) const {
    return onOutput(display_, output, [&](Display* connection, RROutput id) {
        XRRChangeOutputProperty(connection, id, XInternAtom(connection, property.c_str(), False), XA_INTEGER, 32,
                                PropModeReplace, reinterpret_cast<const unsigned char*>(values.data()),
                                static_cast<int>(values.size()));
    });
}

}  // namespace halvane::test
