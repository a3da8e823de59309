// CreateSession(a{sv}) → o; on the session: RecordMonitor(s connector, a{sv})
// → o stream, Start(), Stop(), and the signal Closed; on the stream, the signal
// PipeWireStreamAdded(u node). The compositor ties the session to the bus
// connection that made it, so every call goes through the one connection and
// the session ends when it closes.
#include "host/gnome/MutterScreenCast.h"

#include <gio/gio.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "host/gnome/ScreenCastFrame.h"
#include "host/linux/SessionBus.h"
#include "os/Messages.h"

namespace halvane::host {
namespace {

// The bus name of the compositor's screen cast. Every method call goes to it with NO_AUTO_START,
// so it must already be running. The signal subscriptions name it as their sender, and the
// readiness check asks whether it has an owner.
constexpr const char* kService = "org.gnome.Mutter.ScreenCast";
// The object that CreateSession is called on. Sessions and streams are objects at paths that the
// compositor returns.
constexpr const char* kPath = "/org/gnome/Mutter/ScreenCast";
// Used both to call methods on the session object and to match its Closed signal.
constexpr const char* kSessionInterface = "org.gnome.Mutter.ScreenCast.Session";
// Only used to match PipeWireStreamAdded on the stream object that RecordMonitor returns.
constexpr const char* kStreamInterface = "org.gnome.Mutter.ScreenCast.Stream";
// RecordMonitor's cursor modes.
constexpr std::uint32_t kCursorHidden = 0, kCursorEmbedded = 1;

using Error = OwnedError;

// Rounds to the nearest tenth of a second and drops a trailing ".0". For example, 5000 ms gives
// tenths (5000+50)/100 = 50 and prints "5 s", while 1250 ms gives 13 and prints "1.3 s".
std::string seconds(std::chrono::milliseconds bound) {
    auto tenths = (bound.count() + 50) / 100;
    return std::to_string(tenths / 10) + (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "") + " s";
}

// Asks the bus daemon itself, with a timeout in milliseconds. Any failure, whether a timeout, no
// bus reply or a reply of the wrong type, leaves `has` FALSE, so it reads as "no owner".
bool nameHasOwner(GDBusConnection* bus, const char* name, int timeoutMs) {
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                  "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &raw);
    // The error is held here but never inspected. Only the presence of a reply matters.
    Error owned(raw);
    gboolean has = FALSE;
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &has);
        g_variant_unref(reply);
    }
    return has != FALSE;
}

