// halvanectl: drives every display of the machine from a terminal. This is where
// the program chooses the machine behind the platform seam: the real Linux
// desktop it runs on when there is one, else the simulated rig; HALVANE_MACHINE
// (rig, x11, gnome or kde) chooses explicitly.
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "cli/Entry.h"
#include "os/Machine.h"
#include "sim/RigMachine.h"

namespace {

using namespace halvane;

// The real machine lives in a library of its own, opened only when asked for,
// so runs on the rig never load X11, D-Bus or the sound server's client: beside
// the program in the build tree, in lib/halvanectl of the prefix once
// installed. Null, with the reason, when it is not there or does not load.
void* hostLibrary(std::string& reason) {
    static void* library = nullptr;
    static std::string failure;
    static bool tried = false;
    if (!tried) {
        tried = true;
        std::error_code ec;
        auto folder = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
        for (const auto& file : {folder / "libhalvanehost.so", folder.parent_path() / "lib" / "halvanectl" / "libhalvanehost.so"}) {
            if (!std::filesystem::exists(file, ec)) continue;
            // Bound lazily: its libraries and theirs export thousands of
            // functions, of which a command calls a few.
            library = ::dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
            if (library == nullptr) failure = ::dlerror();
            break;
        }
    }
    reason = failure;
    return library;
}

// `desktop` names the display server's part ("x11", "gnome" or "kde"). Why it could
// not be opened goes to `problem`.
os::Machine* openHostMachine(const std::string& desktop, std::string& problem) {
    std::string reason;
    void* library = hostLibrary(reason);
    using Open = os::Machine*(const char*, char*, std::size_t);
    auto* open = library != nullptr ? reinterpret_cast<Open*>(::dlsym(library, "halvane_host_machine_open")) : nullptr;
    if (open == nullptr) {
        problem = "the Linux machine is not installed" + (reason.empty() ? "" : ": " + reason);
        return nullptr;
    }
    char error[512] = "";
    auto* machine = open(desktop.c_str(), error, sizeof error);
    if (machine == nullptr) problem = error;
    return machine;
}

bool isSet(const char* variable) { return variable != nullptr && *variable != '\0'; }

// The socket of the Wayland compositor named by WAYLAND_DISPLAY, where the
// Wayland client library looks for it: the name itself when it is a path,
// else the name in XDG_RUNTIME_DIR; empty when it cannot be placed.
std::string waylandSocket() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!isSet(wayland)) return "";
    if (*wayland == '/') return wayland;
    return isSet(runtime) ? std::string(runtime) + "/" + wayland : "";
}

// Asks the Linux machine's library (which then drives the desktop) one of its
// questions about the Wayland session; false without WAYLAND_DISPLAY.
bool waylandSessionAnswers(const char* question) {
    if (!isSet(std::getenv("WAYLAND_DISPLAY"))) return false;
    std::string reason;
    void* library = hostLibrary(reason);
    using Ask = bool();
    auto* ask = library != nullptr ? reinterpret_cast<Ask*>(::dlsym(library, question)) : nullptr;
    return ask != nullptr && ask();
}

// Whether the session is GNOME on Wayland: the compositor's display
// configuration service is on the session bus.
bool gnomeSessionAnswers() { return waylandSessionAnswers("halvane_host_gnome_session"); }

// Whether a socket connects within half a second.
bool connects(int family, const sockaddr* address, socklen_t length) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    bool ok = ::connect(fd, address, length) == 0;
    if (!ok && errno == EINPROGRESS) {
        pollfd waiting{fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        ok = ::poll(&waiting, 1, 500) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
    ::close(fd);
    return ok;
}

// Whether an X server answers at `display` (":0", "unix:1", "localhost:10.0"),
// found by connecting to its socket: no X library is loaded to find out.
bool xServerAnswers(std::string_view display) {
    auto colon = display.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string host(display.substr(0, colon));
    auto rest = display.substr(colon + 1);
    auto digits = std::find_if(rest.begin(), rest.end(), [](char c) { return !std::isdigit(static_cast<unsigned char>(c)); });
    std::string number(rest.begin(), digits);
    if (number.empty() || number.size() > 5) return false;
    if (host.empty() || host == "unix") {
        std::string path = "/tmp/.X11-unix/X" + number;
        for (bool abstract : {true, false}) {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::size_t offset = abstract ? 1 : 0;  // Linux's abstract namespace: a leading NUL
            if (path.size() + offset >= sizeof address.sun_path) return false;
            std::memcpy(address.sun_path + offset, path.data(), path.size());
            auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
            if (connects(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), length)) return true;
        }
        if (host == "unix") return false;
        host = "localhost";
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    auto port = std::to_string(6000 + std::stoi(number));
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
    bool ok = false;
    for (auto* a = found; a != nullptr && !ok; a = a->ai_next) ok = connects(a->ai_family, a->ai_addr, a->ai_addrlen);
    ::freeaddrinfo(found);
    return ok;
}

// Whether something listens on the Unix socket at `path`.
bool unixSocketAnswers(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return connects(AF_UNIX, reinterpret_cast<const sockaddr*>(&address),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size()));
}

