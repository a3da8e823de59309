/*
 * Connects a Wayland client to the compositor that `env` names, binds the globals it needs from
 * the registry, and finds the target output by its name or by its current mode. It then opens a
 * fullscreen xdg toplevel on that output and waits for a configure that gives it a size. It fills
 * an XRGB8888 shared-memory buffer with the background and the mark rectangle, then attaches and
 * commits it. State owns every proxy and is held by the painter that is returned, so the window
 * stays up until the painter is destroyed.
 */
#include "support/KWinPainter.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "xdg-shell-client-protocol.h"

namespace halvane::test {

// Public only so that the file-local listeners can reach it through their data pointer.
struct KWinPainter::State {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    xdg_wm_base* shell = nullptr;
    // Each output with its name (version 4) and its current mode as "WxH".
    struct Output {
        wl_output* output = nullptr;
        std::string name, mode;
    };
    std::vector<Output> outputs;
    wl_surface* surface = nullptr;
    xdg_surface* shellSurface = nullptr;
    xdg_toplevel* toplevel = nullptr;
    wl_buffer* buffer = nullptr;
    // The size from the latest toplevel configure in which both values were positive; zero until
    // then.
    std::int32_t width = 0, height = 0;
    // Set by the xdg_surface configure event and cleared before each roundtrip in paint, so the
    // wait needs a fresh configure; `serial` is the serial to acknowledge.
    bool configured = false;
    std::uint32_t serial = 0;

