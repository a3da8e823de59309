/*
 * Presents the sound server's sinks through an audio-object property model. The system object
 * gives the device list and the default output, and each sink appears as an object ID offset by
 * kSinkObjectBase, with name, UID, transport, stream layout, volume and mute. Every public call
 * holds `calls`, connects lazily, and runs each server request under the threaded mainloop's lock
 * until it finishes, the context fails or a timer expires. Adding the first listener subscribes to
 * sink and server events. The event thread compares each event with cached values and queues
 * matching listener blocks, and a separate delivery thread runs them outside every lock.
 */
#include "host/linux/PulseAudioDevices.h"

#include "os/Messages.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace halvane::host {
namespace {

using os::fourCC;

constexpr std::uint32_t kGlobal = fourCC("glob");
constexpr std::uint32_t kOutput = fourCC("outp");
constexpr std::uint32_t kDevices = fourCC("dev#");
constexpr std::uint32_t kDefaultOutput = fourCC("dOut");
constexpr std::uint32_t kStreams = fourCC("slay");
constexpr std::uint32_t kName = fourCC("lnam");
constexpr std::uint32_t kUID = fourCC("uid ");
constexpr std::uint32_t kTransport = fourCC("tran");
constexpr std::uint32_t kMainVolume = fourCC("vmvc");
constexpr std::uint32_t kVolume = fourCC("volm");
constexpr std::uint32_t kMute = fourCC("mute");

// One sink as the server last described it.
struct Sink {
    // PA_INVALID_INDEX marks a sink never filled from server info; objectOf refuses it.
    std::uint32_t index = PA_INVALID_INDEX;
    std::string name, description;
    pa_cvolume volume{};
    bool muted = false;
    std::uint32_t transport = 0;
};

// Maps a sink index into the object ID space, e.g. index 3 becomes kSinkObjectBase + 3. Indices
// that would overflow 32 bits past the base, or the invalid index, give no object.
std::optional<os::AudioObjectID> objectOf(std::uint32_t index) {
    if (index == PA_INVALID_INDEX || index > 0xFFFFFFFFu - PulseAudioDevices::kSinkObjectBase) return std::nullopt;
    return index + PulseAudioDevices::kSinkObjectBase;
}

std::optional<std::uint32_t> sinkIndexOf(os::AudioObjectID object) {
    // IDs below the base, such as the system object, are not sinks.
    if (object < PulseAudioDevices::kSinkObjectBase) return std::nullopt;
    return object - PulseAudioDevices::kSinkObjectBase;
}

std::string lowercased(std::string text) {
    // ASCII-only lowercasing so property comparisons in transportOf ignore case without depending
    // on the locale.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return text;
}

Sink sinkOf(const pa_sink_info& info) {
    PulseAudioDevices::SinkFacts facts;
    // Copies every proplist entry, plus the hardware flag and active port, into SinkFacts so
    // transportOf can judge the sink without touching server structures.
    void* at = nullptr;
    while (const char* key = pa_proplist_iterate(info.proplist, &at))
        if (const char* value = pa_proplist_gets(info.proplist, key)) facts.properties[key] = value;
    facts.hardware = (info.flags & PA_SINK_HARDWARE) != 0;
    if (info.active_port != nullptr) {
        facts.portType = info.active_port->type;
        if (info.active_port->name != nullptr) facts.portName = info.active_port->name;
    }
    Sink sink;
    sink.index = info.index;
    sink.name = info.name != nullptr ? info.name : "";
    sink.description = info.description != nullptr ? info.description : "";
    sink.volume = info.volume;
    sink.muted = info.mute != 0;
    sink.transport = PulseAudioDevices::transportOf(facts);
    return sink;
}

// A volume as a 0...1 level: linear in the server's own volume scale, so that
// a level of 0.3 is what the server's tools show as 30 %. Above 100 % (the
// server allows boosting) reads as 1.
float levelOf(pa_volume_t volume) {
    // PA_VOLUME_NORM is the library's 100 % volume, so a raw volume of half of it reads as 0.5 and
    // anything above it is capped at 1.
    return static_cast<float>(std::min(1.0, static_cast<double>(volume) / PA_VOLUME_NORM));
}

pa_volume_t volumeOf(float level) {
    // The inverse of levelOf, with the level clamped to 0...1 first. For example, 0.5 becomes half
    // of PA_VOLUME_NORM, and 1.7 becomes exactly PA_VOLUME_NORM.
    return static_cast<pa_volume_t>(std::lround(static_cast<double>(std::clamp(level, 0.0f, 1.0f)) * PA_VOLUME_NORM));
}

// The average of the channels.
float mainLevelOf(const pa_cvolume& volume) {
    // A sink reporting no channels has level 0 rather than dividing by zero.
    if (volume.channels == 0) return 0;
    double sum = 0;
    for (unsigned i = 0; i < volume.channels; ++i) sum += static_cast<double>(volume.values[i]);
    // For two channels at PA_VOLUME_NORM and half of it, the average is three quarters of norm, so
    // the level is 0.75.
    return levelOf(static_cast<pa_volume_t>(std::lround(sum / volume.channels)));
}

std::vector<std::uint8_t> bytesOf(const void* data, std::size_t size) {
    // Raw bytes in the host's own order; callers read them back with memcpy into the same type.
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    return {bytes, bytes + size};
}

std::vector<std::uint8_t> word(std::uint32_t value) { return bytesOf(&value, sizeof value); }
std::vector<std::uint8_t> scalar(float value) { return bytesOf(&value, sizeof value); }
std::vector<std::uint8_t> text(const std::string& value) { return bytesOf(value.data(), value.size()); }

// The output stream configuration: one buffer carrying the sink's channels.
std::vector<std::uint8_t> streamConfiguration(std::uint32_t channels) {
    // Builds an AudioBufferList holding a single buffer: the count 1 comes first, then one
    // AudioBuffer whose only set field is the channel count.
    std::vector<std::uint8_t> bytes(offsetof(os::AudioBufferList, mBuffers) + sizeof(os::AudioBuffer));
    std::uint32_t count = 1;
    std::memcpy(bytes.data(), &count, sizeof count);
    os::AudioBuffer buffer;
    buffer.mNumberChannels = channels;
    std::memcpy(bytes.data() + offsetof(os::AudioBufferList, mBuffers), &buffer, sizeof buffer);
    return bytes;
}

struct Value {
    // A Value starts as "unknown property" so any selector that value() does not handle reports
    // that status without extra code.
    os::OSStatus status = os::kAudioHardwareUnknownPropertyError;
    std::vector<std::uint8_t> bytes;
};

struct Listener {
    os::AudioObjectID object;
    os::AudioPropertyAddress address;
    // Runs on the delivery thread, never on the event thread, and with no lock held.
    std::function<void()> block;
};

// What a sink's listeners may hear about.
struct Heard {
    // The last volume, mute and description seen per sink, so only real changes reach listeners.
    pa_cvolume volume{};
    bool muted = false;
    std::string description;
};

}  // namespace