// Whether the session is KDE Plasma on Wayland: the compositor announces
// KWin's kde_output_device_v2 and kde_output_management_v2 globals (one round
// trip on the Wayland socket). A socket that cannot be placed or where nothing
// listens is not asked: the client library would only complain.
bool kdeSessionAnswers() {
    return unixSocketAnswers(waylandSocket()) && waylandSessionAnswers("halvane_host_kde_session");
}

// What the default choice tried in a session whose display server does not
// answer (DISPLAY or WAYLAND_DISPLAY set, no desktop found behind them), in
// the order it tried them.
std::string deadSession(const char* display, const char* wayland) {
    std::string tried;
    if (isSet(wayland)) {
        auto socket = waylandSocket();
        if (socket.empty())
            tried = "WAYLAND_DISPLAY names \"" + std::string(wayland) + "\" but XDG_RUNTIME_DIR, where its socket is, is not set";
        else if (unixSocketAnswers(socket))
            tried = "the Wayland compositor at \"" + socket +
                    "\" named by WAYLAND_DISPLAY offers neither GNOME's display configuration service on the session "
                    "bus nor KWin's output protocols";
        else
            tried = "nothing answers at the Wayland socket \"" + socket + "\" named by WAYLAND_DISPLAY";
    }
    if (!tried.empty()) tried += "; ";
    tried += isSet(display) ? "nothing answers at the X display \"" + std::string(display) + "\" named by DISPLAY"
                            : std::string("DISPLAY is not set");
    return "no desktop session answers: " + tried +
           ". Start the desktop, or set HALVANE_MACHINE=x11, gnome or kde to name it, or rig for the simulated desk";
}

// Descriptors 0-2 that the caller closed are opened on /dev/null before
// anything else, so that no file this program opens (a lock, the suite) takes
// their place and receives its output. They are opened for reading only: what
// is written there still fails as it would have, and is reported.
void occupyClosedStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int opened = ::open("/dev/null", O_RDONLY | O_NOCTTY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

// A reader that leaves a pipeline ends this program quietly, as every tool of
// a pipeline ends, even when the caller had SIGPIPE ignored or blocked.
void endQuietlyOnBrokenPipe() {
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::sigprocmask(SIG_UNBLOCK, &pipe, nullptr);
}

std::string lowercased(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

}  // namespace

int main(int argc, char** argv) {
    occupyClosedStandardDescriptors();
    endQuietlyOnBrokenPipe();
    std::vector<std::string> words(argv + 1, argv + argc);
    // The machine stays until the process ends, like the core's shared engines:
    // taking it apart on the way out would only free memory that the system
    // takes back anyway.
    static sim::RigMachine* rig = nullptr;
    os::Machine* machine = nullptr;
    const char* choice = std::getenv("HALVANE_MACHINE");
    auto name = lowercased(choice != nullptr ? choice : "");
    if (name.empty()) {
        // The session's own desktop when one answers (GNOME, then KDE Plasma,
        // on Wayland first: their Xwayland server has a DISPLAY too, but
        // changes nothing); another Wayland desktop falls through to its
        // DISPLAY. A session whose display server does not answer is an
        // error that names what was tried: the simulated desk is chosen only
        // outside any session, and said once on standard error.
        const char* display = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        if (gnomeSessionAnswers()) {
            name = "gnome";
        } else if (kdeSessionAnswers()) {
            name = "kde";
        } else if (isSet(display) && xServerAnswers(display)) {
            name = "x11";
        } else if (!isSet(display) && !isSet(wayland)) {
            name = "rig";
            cli::noteFallbackToRig();
        } else {
            cli::reportStartFailure(words, deadSession(display, wayland));
            return 1;
        }
    }
    if (name == "x11" || name == "gnome" || name == "kde") {
        std::string problem;
        machine = openHostMachine(name, problem);
        if (machine == nullptr) {
            cli::reportStartFailure(words, problem);
            return 1;
        }
    } else if (name == "rig") {
        try {
            machine = rig = new sim::RigMachine(sim::RigFile::openDefault());
        } catch (const sim::RigError& e) {
            cli::reportStartFailure(words, e.what());
            return 1;
        }
    } else {
        cli::reportStartFailure(words, "HALVANE_MACHINE names no machine this program drives: \"" + std::string(choice) +
                                           "\" (use rig, x11, gnome or kde)");
        return 1;
    }
    os::install(machine);
    int status = 1;
    try {
        status = cli::run(words);
    } catch (const sim::Json::exception& e) {
        // A rig value of the wrong kind that the checks on loading let through.
        if (rig == nullptr) throw;
        cli::reportStartFailure(words, "the rig file " + rig->rig().path().string() +
                                           " holds a value the simulator cannot use: " + e.what());
    }
    os::install(nullptr);
    return status;
}
