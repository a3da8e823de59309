#pragma once
// The connection to the X server named by DISPLAY: opening it, the answers to
// requests (a refusal is an answer; a broken connection ends the process with
// one line), and the server grab a configuration runs under.
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace halvane::host::x11 {

// The DISPLAY of the server this process connected to.
const std::string& displayName();

// A connection that breaks ends the process with one line, at the first wait
// on the server that finds it broken. Every stored file is written whole or
// not at all, so nothing half-written is left behind.
[[noreturn]] void connectionLost();
// Ends the process with the lost-connection line when the connection broke.
void lostIfBroken(xcb_connection_t* connection);

// An answer of the server through XCB, freed with it.
struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};

template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

// The answer to a request; null when the server refused it (the error is the
// answer then). Protocol errors are answers here, not reasons to end the
// program; a connection that broke while waiting ends it.
template <class ReplyFunction, class Cookie>
auto answer(xcb_connection_t* connection, ReplyFunction reply, Cookie cookie) {
    xcb_generic_error_t* error = nullptr;
    auto* got = reply(connection, cookie, &error);
    std::free(error);
    if (got == nullptr) lostIfBroken(connection);
    return Reply<std::remove_pointer_t<decltype(got)>>(got);
}

// Whether a reply holds every item its counts announce, measured against the
// length the server gave it: a list is never read past the end of the answer
// (Xlib checked the same on each list it read).
template <class R>
bool whole(const R* reply, int (*sizeOf)(const void*)) {
    return reply != nullptr && static_cast<std::uint64_t>(std::max(sizeOf(reply), 0)) <= 32 + 4 * std::uint64_t{reply->length};
}

// Whether the server carried out a request that has no answer (sent with the
// `_checked` form); waits for it.
bool accepted(xcb_connection_t* connection, xcb_void_cookie_t cookie);

// Waits until the server has carried out every request sent so far.
void sync(xcb_connection_t* connection);

// A request whose answer may go unread: it is dropped then, not kept for the
// life of the connection.
template <class Cookie>
class Pending {
public:
    Pending(xcb_connection_t* connection, Cookie cookie) : connection_(connection), cookie_(cookie) {}
    ~Pending() {
        if (!taken_) xcb_discard_reply(connection_, cookie_.sequence);
    }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    template <class ReplyFunction>
    auto take(ReplyFunction reply) {
        taken_ = true;
        return answer(connection_, reply, cookie_);
    }

private:
    xcb_connection_t* connection_;
    Cookie cookie_;
    bool taken_ = false;
};

// A connection to the X server with RandR 1.3 or later.
struct Server {
    xcb_connection_t* connection = nullptr;
    const xcb_screen_t* screen = nullptr;
    std::uint32_t randrMajor = 0, randrMinor = 0;
};

// Opens the X server named by DISPLAY; none, with the reason in `error` (in
// the run's language), when there is none, it does not answer, or it lacks
// RandR 1.3.
std::optional<Server> openServer(std::string& error);

// Holds the X server for this client alone: no other client's request (another
// halvanectl, a desktop's display settings) runs between reading the layout
// and the last request that changes it.
class ServerGrab {
public:
    explicit ServerGrab(xcb_connection_t* connection) : connection_(connection) { xcb_grab_server(connection_); }
    ~ServerGrab() {
        xcb_ungrab_server(connection_);
        sync(connection_);
    }
    ServerGrab(const ServerGrab&) = delete;
    ServerGrab& operator=(const ServerGrab&) = delete;

private:
    xcb_connection_t* connection_;
};

}  // namespace halvane::host::x11