// The compositor's side: the session and its one stream, on a main context of
// this thread's own, so the stream's signal is heard here and nowhere else.
class CastSession {
public:
    // The new context becomes this thread's default before anything is subscribed. GDBus delivers
    // a subscription's signals to the context that was the thread default when it subscribed, so
    // the callbacks run only while this object iterates `context_`. The destructor pops it, so a
    // CastSession must be destroyed on the thread that built it, in nesting order with any other
    // pushed context.
    CastSession(os::Clock& clock, const ScreenCastBounds& bounds) : clock_(clock), bounds_(bounds) {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
    }
    // Tear-down runs in a fixed order. Stop is sent only if CreateSession succeeded. Then the
    // subscriptions are dropped and the connection reference released. Only after that is the
    // context drained, popped and released.
    ~CastSession() {
        if (bus_ != nullptr) {
            // No error pointer is passed, so a failing or unanswered Stop is ignored. It can still
            // block for up to `bounds_.call`.
            if (!session_.empty()) call(session_.c_str(), kSessionInterface, "Stop", nullptr, nullptr);
            for (auto id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
            g_object_unref(bus_);
        }
        // Whatever the subscriptions still had queued goes with the context.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    // Records the monitor and starts: the PipeWire node of its stream, or
    // why not in `error`.
    std::optional<std::uint32_t> start(const std::string& connector, bool showsCursor, std::string& error) {
        // On failure, sessionBus has already put the reason into `error`. This connection owns the
        // session from here on, so it stays open until the destructor.
        bus_ = sessionBus(error);
        if (bus_ == nullptr) return std::nullopt;
        // Without this, the connection closing could terminate the whole process instead of just
        // ending the cast.
        g_dbus_connection_set_exit_on_close(bus_, FALSE);
        // CreateSession takes no options, but the signature still needs an empty a{sv}.
        GVariantBuilder none;
        g_variant_builder_init(&none, G_VARIANT_TYPE("a{sv}"));
        // Reused for the three calls. Each call resets it with that call's outcome, so it never
        // carries an earlier error forward.
        Error raw;
        // The reply must be (o), the new session's path. Any other reply type turns into an error
        // in `raw`.
        GVariant* created = call(kPath, "org.gnome.Mutter.ScreenCast", "CreateSession", g_variant_new("(a{sv})", &none), &raw,
                                 G_VARIANT_TYPE("(o)"));
        if (created == nullptr) {
            // A timeout yields the "did not answer" message. Anything else is worded by refused
            // with creating set, so a missing service reads as "not on the session bus".
            error = silent(raw.get(), "CreateSession").value_or(refused(raw.get(), /*creating=*/true));
            return std::nullopt;
        }
        // pathIn also releases `created`.
        session_ = pathIn(created);
        // Subscribed straight away, so a Closed that comes during RecordMonitor or Start still
        // sets `closed_` when the context next turns.
        subscribe(session_.c_str(), kSessionInterface, "Closed", &closed_);

        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
        // Embedded draws the pointer into the frames. Hidden leaves it out.
        g_variant_builder_add(&options, "{sv}", "cursor-mode",
                              g_variant_new_uint32(showsCursor ? kCursorEmbedded : kCursorHidden));
        // The monitor is named by its connector, for example "DP-1", as the caller passed it.
        GVariant* recorded = call(session_.c_str(), kSessionInterface, "RecordMonitor",
                                  g_variant_new("(sa{sv})", connector.c_str(), &options), &raw, G_VARIANT_TYPE("(o)"));
        if (recorded == nullptr) {
            // Only a timeout has its own wording here. Every other failure, including an absent
            // service, becomes the "cannot record" message with the compositor's reason.
            if (auto timedOut = silent(raw.get(), "RecordMonitor")) {
                error = *timedOut;
                return std::nullopt;
            }
            error = os::localized("GNOME 的屏幕录制不能录制 " + connector + "：" + reasonOf(raw.get()),
                                  "GNOME's screen cast cannot record " + connector + ": " + reasonOf(raw.get()));
            return std::nullopt;
        }
        // The stream object's path. Its PipeWire node comes later, as a signal on this path.
        auto stream = pathIn(recorded);
        // Heard before Start, which announces it.
        subscribe(stream.c_str(), kStreamInterface, "PipeWireStreamAdded", nullptr);

        // No reply type is given, so any reply counts as success. Only the absence of a reply is
        // an error.
        GVariant* started = call(session_.c_str(), kSessionInterface, "Start", nullptr, &raw);
        if (started == nullptr) {
            if (auto timedOut = silent(raw.get(), "Start")) {
                error = *timedOut;
                return std::nullopt;
            }
            // Headless mutter 43 says "Failed to create pipewire context" here without a daemon.
            error = os::localized("GNOME 的屏幕录制没有开始：" + reasonOf(raw.get()) + "（需要一个运行中的 PipeWire 守护进程）",
                                  "GNOME's screen cast did not start: " + reasonOf(raw.get()) +
                                      " (it needs a PipeWire daemon running)");
            return std::nullopt;
        }
        // The reply carries nothing of use; it is only released.
        g_variant_unref(started);

        // Each turn blocks for at most one second (see iterate), so the deadline is re-checked at
        // least once a second.
        auto deadline = clock_.uptime() + bounds_.stream;
        while (!node_ && !closed_ && clock_.uptime() < deadline) iterate(deadline);
        // A node wins even if Closed arrived in the same turn.
        if (node_) return node_;
        // With no node, the message tells apart a session the compositor closed from a wait that
        // simply ran out.
        if (closed_)
            error = os::localized("GNOME 的屏幕录制在交出画面前关闭了会话", "GNOME's screen cast closed the session before any stream");
        else
            error = os::localized("GNOME 的屏幕录制在 " + seconds(bounds_.stream) + " 内没有宣布 PipeWire 流",
                                  "GNOME's screen cast announced no PipeWire stream within " + seconds(bounds_.stream));
        return std::nullopt;
    }

    // Dispatches whatever signals are already queued, without blocking, so a Closed that arrived
    // while PipeWire was being read is counted before the flag is returned.
    bool closed() {
        while (g_main_context_iteration(context_, FALSE)) {
        }
        return closed_;
    }

private:
    // One is allocated per subscription and freed by that subscription's destroy notify. `self`
    // lets the stream callback store the node on the owning session.
    struct Subscription {
        CastSession* self;
        bool* flag;  // set when the signal comes; null for the stream's node
    };

    // Makes a blocking call to the compositor, bounded by `bounds_.call`. With an `error` holder,
    // the holder is reset to this call's GError, or to null on success. Without one, the GError is
    // freed here. The reply is null on failure, and the caller releases it otherwise. A null
    // `replyType` accepts any reply.
    GVariant* call(const char* path, const char* interface, const char* method, GVariant* parameters, Error* error,
                   const GVariantType* replyType = nullptr) {
        GError* raw = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus_, kService, path, interface, method, parameters, replyType,
                                                      G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                      static_cast<int>(bounds_.call.count()), nullptr, &raw);
        if (error != nullptr)
            error->reset(raw);
        else if (raw != nullptr)
            g_error_free(raw);
        return reply;
    }

    // "&o" borrows the string from the variant, so it is copied before the variant is released.
    // This consumes the caller's reply.
    static std::string pathIn(GVariant* reply) {
        const gchar* path = nullptr;
        g_variant_get(reply, "(&o)", &path);
        std::string text = path;
        g_variant_unref(reply);
        return text;
    }

    // A call the compositor left unanswered for the whole bound.
    std::optional<std::string> silent(GError* raw, const char* method) const {
        // Only a timeout is reported here. Any other error, or none, returns nullopt and leaves
        // the wording to the caller.
        if (raw == nullptr || !g_error_matches(raw, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) return std::nullopt;
        return os::localized("GNOME 的屏幕录制在 " + seconds(bounds_.call) + " 内没有回答 " + method,
                             "GNOME's screen cast did not answer " + std::string(method) + " within " + seconds(bounds_.call));
    }

    // These four D-Bus errors mean nothing answered at that name, path or method. Only for
    // CreateSession (`creating`) are they worded as the service being absent. Every other case
    // passes on the compositor's reason.
    std::string refused(GError* raw, bool creating) const {
        bool absent = raw != nullptr && (g_error_matches(raw, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                                         g_error_matches(raw, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                                         g_error_matches(raw, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                                         g_error_matches(raw, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT));
        if (absent && creating)
            return os::localized("会话总线上没有 GNOME 的屏幕录制服务（org.gnome.Mutter.ScreenCast）",
                                 "GNOME's screen cast service (org.gnome.Mutter.ScreenCast) is not on the session bus");
        return os::localized("GNOME 的屏幕录制拒绝了请求：" + reasonOf(raw), "GNOME's screen cast refused: " + reasonOf(raw));
    }

    // The match is on sender, interface, member and object path, with no argument filter. The
    // returned id is kept so the destructor can unsubscribe. The lambda given as destroy notify
    // deletes the Subscription once GDBus drops it.
    void subscribe(const char* path, const char* interface, const char* signal, bool* flag) {
        auto* subscription = new Subscription{this, flag};
        subscriptions_.push_back(g_dbus_connection_signal_subscribe(
            bus_, kService, interface, signal, path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters, gpointer data) {
                // Runs on `context_`, during iterate, closed or the destructor's drain.
                auto* s = static_cast<Subscription*>(data);
                // A flag subscription ignores its parameters. The node subscription reads them
                // only if they are exactly (u). A later announcement overwrites an earlier node.
                if (s->flag != nullptr) {
                    *s->flag = true;
                } else if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(u)"))) {
                    guint32 node = 0;
                    g_variant_get(parameters, "(u)", &node);
                    s->self->node_ = node;
                }
            },
            subscription, [](gpointer data) { delete static_cast<Subscription*>(data); }));
    }

    // One turn of the context, until the deadline at the latest.
    void iterate(std::chrono::nanoseconds deadline) {
        // Converts the time left to milliseconds and clamps it to 1–1000. For example, 3400 ms
        // left arms a 1000 ms timer, while 0 or a negative value arms 1 ms, so an overdue deadline
        // never blocks.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_.uptime()).count();
        GSource* timer = g_timeout_source_new(static_cast<guint>(std::clamp<std::int64_t>(left, 1, 1000)));
        // The timer does nothing when it fires. It only exists to wake the blocking iteration
        // below if no signal comes.
        g_source_set_callback(timer, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(timer, context_);
        // Blocks until at least one source on the context dispatches, either a subscribed signal
        // or the timer.
        g_main_context_iteration(context_, TRUE);
        // Removes the timer if a signal woke the iteration first, so no stale timers build up on
        // the context.
        g_source_destroy(timer);
        g_source_unref(timer);
    }

    // Read for every deadline, so it must outlive the session.
    os::Clock& clock_;
    ScreenCastBounds bounds_;
    // Created and owned here. It is the thread default from construction to destruction.
    GMainContext* context_ = nullptr;
    // Null until start reaches the bus. The destructor does all bus work only when this is set.
    GDBusConnection* bus_ = nullptr;
    std::vector<guint> subscriptions_;
    // Empty until CreateSession succeeds. Non-empty means Stop is owed.
    std::string session_;
    // Set only by PipeWireStreamAdded.
    std::optional<std::uint32_t> node_;
    // Set only by the session's Closed signal.
    bool closed_ = false;
};

// Covers exactly the eight formats that enumFormat offers. Any other negotiated format gives
// nullopt, which process reports with the raw SPA number.
std::optional<FrameLayout> layoutOf(std::uint32_t format) {
    switch (format) {
        case SPA_VIDEO_FORMAT_BGRx: return FrameLayout::bgrx;
        case SPA_VIDEO_FORMAT_BGRA: return FrameLayout::bgra;
        case SPA_VIDEO_FORMAT_RGBx: return FrameLayout::rgbx;
        case SPA_VIDEO_FORMAT_RGBA: return FrameLayout::rgba;
        case SPA_VIDEO_FORMAT_xRGB: return FrameLayout::xrgb;
        case SPA_VIDEO_FORMAT_ARGB: return FrameLayout::argb;
        case SPA_VIDEO_FORMAT_xBGR: return FrameLayout::xbgr;
        case SPA_VIDEO_FORMAT_ABGR: return FrameLayout::abgr;
        default: return std::nullopt;
    }
}

// libpipewire's globals, for as long as a capture or a readiness check runs.
struct PipeWireLibrary {
    // Init and deinit are paired one to one, and copying is deleted so the deinit cannot run
    // twice. Callers declare this before their PipeWireConnection, so the connection is destroyed
    // first.
    PipeWireLibrary() { pw_init(nullptr, nullptr); }
    ~PipeWireLibrary() { pw_deinit(); }
    PipeWireLibrary(const PipeWireLibrary&) = delete;
    PipeWireLibrary& operator=(const PipeWireLibrary&) = delete;
};

// A connection to the PipeWire daemon of the session (the socket
// "pipewire-0" in PIPEWIRE_RUNTIME_DIR or XDG_RUNTIME_DIR), on a loop this
// thread turns itself.
struct PipeWireConnection {
    // Owned. The destructor frees these in reverse order of creation, each only if it was made.
    pw_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;

    // Call once per object; a second call would replace the members without freeing them. On
    // failure, whatever was created stays for the destructor to free.
    bool open(std::string& error) {
        loop = pw_loop_new(nullptr);
        // A null loop leaves `context` null, so both failures fall into the same check and report
        // errno.
        if (loop != nullptr) context = pw_context_new(loop, nullptr, 0);
        if (context == nullptr) {
            error = os::localized(std::string("无法建立 PipeWire 环境：") + std::strerror(errno),
                                  std::string("cannot set up a PipeWire context: ") + std::strerror(errno));
            return false;
        }
        // Null properties mean the default daemon of the session. The connection is asynchronous,
        // so a daemon that dies later shows up as a core error during readFrame.
        core = pw_context_connect(context, nullptr, 0);
        if (core == nullptr) {
            error = os::localized(std::string("没有 PipeWire 守护进程应答（XDG_RUNTIME_DIR 中的 pipewire-0）：") + std::strerror(errno),
                                  std::string("no PipeWire daemon answers (pipewire-0 in XDG_RUNTIME_DIR): ") + std::strerror(errno));
            return false;
        }
        return true;
    }
    // Core before context before loop: each lives on the one made before it.
    ~PipeWireConnection() {
        if (core != nullptr) pw_core_disconnect(core);
        if (context != nullptr) pw_context_destroy(context);
        if (loop != nullptr) pw_loop_destroy(loop);
    }
};

// The stream of one node, until its first whole frame.
struct FrameReader {
    // Created in readFrame. The destructor removes its listener before destroying it.
    pw_stream* stream = nullptr;
    // Hooks that tie this reader to the stream and to the core. They are zero-initialised, so an
    // unlinked hook has a null `link.next`.
    spa_hook listener{};
    spa_hook coreListener{};
    // Nullopt until a Format param is parsed, and also after one whose format layoutOf does not
    // know.
    std::optional<FrameLayout> layout;
    std::uint32_t format = 0, width = 0, height = 0;
    // Set once, by process, to either an image or an unreadable-format message. Its presence ends
    // the wait in readFrame.
    std::optional<std::variant<os::Image, std::string>> result;
    // Filled by a stream error state or a core error. A non-empty value also ends the wait.
    std::string failure;

    // The core hook is removed only if it was ever added. Otherwise its zeroed link would be
    // unlinked.
    ~FrameReader() {
        if (stream != nullptr) {
            spa_hook_remove(&listener);
            pw_stream_destroy(stream);
        }
        if (coreListener.link.next != nullptr) spa_hook_remove(&coreListener);
    }

    // A null param clears the format, and an unparsable one is ignored. Either way, the earlier
    // values stay.
    void formatChanged(const spa_pod* param) {
        spa_video_info_raw info{};
        // Width, height and format stay from the last parse that succeeded.
        if (param == nullptr || spa_format_video_raw_parse(param, &info) < 0) return;
        format = info.format;
        width = info.size.width;
        height = info.size.height;
        layout = layoutOf(info.format);
        // Buffers in shared memory, which the stream maps for us.
        std::uint8_t space[256];
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, space, sizeof space);
        const auto* buffers = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
        // Answers the format with this buffer requirement; the stream negotiates buffers from it.
        pw_stream_update_params(stream, &buffers, 1);
    }

    void process() {
        // The newest frame that has pixels; the others go straight back.
        pw_buffer* newest = nullptr;
        // Drains every queued buffer. A buffer counts as whole if its first data plane has a chunk
        // with a non-zero size and no corrupted flag. For example, with A whole, B empty and C
        // whole: B goes back at once, A goes back when C arrives, and C is kept.
        while (pw_buffer* b = pw_stream_dequeue_buffer(stream)) {
            const spa_buffer* buffer = b->buffer;
            bool whole = buffer->n_datas > 0 && buffer->datas[0].chunk != nullptr && buffer->datas[0].chunk->size > 0 &&
                         (buffer->datas[0].chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) == 0;
            if (!whole) {
                pw_stream_queue_buffer(stream, b);
                continue;
            }
            if (newest != nullptr) pw_stream_queue_buffer(stream, newest);
            newest = b;
        }
        // Only the first frame is ever converted. Once `result` is set, every later buffer is
        // returned untouched.
        if (newest == nullptr || result) {
            if (newest != nullptr) pw_stream_queue_buffer(stream, newest);
            return;
        }
        const spa_data& data = newest->buffer->datas[0];
        // An unknown layout still sets `result`, so the wait ends with an explanation instead of
        // timing out.
        if (!layout) {
            result = os::localized("屏幕录制的像素格式无法读取（SPA 视频格式 " + std::to_string(format) + "）",
                                   "the screen cast's frames come in a pixel format this machine cannot read (SPA video format " +
                                       std::to_string(format) + ")");
        } else {
            ScreenCastFrame frame;
            frame.layout = *layout;
            frame.width = width;
            frame.height = height;
            // The chunk says where in the mapped memory the pixels lie. imageFromFrame checks
            // these values against `maxsize` before reading.
            frame.stride = data.chunk->stride;
            frame.offset = data.chunk->offset;
            frame.size = data.chunk->size;
            // Filled because the stream was connected with MAP_BUFFERS. It is null when the memory
            // could not be mapped, and imageFromFrame rejects that.
            frame.memory = static_cast<const std::uint8_t*>(data.data);
            frame.mapped = data.maxsize;
            // The pixels are copied into the image here, which is why the buffer can go back to
            // the stream right after.
            result = imageFromFrame(frame);
        }
        pw_stream_queue_buffer(stream, newest);
    }
};

// One table shared by every stream. The per-reader state travels in the `data` pointer given to
// pw_stream_add_listener.
const pw_stream_events kStreamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char* error) {
        // Only the error state is recorded. Other transitions, including unconnected, do not end
        // the wait.
        if (state == PW_STREAM_STATE_ERROR) static_cast<FrameReader*>(data)->failure = error != nullptr ? error : "unknown error";
    };
    events.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
        // Other params, such as buffers or metadata, are ignored.
        if (id == SPA_PARAM_Format) static_cast<FrameReader*>(data)->formatChanged(param);
    };
    events.process = [](void* data) { static_cast<FrameReader*>(data)->process(); };
    return events;
}();