// ---- The connection ------------------------------------------------------------

struct PulseAudioDevices::State {
    // One caller at a time; inside it the event thread's lock guards the context.
    std::mutex calls;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    // `failed` is permanent: once set, connect() never tries again for the life of this object.
    enum class Link { none, ready, failed } link = Link::none;
    bool subscribed = false;

    // Known only on the event thread (under its lock): what listeners compare against.
    std::string lastDefaultSink;
    // Keyed by sink index; filled at subscribe time and updated or erased by sink events.
    std::map<std::uint32_t, Heard> heard;

    // Listeners and the thread that calls them.
    std::mutex listenerLock;
    std::condition_variable wake;
    std::vector<Listener> listeners;
    // Listener blocks queued by the event thread and waiting for the delivery thread.
    std::deque<std::function<void()>> due;
    bool stopping = false;
    std::thread deliverer;

    // The delivery thread is stopped and joined first so no block runs during teardown. The
    // mainloop is then stopped before the context is disconnected, and freed last.
    ~State() {
        {
            std::lock_guard lock(listenerLock);
            stopping = true;
        }
        wake.notify_all();
        if (deliverer.joinable()) deliverer.join();
        if (loop != nullptr) pa_threaded_mainloop_stop(loop);
        if (context != nullptr) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop != nullptr) pa_threaded_mainloop_free(loop);
    }

    static std::string serverName() {
        const char* server = std::getenv("PULSE_SERVER");
        // Used only to name the server in messages; a missing or empty PULSE_SERVER falls back to
        // a generic phrase.
        return server != nullptr && *server != '\0' ? server : "the user's PulseAudio socket";
    }

    // Said once per process (unless a report asks): every later call fails quietly.
    void fail(const std::string& why) {
        // Only the first failure is recorded and printed; later calls see the same `failure` text.
        // In quiet mode the text is still recorded, so a readiness report can show it.
        if (link == Link::failed) return;
        link = Link::failed;
        failure = why + " (" + serverName() + ")";
        if (quiet) return;
        auto line = os::localized("halvanectl: 没有声音服务器：", "halvanectl: no sound server: ") + failure + "\n";
        std::fputs(line.c_str(), stderr);
    }
    std::string failure;
    bool quiet = false;

    // Wakes every pa_threaded_mainloop_wait so the waiting loop rechecks its condition.
    static void signal(void* self) { pa_threaded_mainloop_signal(static_cast<State*>(self)->loop, 0); }

    // Lives on waitUntil's stack; the timer that points to it is freed before waitUntil returns,
    // so the callback never sees a dead Deadline.
    struct Deadline {
        State* state;
        bool expired = false;
    };

    // Waits on the event thread's lock until `done` holds, the context fails,
    // or the time is up; false for the last two. The timer is armed and
    // freed under the lock, so it cannot fire outside this wait.
    template <class Done>
    bool waitUntil(Done done) {
        Deadline deadline{this};
        auto* timer = pa_context_rttime_new(
            context, pa_rtclock_now() + kTimeoutMicroseconds,
            [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
                auto* expiring = static_cast<Deadline*>(data);
                expiring->expired = true;
                signal(expiring->state);
            },
            &deadline);
        // pa_threaded_mainloop_wait releases the lock while sleeping, letting the event thread run
        // callbacks that then signal this loop.
        while (!done() && !deadline.expired && PA_CONTEXT_IS_GOOD(pa_context_get_state(context)))
            pa_threaded_mainloop_wait(loop);
        if (timer != nullptr) pa_threaded_mainloop_get_api(loop)->time_free(timer);
        // `done` is checked again so a request that finished just as the timer expired still
        // counts as success.
        if (done()) return true;
        fail(deadline.expired ? "it did not answer within 2 s" : pa_strerror(pa_context_errno(context)));
        return false;
    }

    // Connects on first use; false when there is no server to talk to.
    bool connect() {
        if (link == Link::ready) return true;
        if (link == Link::failed) return false;
        // A failure at any step below leaves the allocated loop or context in place for the
        // destructor to free, and marks the link failed.
        loop = pa_threaded_mainloop_new();
        if (loop == nullptr) {
            fail("the client library could not start");
            return false;
        }
        auto* api = pa_threaded_mainloop_get_api(loop);
        pa_proplist* properties = pa_proplist_new();
        pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "halvanectl");
        pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "com.tarnwick.halvane");
        context = pa_context_new_with_proplist(api, "halvanectl", properties);
        pa_proplist_free(properties);
        if (context == nullptr) {
            fail("the client library could not start");
            return false;
        }
        // State changes signal the mainloop so waitUntil can recheck readiness while connecting.
        pa_context_set_state_callback(context, [](pa_context*, void* self) { signal(self); }, this);
        if (pa_threaded_mainloop_start(loop) < 0) {
            fail("the client library could not start");
            return false;
        }
        // The lock is taken before connecting so no state callback's signal can be missed before
        // waitUntil starts waiting.
        pa_threaded_mainloop_lock(loop);
        // No autospawn: a command line tool must not leave a sound server behind.
        bool ok = pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
                  waitUntil([&] { return pa_context_get_state(context) == PA_CONTEXT_READY; });
        // If waitUntil already failed, this second fail() is a no-op; it reports only a refused
        // connect.
        if (!ok) fail(pa_strerror(pa_context_errno(context)));
        pa_threaded_mainloop_unlock(loop);
        if (ok) link = Link::ready;
        return ok;
    }

    // Runs one request to its end; call with the event thread's lock held.
    bool finish(pa_operation* operation) {
        // A null operation means the request could not be sent. The link is marked failed only
        // when the context itself is broken; otherwise the request just fails.
        if (operation == nullptr) {
            // The connection broke since the last request.
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) fail("the connection was lost");
            return false;
        }
        pa_operation_set_state_callback(operation, [](pa_operation*, void* self) { signal(self); }, this);
        bool done = waitUntil([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
        // A timed-out request is cancelled so its callback can no longer write into the caller's
        // stack data once this function returns.
        if (!done) pa_operation_cancel(operation);
        bool ok = pa_operation_get_state(operation) == PA_OPERATION_DONE;
        pa_operation_unref(operation);
        return ok;
    }

    // Requests that hold the event thread's lock for their whole run.
    class Locked {
    public:
        // Holding the mainloop lock keeps the event thread from running callbacks while a request
        // is built and waited on.
        explicit Locked(State& state) : state_(state) { pa_threaded_mainloop_lock(state_.loop); }
        ~Locked() { pa_threaded_mainloop_unlock(state_.loop); }
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

    private:
        State& state_;
    };

    struct SinkList {
        std::vector<Sink> sinks;
        bool failed = false;
    };

    static void collectSink(pa_context*, const pa_sink_info* info, int eol, void* data) {
        auto* list = static_cast<SinkList*>(data);
        // eol < 0 is an error, eol > 0 the end of the list, and only eol == 0 carries a sink.
        if (eol < 0) list->failed = true;
        else if (eol == 0 && info != nullptr) list->sinks.push_back(sinkOf(*info));
    }

    std::optional<std::vector<Sink>> sinks() {
        if (!connect()) return std::nullopt;
        Locked lock(*this);
        SinkList list;
        if (!finish(pa_context_get_sink_info_list(context, collectSink, &list)) || list.failed) return std::nullopt;
        return list.sinks;
    }

    // Null when the sink does not exist; nullopt when the server cannot be asked.
    std::optional<std::optional<Sink>> sink(std::uint32_t index) {
        if (!connect()) return std::nullopt;
        Locked lock(*this);
        SinkList list;
        if (!finish(pa_context_get_sink_info_by_index(context, index, collectSink, &list))) {
            // A request that failed while the link is still good is taken as the server rejecting
            // the index, i.e. no such sink.
            if (link == Link::failed) return std::nullopt;
            return std::optional<Sink>();
        }
        if (list.failed || list.sinks.empty()) return std::optional<Sink>();
        return std::optional(list.sinks.front());
    }

    std::optional<std::string> defaultSinkName() {
        if (!connect()) return std::nullopt;
        Locked lock(*this);
        std::optional<std::string> name;
        auto* operation = pa_context_get_server_info(
            context,
            [](pa_context*, const pa_server_info* info, void* data) {
                auto* out = static_cast<std::optional<std::string>*>(data);
                *out = info != nullptr && info->default_sink_name != nullptr ? info->default_sink_name : "";
            },
            &name);
        if (!finish(operation) || !name) return std::nullopt;
        return name;
    }

    // Runs a change and reports whether the server accepted it.
    template <class Start>
    bool change(Start start) {
        if (!connect()) return false;
        Locked lock(*this);
        int success = 0;
        auto* operation = start([](pa_context*, int accepted, void* data) { *static_cast<int*>(data) = accepted; },
                                &success);
        return finish(operation) && success != 0;
    }

    // ---- Listeners -------------------------------------------------------------

    void queueFor(os::AudioObjectID object, const std::vector<std::uint32_t>& selectors) {
        // Runs on the event thread while it holds the mainloop lock; it only copies matching
        // blocks into `due` and never calls them.
        std::lock_guard lock(listenerLock);
        for (const auto& listener : listeners)
            if (listener.object == object &&
                std::find(selectors.begin(), selectors.end(), listener.address.selector) != selectors.end())
                due.push_back(listener.block);
        wake.notify_all();
    }

    void deliver() {
        std::unique_lock lock(listenerLock);
        for (;;) {
            wake.wait(lock, [&] { return stopping || !due.empty(); });
            if (stopping) return;
            auto block = std::move(due.front());
            due.pop_front();
            // The lock is released while a block runs, so queueFor on the event thread is not held
            // up and a block may call back into this object.
            lock.unlock();
            block();
            lock.lock();
        }
    }

    // Event thread: the server's default sink after a server event.
    static void onServerInfo(pa_context*, const pa_server_info* info, void* self) {
        auto& state = *static_cast<State*>(self);
        std::string name = info != nullptr && info->default_sink_name != nullptr ? info->default_sink_name : "";
        // Any server event triggers this, so the default-output listeners are notified only when
        // the name actually changed.
        if (name == state.lastDefaultSink) return;
        state.lastDefaultSink = name;
        state.queueFor(os::kAudioObjectSystemObject, {kDefaultOutput});
    }

    // Event thread: a sink that changed, compared with what was heard before.
    static void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* self) {
        if (eol != 0 || info == nullptr) return;
        auto& state = *static_cast<State*>(self);
        auto object = objectOf(info->index);
        if (!object) return;
        Heard now{info->volume, info->mute != 0, info->description != nullptr ? info->description : ""};
        auto known = state.heard.find(info->index);
        std::vector<std::uint32_t> selectors;
        // A sink with no earlier entry reports every selector. For a known sink whose volume
        // changed but whose mute and description did not, only kMainVolume and kVolume listeners
        // are queued.
        if (known == state.heard.end() || !pa_cvolume_equal(&known->second.volume, &now.volume))
            selectors.insert(selectors.end(), {kMainVolume, kVolume});
        if (known == state.heard.end() || known->second.muted != now.muted) selectors.push_back(kMute);
        if (known == state.heard.end() || known->second.description != now.description) selectors.push_back(kName);
        state.heard[info->index] = now;
        if (!selectors.empty()) state.queueFor(*object, selectors);
    }

    static void onEvent(pa_context* context, pa_subscription_event_type_t event, std::uint32_t index, void* self) {
        auto& state = *static_cast<State*>(self);
        auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            if (auto* operation = pa_context_get_server_info(context, onServerInfo, self))
                pa_operation_unref(operation);
        } else if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
            // Sinks appearing or disappearing change the system object's device list.
            if (type == PA_SUBSCRIPTION_EVENT_NEW || type == PA_SUBSCRIPTION_EVENT_REMOVE)
                state.queueFor(os::kAudioObjectSystemObject, {kDevices});
            // A removed sink's cache entry is dropped so a later sink reusing the index is treated
            // as new. Any other sink event fetches fresh info to compare in onSinkInfo.
            if (type == PA_SUBSCRIPTION_EVENT_REMOVE) state.heard.erase(index);
            else if (auto* operation = pa_context_get_sink_info_by_index(context, index, onSinkInfo, self))
                pa_operation_unref(operation);
        }
    }

    // Subscribes to the server's sink and server events, once; what is heard
    // from then on is compared with the state of this moment.
    bool subscribe() {
        if (subscribed) return true;
        // The baseline is taken before subscribing, so the first events are compared with the
        // server's current state instead of reported as changes.
        auto current = sinks();
        auto defaultName = defaultSinkName();
        if (!current || !defaultName) return false;
        Locked lock(*this);
        lastDefaultSink = *defaultName;
        for (const auto& sink : *current) heard[sink.index] = {sink.volume, sink.muted, sink.description};
        pa_context_set_subscribe_callback(context, onEvent, this);
        int success = 0;
        auto* operation = pa_context_subscribe(
            context, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER),
            [](pa_context*, int accepted, void* data) { *static_cast<int*>(data) = accepted; }, &success);
        if (!finish(operation) || success == 0) return false;
        subscribed = true;
        // The delivery thread is started once and lives until the destructor stops it.
        if (!deliverer.joinable()) deliverer = std::thread([this] { deliver(); });
        return true;
    }

    // ---- Properties ------------------------------------------------------------

    Value value(os::AudioObjectID object, const os::AudioPropertyAddress& address) {
        // Global properties require the global scope and element 0. Output properties check their
        // element per selector below.
        const bool global = address.scope == kGlobal && address.element == 0;
        const bool output = address.scope == kOutput;
        const auto selector = address.selector;
        if (object == os::kAudioObjectSystemObject) {
            if (selector == kDevices && global) {
                // Each read asks the server again; nothing here is cached between calls.
                auto all = sinks();
                if (!all) return {os::kAudioHardwareUnspecifiedError, {}};
                std::vector<std::uint8_t> ids;
                for (const auto& sink : *all)
                    if (auto id = objectOf(sink.index)) {
                        auto bytes = word(*id);
                        ids.insert(ids.end(), bytes.begin(), bytes.end());
                    }
                return {os::kAudioHardwareNoError, ids};
            }
            if (selector == kDefaultOutput && global) {
                auto name = defaultSinkName();
                auto all = name ? sinks() : std::nullopt;
                if (!all) return {os::kAudioHardwareUnspecifiedError, {}};
                // 0 is returned when no sink's name matches the default name, including when the
                // server has no default.
                os::AudioObjectID id = 0;  // no default sink
                for (const auto& sink : *all)
                    if (sink.name == *name) id = objectOf(sink.index).value_or(0);
                return {os::kAudioHardwareNoError, word(id)};
            }
            return {os::kAudioHardwareUnknownPropertyError, {}};
        }
        auto index = sinkIndexOf(object);
        if (!index) return {os::kAudioHardwareBadObjectError, {}};
        auto found = sink(*index);
        if (!found) return {os::kAudioHardwareUnspecifiedError, {}};
        if (!*found) return {os::kAudioHardwareBadObjectError, {}};
        const Sink& device = **found;
        const std::uint32_t channels = device.volume.channels;
        if (selector == kName && global) return {os::kAudioHardwareNoError, text(device.description)};
        if (selector == kUID && global) return {os::kAudioHardwareNoError, text(device.name)};
        if (selector == kTransport && global) return {os::kAudioHardwareNoError, word(device.transport)};
        if (selector == kStreams && output && address.element == 0)
            return {os::kAudioHardwareNoError, streamConfiguration(channels)};
        if (selector == kMainVolume && output && address.element == 0)
            return {os::kAudioHardwareNoError, scalar(mainLevelOf(device.volume))};
        // Per-channel volume uses elements 1...channels; for a stereo sink, elements 1 and 2 read
        // values[0] and values[1].
        if (selector == kVolume && output && address.element >= 1 && address.element <= channels)
            return {os::kAudioHardwareNoError, scalar(levelOf(device.volume.values[address.element - 1]))};
        if (selector == kMute && output && address.element == 0)
            return {os::kAudioHardwareNoError, word(device.muted ? 1 : 0)};
        return {os::kAudioHardwareUnknownPropertyError, {}};
    }

    os::OSStatus write(os::AudioObjectID object, const os::AudioPropertyAddress& address, std::uint32_t raw) {
        // Reading the property first makes writes fail exactly as reads would for unknown objects,
        // selectors or elements. This also guarantees the element index used below is in range.
        auto found = value(object, address);
        if (found.status != os::kAudioHardwareNoError) return found.status;
        const auto selector = address.selector;
        float level = 0;
        // The 32-bit raw value is read as a float's bits for volume. For the default output it is
        // an object ID, and for mute any nonzero value.
        std::memcpy(&level, &raw, sizeof level);
        if (object == os::kAudioObjectSystemObject) {
            if (selector != kDefaultOutput) return os::kAudioHardwareIllegalOperationError;
            auto index = sinkIndexOf(raw);
            // A raw value that is not a sink ID is treated like a missing sink and gives a
            // bad-object error.
            auto target = index ? sink(*index) : std::optional<std::optional<Sink>>(std::optional<Sink>());
            if (!target) return os::kAudioHardwareUnspecifiedError;
            if (!*target) return os::kAudioHardwareBadObjectError;
            const std::string name = (*target)->name;
            return change([&](auto done, void* data) {
                       return pa_context_set_default_sink(context, name.c_str(), done, data);
                   })
                       ? os::kAudioHardwareNoError
                       : os::kAudioHardwareUnspecifiedError;
        }
        // Cannot be empty: value() above already resolved this object to a sink.
        const std::uint32_t index = *sinkIndexOf(object);
        bool accepted = false;
        if (selector == kMainVolume || selector == kVolume) {
            if (!std::isfinite(level)) return os::kAudioHardwareIllegalOperationError;
            auto current = sink(index);
            if (!current) return os::kAudioHardwareUnspecifiedError;
            if (!*current) return os::kAudioHardwareBadObjectError;
            pa_cvolume volume = (*current)->volume;
            // Main volume sets every channel to the same level; a per-channel write changes only
            // that channel and keeps the others.
            if (selector == kMainVolume) pa_cvolume_set(&volume, volume.channels, volumeOf(level));
            else volume.values[address.element - 1] = volumeOf(level);
            accepted = change([&](auto done, void* data) {
                return pa_context_set_sink_volume_by_index(context, index, &volume, done, data);
            });
        } else if (selector == kMute) {
            accepted = change([&](auto done, void* data) {
                return pa_context_set_sink_mute_by_index(context, index, raw != 0 ? 1 : 0, done, data);
            });
        } else {
            // Readable sink properties such as name, UID, transport and streams cannot be written.
            return os::kAudioHardwareIllegalOperationError;
        }
        return accepted ? os::kAudioHardwareNoError : os::kAudioHardwareUnspecifiedError;
    }
};