    // Objects are destroyed before the ones they were created from: buffer, toplevel, xdg surface,
    // then surface.
    ~State() {
        if (buffer != nullptr) wl_buffer_destroy(buffer);
        if (toplevel != nullptr) xdg_toplevel_destroy(toplevel);
        if (shellSurface != nullptr) xdg_surface_destroy(shellSurface);
        if (surface != nullptr) wl_surface_destroy(surface);
        // Disconnecting frees no proxy: each bound global goes first.
        for (auto& o : outputs) wl_output_release(o.output);
        if (shell != nullptr) xdg_wm_base_destroy(shell);
        if (shm != nullptr) wl_shm_destroy(shm);
        if (compositor != nullptr) wl_compositor_destroy(compositor);
        if (registry != nullptr) wl_registry_destroy(registry);
        if (display != nullptr) wl_display_disconnect(display);
    }
};

namespace {

// Binds wl_compositor at version 4, wl_shm and xdg_wm_base at version 1, and each wl_output of
// version 3 or higher; every other global is ignored.
void global(void* data, wl_registry* registry, std::uint32_t id, const char* interface, std::uint32_t version) {
    auto* s = static_cast<KWinPainter::State*>(data);
    if (std::strcmp(interface, "wl_compositor") == 0)
        s->compositor = static_cast<wl_compositor*>(wl_registry_bind(registry, id, &wl_compositor_interface, 4));
    else if (std::strcmp(interface, "wl_shm") == 0)
        s->shm = static_cast<wl_shm*>(wl_registry_bind(registry, id, &wl_shm_interface, 1));
    else if (std::strcmp(interface, "xdg_wm_base") == 0) {
        s->shell = static_cast<xdg_wm_base*>(wl_registry_bind(registry, id, &xdg_wm_base_interface, 1));
        // Answers each ping with a pong, as xdg-shell requires of a client the compositor is to
        // treat as responsive.
        static const xdg_wm_base_listener pong{[](void*, xdg_wm_base* base, std::uint32_t serial) { xdg_wm_base_pong(base, serial); }};
        xdg_wm_base_add_listener(s->shell, &pong, s);
    } else if (std::strcmp(interface, "wl_output") == 0 && version >= 3) {
        // Version 3 (GNOME's compositor 43) names no output: its mode tells them apart.
        auto* output = static_cast<wl_output*>(wl_registry_bind(registry, id, &wl_output_interface, std::min(version, 4u)));
        // Name and mode stay empty until the output's own events arrive on a later roundtrip.
        s->outputs.push_back({output, "", ""});
        // The slots are geometry, mode, done, scale, name and description, and only mode and name
        // are recorded; the listener is static so it outlives this call, as libwayland keeps the
        // pointer.
        static const wl_output_listener names{
            [](void*, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, const char*, const char*,
               std::int32_t) {},
            [](void* d, wl_output* o, std::uint32_t flags, std::int32_t width, std::int32_t height, std::int32_t) {
                // Only the current mode is recorded: a current mode of 1920 by 1080 stores
                // "1920x1080".
                if ((flags & WL_OUTPUT_MODE_CURRENT) == 0) return;
                for (auto& out : static_cast<KWinPainter::State*>(d)->outputs)
                    if (out.output == o) out.mode = std::to_string(width) + "x" + std::to_string(height);
            },
            [](void*, wl_output*) {},
            [](void*, wl_output*, std::int32_t) {},
            [](void* d, wl_output* o, const char* name) {
                for (auto& out : static_cast<KWinPainter::State*>(d)->outputs)
                    if (out.output == o) out.name = name;
            },
            [](void*, wl_output*, const char*) {}};
        wl_output_add_listener(output, &names, s);
    }
}

}  // namespace

std::unique_ptr<KWinPainter> KWinPainter::paint(const std::map<std::string, std::string>& env, const std::string& output,
                                                std::uint32_t background, const Mark& mark, std::string& why) {
    auto state = std::make_unique<State>();
    // `at` throws if either XDG_RUNTIME_DIR or WAYLAND_DISPLAY is missing from env.
    auto runtime = env.at("XDG_RUNTIME_DIR") + "/" + env.at("WAYLAND_DISPLAY");
    state->display = wl_display_connect(runtime.c_str());
    if (state->display == nullptr) {
        why = "cannot connect to " + runtime;
        return nullptr;
    }
    static const wl_registry_listener listener{global, [](void*, wl_registry*, std::uint32_t) {}};
    state->registry = wl_display_get_registry(state->display);
    wl_registry_add_listener(state->registry, &listener, state.get());
    // The first roundtrip delivers the globals and sends the binds.
    wl_display_roundtrip(state->display);
    // The second delivers the events of the newly bound outputs; without it no output has a name
    // or mode, and no target is found.
    wl_display_roundtrip(state->display);
    wl_output* target = nullptr;
    for (auto& o : state->outputs)
        if (o.name == output || o.mode == output) target = o.output;
    if (state->compositor == nullptr || state->shm == nullptr || state->shell == nullptr || target == nullptr) {
        why = "the compositor lacks wl_compositor, wl_shm, xdg_wm_base or the output " + output;
        return nullptr;
    }
    state->surface = wl_compositor_create_surface(state->compositor);
    state->shellSurface = xdg_wm_base_get_xdg_surface(state->shell, state->surface);
    static const xdg_surface_listener surfaceListener{[](void* d, xdg_surface*, std::uint32_t serial) {
        auto* s = static_cast<State*>(d);
        s->configured = true;
        s->serial = serial;
    }};
    xdg_surface_add_listener(state->shellSurface, &surfaceListener, state.get());
    state->toplevel = xdg_surface_get_toplevel(state->shellSurface);
    static const xdg_toplevel_listener toplevelListener{
        [](void* d, xdg_toplevel*, std::int32_t w, std::int32_t h, wl_array*) {
            auto* s = static_cast<State*>(d);
            if (w > 0 && h > 0) {
                s->width = w;
                s->height = h;
            }
        },
        [](void*, xdg_toplevel*) {}, [](void*, xdg_toplevel*, std::int32_t, std::int32_t) {},
        [](void*, xdg_toplevel*, wl_array*) {}};
    xdg_toplevel_add_listener(state->toplevel, &toplevelListener, state.get());
    xdg_toplevel_set_title(state->toplevel, "halvane painter");
    xdg_toplevel_set_fullscreen(state->toplevel, target);
    // A commit with no buffer asks the compositor for the first configure.
    wl_surface_commit(state->surface);
    // Up to 50 roundtrips, until a configure has arrived and a positive width has been set.
    for (int i = 0; i < 50 && !(state->configured && state->width > 0); ++i) {
        state->configured = false;
        if (wl_display_roundtrip(state->display) < 0) break;
    }
    if (state->width <= 0 || state->height <= 0) {
        why = "the compositor gave the window no size";
        return nullptr;
    }
    // The configure is acknowledged before any buffer is attached.
    xdg_surface_ack_configure(state->shellSurface, state->serial);
    // 4 bytes per pixel, so 1920 by 1080 gives a stride of 7680 and a size of 8,294,400 bytes.
    auto stride = state->width * 4;
    auto size = static_cast<std::size_t>(stride) * static_cast<std::size_t>(state->height);
    // An anonymous file whose descriptor is shared with the compositor through the pool;
    // MFD_CLOEXEC keeps it out of exec'd children.
    int fd = ::memfd_create("halvane-painter", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        why = "no shared memory";
        return nullptr;
    }
    auto* pixels = static_cast<std::uint32_t*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    for (std::int32_t y = 0; y < state->height; ++y)
        for (std::int32_t x = 0; x < state->width; ++x) {
            // The mark is half-open: columns mark.x up to, but not including, mark.x + mark.width,
            // so a zero width paints no mark.
            bool inside = x >= mark.x && x < mark.x + mark.width && y >= mark.y && y < mark.y + mark.height;
            // The top byte is set, but XRGB8888 ignores it.
            pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(state->width) + static_cast<std::size_t>(x)] =
                0xFF000000u | (inside ? mark.rgb : background);
        }
    ::munmap(pixels, size);
    auto* pool = wl_shm_create_pool(state->shm, fd, static_cast<std::int32_t>(size));
    state->buffer = wl_shm_pool_create_buffer(pool, 0, state->width, state->height, stride, WL_SHM_FORMAT_XRGB8888);
    // Destroying the pool and closing the descriptor is possible here because the buffer keeps the
    // shared memory alive.
    wl_shm_pool_destroy(pool);
    ::close(fd);
    wl_surface_attach(state->surface, state->buffer, 0, 0);
    wl_surface_damage(state->surface, 0, 0, state->width, state->height);
    wl_surface_commit(state->surface);
    wl_display_roundtrip(state->display);
    // The window's appearance is animated for a moment.
    for (int i = 0; i < 10; ++i) {
        // Ten 100 ms pauses, about a second, with a roundtrip after each so events keep being
        // handled.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        wl_display_roundtrip(state->display);
    }
    // The constructor is private, so paint is the only way to obtain a painter.
    return std::unique_ptr<KWinPainter>(new KWinPainter(std::move(state)));
}

KWinPainter::KWinPainter(std::unique_ptr<State> state) : state_(std::move(state)) {}
KWinPainter::~KWinPainter() = default;

}  // namespace halvane::test