const pw_core_events kCoreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.error = [](void* data, std::uint32_t id, int, int res, const char* message) {
        // Errors about other proxy ids are ignored. Only an error on the core itself, such as a
        // lost daemon, fails the read.
        if (id == PW_ID_CORE) {
            auto* reader = static_cast<FrameReader*>(data);
            // `res` is a negative errno, so it is negated for strerror.
            reader->failure = message != nullptr ? message : std::strerror(-res);
        }
    };
    return events;
}();

// The formats this machine reads, in shared memory (no modifiers are
// offered, so no GPU buffers come).
const spa_pod* enumFormat(spa_pod_builder& builder) {
    // These are preferences, not demands. The size defaults to 1920×1080 within
    // 1..kScreenCastMaxSide on each side, and the rate defaults to 30/1 within 0..1000, so the
    // compositor settles on the monitor's own values.
    spa_rectangle size{1920, 1080}, smallest{1, 1}, largest{kScreenCastMaxSide, kScreenCastMaxSide};
    spa_fraction rate{30, 1}, slowest{0, 1}, fastest{1000, 1};
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(9, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx,
                               SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_xRGB, SPA_VIDEO_FORMAT_ARGB, SPA_VIDEO_FORMAT_xBGR,
                               SPA_VIDEO_FORMAT_ABGR),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &smallest, &largest), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_CHOICE_RANGE_Fraction(&rate, &slowest, &fastest)));
}

