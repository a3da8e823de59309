// The connection to the X server: opened the first time a command needs it,
// watched while a command waits.
#include "host/x11/X11Connection.h"

#include <xcb/randr.h>
#include <poll.h>

#include <chrono>
#include <thread>

#include "host/x11/X11State.h"
#include "os/Messages.h"

namespace halvane::host {
namespace x11 {
namespace {

std::string gDisplayName;

}  // namespace

const std::string& displayName() { return gDisplayName; }

[[noreturn]] void connectionLost() {
    os::endRun(os::MachineFailure::lost,
               os::localized("与 DISPLAY 指定的 X 显示“" + gDisplayName + "”的连接断开了",
                             "lost the connection to the X display \"" + gDisplayName + "\" named by DISPLAY"));
}

void lostIfBroken(xcb_connection_t* connection) {
    if (xcb_connection_has_error(connection) != 0) connectionLost();
}

// Whether the server carried out a request that has no answer (sent with the
// `_checked` form); waits for it.
bool accepted(xcb_connection_t* connection, xcb_void_cookie_t cookie) {
    xcb_generic_error_t* error = xcb_request_check(connection, cookie);
    if (error != nullptr) {
        std::free(error);
        return false;
    }
    lostIfBroken(connection);
    return true;
}

// Waits until the server has carried out every request sent so far.
void sync(xcb_connection_t* connection) {
    answer(connection, xcb_get_input_focus_reply, xcb_get_input_focus(connection));
}

std::optional<Server> openServer(std::string& error) {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') {
        error = os::localized("未设置 DISPLAY：请指定要使用的 X 显示（例如 DISPLAY=:0）",
                              "DISPLAY is not set: name the X display to use (for example DISPLAY=:0)");
        return std::nullopt;
    }
    Server server;
    int screenNumber = 0;
    server.connection = xcb_connect(name, &screenNumber);
    if (xcb_connection_has_error(server.connection) == 0) {
        auto screens = xcb_setup_roots_iterator(xcb_get_setup(server.connection));
        for (int i = 0; screens.rem > 0 && i < screenNumber; ++i) xcb_screen_next(&screens);
        if (screens.rem > 0) server.screen = screens.data;
    }
    if (server.screen == nullptr) {
        xcb_disconnect(server.connection);
        error = os::localized(std::string("无法打开 DISPLAY 指定的 X 显示“") + name + "”",
                              std::string("cannot open the X display \"") + name + "\" named by DISPLAY");
        return std::nullopt;
    }
    gDisplayName = name;
    Reply<xcb_randr_query_version_reply_t> version;
    if (const auto* randr = xcb_get_extension_data(server.connection, &xcb_randr_id); randr != nullptr && randr->present)
        version = answer(server.connection, xcb_randr_query_version_reply,
                         xcb_randr_query_version(server.connection, XCB_RANDR_MAJOR_VERSION, XCB_RANDR_MINOR_VERSION));
    lostIfBroken(server.connection);
    if (version == nullptr || version->major_version < 1 || (version->major_version == 1 && version->minor_version < 3)) {
        xcb_disconnect(server.connection);
        error = os::localized(std::string("DISPLAY 指定的 X 显示“") + name + "”没有 RandR 1.3 或更新版本",
                              std::string("the X display \"") + name + "\" named by DISPLAY has no RandR 1.3 or later");
        return std::nullopt;
    }
    server.randrMajor = version->major_version;
    server.randrMinor = version->minor_version;
    return server;
}

}  // namespace x11

using namespace x11;

bool X11Displays::State::tryConnect(std::string& error) {
    if (conn != nullptr) return true;
    auto server = openServer(error);
    if (!server) return false;
    conn = server->connection;
    screen = server->screen;
    root = screen->root;
    randrMajor = server->randrMajor;
    randrMinor = server->randrMinor;
    return true;
}

// The connection, made the first time a command needs the server; a
// server that cannot be reached ends the process with one line.
xcb_connection_t* X11Displays::State::connection() {
    std::string error;
    if (tryConnect(error)) return conn;
    os::endRun(os::MachineFailure::unavailable, error);
}

std::unique_ptr<X11Displays> X11Displays::connect(os::Clock& clock, std::string& error) {
    auto displays = X11Displays::whenNeeded(clock);
    if (!displays->tryConnect(error)) return nullptr;
    return displays;
}

std::unique_ptr<X11Displays> X11Displays::whenNeeded(os::Clock& clock) {
    auto state = std::make_unique<State>();
    state->clock = &clock;
    return std::unique_ptr<X11Displays>(new X11Displays(std::move(state)));
}

bool X11Displays::tryConnect(std::string& error) {
    std::lock_guard lock(state_->mutex);
    return state_->tryConnect(error);
}

void X11Displays::waitWatchingServer(std::chrono::nanoseconds duration) {
    using namespace std::chrono;
    int fd = -1;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->conn != nullptr) {
            if (xcb_flush(state_->conn) <= 0) connectionLost();
            fd = xcb_get_file_descriptor(state_->conn);
        }
    }
    if (fd < 0) {
        std::this_thread::sleep_for(duration);  // nothing to watch yet
        return;
    }
    auto deadline = steady_clock::now() + duration;
    for (;;) {
        auto left = duration_cast<nanoseconds>(deadline - steady_clock::now());
        if (left.count() <= 0) return;
        timespec timeout{static_cast<time_t>(left.count() / 1'000'000'000), static_cast<long>(left.count() % 1'000'000'000)};
        pollfd watched{fd, POLLIN, 0};
        if (::ppoll(&watched, 1, &timeout, nullptr) <= 0) continue;
        // Something to read: events (none is asked for; errors of requests no
        // one waited on come this way), or the end of the connection, which
        // reading meets.
        {
            std::lock_guard lock(state_->mutex);
            while (auto* event = xcb_poll_for_event(state_->conn)) std::free(event);
            if ((watched.revents & (POLLHUP | POLLERR)) != 0) sync(state_->conn);
            lostIfBroken(state_->conn);
        }
        // Wait out the rest without spinning.
        std::this_thread::sleep_for(std::min<nanoseconds>(left, milliseconds(20)));
    }
}

}  // namespace halvane::host