// ---- Transport -------------------------------------------------------------------

os::ReadinessCheck PulseAudioDevices::readiness() {
    // Quiet so a failed connection is reported in the check's text instead of on stderr. Because
    // the link result is kept, a later readiness call repeats the first outcome.
    state_->quiet = true;
    bool ok = state_->connect();
    state_->quiet = false;
    return {"Sound server", ok, ok ? "answers (" + State::serverName() + ")" : "no answer: " + state_->failure};
}

std::uint32_t PulseAudioDevices::transportOf(const SinkFacts& facts) {
    // Missing properties read as an empty string, which matches none of the comparisons below.
    auto property = [&](const char* key) {
        auto it = facts.properties.find(key);
        return it == facts.properties.end() ? std::string() : lowercased(it->second);
    };
    const auto bus = property(PA_PROP_DEVICE_BUS);
    const auto formFactor = property(PA_PROP_DEVICE_FORM_FACTOR);
    const std::string names[] = {formFactor, lowercased(facts.portName), property(PA_PROP_DEVICE_PROFILE_NAME)};
    auto named = [&](std::string_view word) {
        return std::any_of(std::begin(names), std::end(names),
                           [&](const std::string& name) { return name.find(word) != std::string::npos; });
    };

    // The bus property wins over every other clue; only when it names none of these are port and
    // profile names searched.
    if (bus == "displayport") return fourCC("dprt");
    if (bus == "hdmi") return fourCC("hdmi");
    if (bus == "bluetooth") return fourCC("blue");
    if (bus == "usb") return fourCC("usb ");
    if (bus == "firewire") return fourCC("fwir");
    if (named("displayport")) return fourCC("dprt");
    // HDMI is checked before "pci", so a PCI card whose port type or name says HDMI reports HDMI
    // rather than "pci ".
    if (facts.portType == PA_DEVICE_PORT_TYPE_HDMI || named("hdmi")) return fourCC("hdmi");
    if (bus == "pci") {
        // A PCI sink counts as built-in when its form factor is internal or speaker, or its active
        // port is a speaker.
        bool builtin = formFactor == "internal" || formFactor == "speaker" ||
                       facts.portType == PA_DEVICE_PORT_TYPE_SPEAKER;
        return builtin ? fourCC("bltn") : fourCC("pci ");
    }
    const auto deviceClass = property(PA_PROP_DEVICE_CLASS);
    // Anything not flagged as hardware, or marked abstract, filter or virtual, is reported as
    // virtual; all remaining sinks get 0.
    if (!facts.hardware || deviceClass == "abstract" || deviceClass == "filter" || property("node.virtual") == "true")
        return fourCC("virt");
    return 0;
}