// Connects a capture stream to `node` and turns this thread's loop until a frame, an error or
// `bound` runs out. Every exit destroys the stream with `reader`, before the caller's connection
// is closed.
std::variant<os::Image, std::string> readFrame(PipeWireConnection& pipewire, std::uint32_t node, os::Clock& clock,
                                               std::chrono::milliseconds bound) {
    FrameReader reader;
    // Added before the stream exists, so a daemon error at any point lands in `reader.failure`.
    pw_core_add_listener(pipewire.core, &reader.coreListener, &kCoreEvents, &reader);
    // The node is named by its ID, as the compositor announced it (the
    // stream's target; target.object would want its serial).
    reader.stream = pw_stream_new(pipewire.core, "halvanectl capture",
                                  pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                    PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (reader.stream == nullptr)
        return os::localized(std::string("无法建立 PipeWire 流：") + std::strerror(errno),
                             std::string("cannot make a PipeWire stream: ") + std::strerror(errno));
    pw_stream_add_listener(reader.stream, &reader.listener, &kStreamEvents, &reader);
    // The EnumFormat pod is built in this buffer, and `params` points into it, so it must live
    // until pw_stream_connect has copied it.
    std::uint8_t space[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, space, sizeof space);
    const spa_pod* params[] = {enumFormat(builder)};
    // The node id as the target, AUTOCONNECT so a session manager links it, and MAP_BUFFERS so
    // `data.data` is a mapped pointer in process.
    int connected = pw_stream_connect(reader.stream, SPA_DIRECTION_INPUT, node,
                                      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                                      params, 1);
    // The return value is a negative errno on failure.
    if (connected < 0)
        return os::localized(std::string("无法连接屏幕录制的 PipeWire 流：") + std::strerror(-connected),
                             std::string("cannot connect to the screen cast's PipeWire stream: ") + std::strerror(-connected));
    // Each pw_loop_iterate call waits for at most 1000 ms and at least 1 ms, and dispatches the
    // stream's events, so process and the error handlers run inside it.
    auto deadline = clock.uptime() + bound;
    pw_loop_enter(pipewire.loop);
    while (!reader.result && reader.failure.empty() && clock.uptime() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.uptime()).count();
        pw_loop_iterate(pipewire.loop, static_cast<int>(std::clamp<std::int64_t>(left, 1, 1000)));
    }
    pw_loop_leave(pipewire.loop);
    // A result (an image, or an unreadable format) takes precedence over a failure seen in the
    // same turn. A timeout is reported only when neither is set.
    if (reader.result) return std::move(*reader.result);
    if (!reader.failure.empty())
        return os::localized("屏幕录制的 PipeWire 流出错：" + reader.failure,
                             "the screen cast's PipeWire stream failed: " + reader.failure);
    return os::localized("屏幕录制的 PipeWire 流在 " + seconds(bound) + " 内没有交出画面（需要 WirePlumber 之类的会话管理器把它接上）",
                         "the screen cast's PipeWire stream gave no frame within " + seconds(bound) +
                             " (a session manager such as WirePlumber links it)");
}

}  // namespace