// ---- The property model -----------------------------------------------------------

PulseAudioDevices::PulseAudioDevices() : state_(std::make_unique<State>()) {}
PulseAudioDevices::~PulseAudioDevices() = default;

bool PulseAudioDevices::hasProperty(os::AudioObjectID object, const os::AudioPropertyAddress& address) {
    // `calls` serializes public calls, since State's connection and request helpers assume one
    // caller at a time.
    std::lock_guard lock(state_->calls);
    auto status = state_->value(object, address).status;
    return status == os::kAudioHardwareNoError;
}

os::OSStatus PulseAudioDevices::propertyDataSize(os::AudioObjectID object, const os::AudioPropertyAddress& address,
                                                 std::uint32_t& size) {
    std::lock_guard lock(state_->calls);
    auto found = state_->value(object, address);
    if (found.status == os::kAudioHardwareNoError) size = static_cast<std::uint32_t>(found.bytes.size());
    return found.status;
}

os::OSStatus PulseAudioDevices::propertyData(os::AudioObjectID object, const os::AudioPropertyAddress& address,
                                             std::uint32_t& size, void* data) {
    std::lock_guard lock(state_->calls);
    auto found = state_->value(object, address);
    if (found.status != os::kAudioHardwareNoError) return found.status;
    // A successful read with null data is a size error; size queries go through propertyDataSize.
    if (data == nullptr) return os::kAudioHardwareBadPropertySizeError;
    if (address.selector == kDevices) {
        // A sink that appeared since the size was asked for: the IDs that fit.
        found.bytes.resize(std::min<std::size_t>(found.bytes.size(), size / sizeof(os::AudioObjectID) *
                                                                         sizeof(os::AudioObjectID)));
    } else if (size < found.bytes.size()) {
        // Other properties are never truncated; too small a buffer fails without copying.
        return os::kAudioHardwareBadPropertySizeError;
    }
    if (!found.bytes.empty()) std::memcpy(data, found.bytes.data(), found.bytes.size());
    size = static_cast<std::uint32_t>(found.bytes.size());
    return os::kAudioHardwareNoError;
}