// Destruction runs in reverse declaration order: the session sends Stop first, then the PipeWire
// connection closes, and pw_deinit runs last.
std::variant<os::Image, std::string> screenCastCapture(const std::string& connector, bool showsCursor, os::Clock& clock,
                                                       const ScreenCastBounds& bounds) {
    PipeWireLibrary library;
    PipeWireConnection pipewire;
    std::string error;
    // The daemon first: without one the compositor cannot start a cast.
    if (!pipewire.open(error)) return error;
    CastSession session(clock, bounds);
    // On failure, `error` holds the compositor-side reason.
    auto node = session.start(connector, showsCursor, error);
    if (!node) return error;
    // The frame gets its own bound, separate from the stream announcement's.
    auto frame = readFrame(pipewire, *node, clock, bounds.frame);
    // If reading failed, the compositor's queued signals are dispatched. If the session was closed
    // meanwhile, the PipeWire error is reworded as the compositor closing it.
    if (std::holds_alternative<std::string>(frame) && session.closed())
        return os::localized("GNOME 的屏幕录制关闭了会话：" + std::get<std::string>(frame),
                             "GNOME's screen cast closed the session: " + std::get<std::string>(frame));
    return frame;
}

// Two independent checks, always in this order. A failure of the first does not skip the second.
std::vector<os::ReadinessCheck> screenCastReadiness() {
    std::vector<os::ReadinessCheck> checks;
    std::string error;
    GDBusConnection* bus = sessionBus(error);
    // The name query has a 2000 ms bound. Any error counts as the service being absent.
    bool cast = bus != nullptr && nameHasOwner(bus, kService, 2000);
    if (bus != nullptr) g_object_unref(bus);
    checks.push_back({"Screen cast", cast,
                      cast ? std::string(kService) + " (capture through a PipeWire stream)"
                           : (bus == nullptr ? error : std::string(kService) + " is not on the session bus")});
    PipeWireLibrary library;
    PipeWireConnection pipewire;
    // `error` is reused here, but the first check's message was already copied into its entry.
    bool daemon = pipewire.open(error);
    checks.push_back({"PipeWire", daemon, daemon ? "a daemon answers at pipewire-0 (needed by capture)" : error});
    return checks;
}

}  // namespace halvane::host

// The module's entry points (linux/HostModules.h).
extern "C" __attribute__((visibility("default"))) void halvane_module_screencast_capture(
    const char* connector, bool showsCursor, halvane::os::Clock* clock, std::variant<halvane::os::Image, std::string>* result) {
    *result = halvane::host::screenCastCapture(connector, showsCursor, *clock);
}

// Writes into the caller's vector and replaces what it held.
extern "C" __attribute__((visibility("default"))) void halvane_module_screencast_readiness(
    std::vector<halvane::os::ReadinessCheck>* checks) {
    *checks = halvane::host::screenCastReadiness();
}