os::OSStatus PulseAudioDevices::setPropertyData(os::AudioObjectID object, const os::AudioPropertyAddress& address,
                                                std::uint32_t size, const void* data) {
    std::lock_guard lock(state_->calls);
    std::uint32_t raw = 0;
    // Every writable property is exactly 32 bits wide, so any other size is rejected before
    // reaching write().
    if (data == nullptr || size != sizeof raw) return os::kAudioHardwareBadPropertySizeError;
    std::memcpy(&raw, data, sizeof raw);
    return state_->write(object, address, raw);
}

os::OSStatus PulseAudioDevices::addPropertyListener(os::AudioObjectID object, const os::AudioPropertyAddress& address,
                                                    std::function<void()> listener) {
    std::lock_guard lock(state_->calls);
    if (!listener) return os::kAudioHardwareIllegalOperationError;
    // Only properties that can be read now may be listened to.
    auto found = state_->value(object, address);
    if (found.status != os::kAudioHardwareNoError) return found.status;
    // Subscribing before registering means a listener never sits registered with no events
    // arriving for it.
    if (!state_->subscribe()) return os::kAudioHardwareUnspecifiedError;
    // listenerLock guards `listeners` because the event thread reads them in queueFor.
    std::lock_guard listeners(state_->listenerLock);
    state_->listeners.push_back({object, address, std::move(listener)});
    return os::kAudioHardwareNoError;
}

}  // namespace halvane::host

// The sound server's module (linux/HostModules.h).
extern "C" __attribute__((visibility("default"))) halvane::host::SoundServer* halvane_module_sound_server() {
    // The caller owns the returned object; no connection is made until the first property call.
    return new halvane::host::PulseAudioDevices();
}
