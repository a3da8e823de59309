// KWin's output protocols over libwayland-client. The bindings come from the
// protocol files of plasma-wayland-protocols through wayland-scanner at build
// time. Every event of every device goes into OutputEvents; a configuration
// is one kde_output_configuration_v2 answered by `applied` or `failed`.
#include "host/kde/KWinOutputs.h"

#include <poll.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "kde-output-device-v2-client-protocol.h"
#include "kde-output-management-v2-client-protocol.h"
#include "kde-output-order-v1-client-protocol.h"
#include "dpms-client-protocol.h"
#include "os/Messages.h"

namespace halvane::host {

// ---- The parser ----------------------------------------------------------------

OutputEvents::Device* OutputEvents::device(const void* handle) {
    // A linear search over the devices in announcement order. Unknown handles give null, and every
    // setter below then drops the event.
    for (auto& [h, d] : devices_)
        if (h == handle) return &d;
    return nullptr;
}

// A repeated announcement is ignored. The generation is not bumped, so a new device becomes
// visible only at its first done.
void OutputEvents::deviceAdded(const void* handle) {
    if (device(handle) != nullptr) return;
    Device d;
    d.pending.handle = handle;
    devices_.emplace_back(handle, std::move(d));
}
// Also forgets which modes belonged to the device, so late mode events for it find no owner. The
// generation is bumped so waitForChange wakes.
void OutputEvents::deviceRemoved(const void* handle) {
    std::erase_if(devices_, [&](const auto& entry) { return entry.first == handle; });
    std::erase_if(modeOwners_, [&](const auto& entry) { return entry.second == handle; });
    ++generation_;
}
// Only the pending copy changes. Readers see it after the device's done.
void OutputEvents::geometry(const void* handle, std::int32_t x, std::int32_t y, std::int32_t physicalWidth,
                            std::int32_t physicalHeight, const std::string& make, const std::string& model,
                            std::int32_t transform) {
    if (auto* d = device(handle)) {
        d->pending.x = x;
        d->pending.y = y;
        d->pending.physicalWidth = physicalWidth;
        d->pending.physicalHeight = physicalHeight;
        d->pending.make = make;
        d->pending.model = model;
        d->pending.transform = transform;
    }
}
// The mode starts with only its handle. Its size, refresh and preferred flag arrive later on the
// mode object itself and reach the device through `modeOwners_`.
void OutputEvents::mode(const void* handle, const void* mode) {
    if (auto* d = device(handle)) {
        KdeMode m;
        m.handle = mode;
        d->pending.modes.push_back(m);
        modeOwners_[mode] = handle;
    }
}
// Events for a mode of a removed or unknown device are ignored. Only the pending copy is updated,
// and `current` follows at the next done.
void OutputEvents::modeSize(const void* mode, std::int32_t width, std::int32_t height) {
    auto owner = modeOwners_.find(mode);
    if (owner == modeOwners_.end()) return;
    if (auto* d = device(owner->second))
        for (auto& m : d->pending.modes)
            if (m.handle == mode) {
                m.width = width;
                m.height = height;
            }
}
void OutputEvents::modeRefresh(const void* mode, std::int32_t millihertz) {
    auto owner = modeOwners_.find(mode);
    if (owner == modeOwners_.end()) return;
    if (auto* d = device(owner->second))
        for (auto& m : d->pending.modes)
            if (m.handle == mode) m.refresh = millihertz;
}
void OutputEvents::modePreferred(const void* mode) {
    auto owner = modeOwners_.find(mode);
    if (owner == modeOwners_.end()) return;
    if (auto* d = device(owner->second))
        for (auto& m : d->pending.modes)
            if (m.handle == mode) m.preferred = true;
}
// The mode is dropped from both the pending and the current copy, because its proxy is destroyed
// straight after. Neither copy keeps its handle, and the generation is not bumped.
void OutputEvents::modeRemoved(const void* mode) {
    auto owner = modeOwners_.find(mode);
    if (owner == modeOwners_.end()) return;
    if (auto* d = device(owner->second)) {
        std::erase_if(d->pending.modes, [&](const KdeMode& m) { return m.handle == mode; });
        std::erase_if(d->current.modes, [&](const KdeMode& m) { return m.handle == mode; });
    }
    modeOwners_.erase(owner);
}
void OutputEvents::currentMode(const void* handle, const void* mode) {
    if (auto* d = device(handle)) d->pending.currentMode = mode;
}
void OutputEvents::scale(const void* handle, double factor) {
    if (auto* d = device(handle)) d->pending.scale = factor;
}
// Text that is not valid base64 leaves the EDID empty rather than keeping stale bytes.
void OutputEvents::edid(const void* handle, const std::string& base64) {
    if (auto* d = device(handle)) d->pending.edid = decodeBase64(base64).value_or(os::Bytes{});
}
void OutputEvents::enabled(const void* handle, bool on) {
    if (auto* d = device(handle)) d->pending.enabled = on;
}
void OutputEvents::uuid(const void* handle, const std::string& text) {
    if (auto* d = device(handle)) d->pending.uuid = text;
}
void OutputEvents::serialNumber(const void* handle, const std::string& text) {
    if (auto* d = device(handle)) d->pending.serial = text;
}
void OutputEvents::eisaId(const void* handle, const std::string& text) {
    if (auto* d = device(handle)) d->pending.eisaId = text;
}
void OutputEvents::name(const void* handle, const std::string& text) {
    if (auto* d = device(handle)) d->pending.name = text;
}
// The whole pending state becomes current at once, so readers never see half an update. `pending`
// keeps its values, so later partial updates build on the last full state.
void OutputEvents::done(const void* handle) {
    if (auto* d = device(handle)) {
        d->current = d->pending;
        d->complete = true;
        ++generation_;
    }
}
// Names collect until orderDone, which replaces the whole order.
void OutputEvents::orderOutput(const std::string& name) { pendingOrder_.push_back(name); }
void OutputEvents::orderDone() {
    // The generation is bumped only on a real change. For example, a repeated ["DP-1", "HDMI-A-1"]
    // wakes no waiter.
    if (order_ != pendingOrder_) ++generation_;
    order_ = std::move(pendingOrder_);
    // Cleared after the move, so the next batch starts empty whatever state the moved-from vector
    // was left in.
    pendingOrder_.clear();
}

// Includes only devices that have had at least one done, in announcement order.
std::vector<KdeOutput> OutputEvents::outputs() const {
    std::vector<KdeOutput> list;
    for (const auto& [handle, d] : devices_)
        if (d.complete) list.push_back(d.current);
    return list;
}

// Each character adds 6 bits, and a byte is emitted whenever 8 or more are held. For "TWE=": T
// (19) and W (22) give 12 bits and emit 1238 >> 4 = 77 ("M"); E (4) then emits (79236 >> 2) & 0xFF
// = 97 ("a"); "=" is skipped. The result is "Ma".
std::optional<os::Bytes> decodeBase64(const std::string& text) {
    os::Bytes bytes;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z') value = c - 'A';
        else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
        else if (c >= '0' && c <= '9') value = c - '0' + 52;
        else if (c == '+') value = 62;
        else if (c == '/') value = 63;
        else if (c == '=' || c == '\n' || c == '\r') continue;
        else return std::nullopt;
        // Only the lowest bits not yet emitted are ever read, so high bits dropping off the 32-bit
        // value do not change the bytes.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
        }
    }
    // Fewer than 8 leftover bits at the end are dropped.
    return bytes;
}

namespace {

// Puts the separator between names only, never before the first.
std::string joined(const std::vector<std::string>& names, const char* separator) {
    std::string text;
    for (const auto& n : names) text += (text.empty() ? "" : separator) + n;
    return text;
}

std::string dpmsModeName(std::uint32_t mode) {
    switch (mode) {
        case 0: return "On";
        case 1: return "Standby";
        case 2: return "Suspend";
        case kDpmsOff: return "Off";
        default: return std::to_string(mode);
    }
}

}  // namespace

// Sorts each output into exactly one group: unanswered, then unsupported, then awake (supported
// but not Off). For example, A unsupported and B reporting Off: not every output is unsupported,
// so the result is notOff, naming A only.
PowerSaving powerSavingOf(const std::vector<DpmsState>& outputs, int waitedSeconds) {
    if (outputs.empty())
        return {PowerSaving::Outcome::unavailable,
                os::localized("KWin 没有可以休眠的输出", "KWin shows no output that could be put to sleep")};
    std::vector<std::string> unsupported, unanswered, awake;
    for (const auto& o : outputs) {
        if (!o.answered) unanswered.push_back(o.output);
        else if (!o.supported) unsupported.push_back(o.output);
        else if (o.mode != kDpmsOff) awake.push_back(o.output + " (" + dpmsModeName(o.mode) + ")");
    }
    // Only when every output is unsupported is saving unavailable. If every output is unanswered,
    // the result is notOff instead.
    if (unsupported.size() == outputs.size())
        return {PowerSaving::Outcome::unavailable,
                os::localized("KWin 不支持让 " + joined(unsupported, "、") + " 省电（DPMS），无法让显示器休眠",
                              "KWin supports no power saving (DPMS) on " + joined(unsupported, ", ") +
                                  ": the displays cannot be put to sleep")};
    // Off requires each output to have answered, be supported and report Off.
    if (unsupported.empty() && unanswered.empty() && awake.empty()) return {PowerSaving::Outcome::off, {}};
    auto seconds = std::to_string(waitedSeconds);
    std::vector<std::string> zh, en;
    if (!unsupported.empty()) {
        zh.push_back(joined(unsupported, "、") + " 不支持省电（DPMS）");
        en.push_back(joined(unsupported, ", ") + " supports no power saving (DPMS)");
    }
    if (!awake.empty()) {
        zh.push_back(joined(awake, "、") + " 等了 " + seconds + " 秒仍未报告 Off");
        en.push_back(joined(awake, ", ") + " did not report Off within " + seconds + " s");
    }
    if (!unanswered.empty()) {
        zh.push_back(joined(unanswered, "、") + " 在 " + seconds + " 秒内没有回答");
        en.push_back(joined(unanswered, ", ") + " gave no answer within " + seconds + " s");
    }
    return {PowerSaving::Outcome::notOff, os::localized("KWin 没有让每台显示器休眠：" + joined(zh, "；"),
                                                        "KWin did not put every display to sleep: " + joined(en, "; "))};
}

// ---- The Wayland client ----------------------------------------------------------

namespace {

// Ends the run with a lost-machine failure, so callers never see a dead display afterwards.
[[noreturn]] void compositorWentAway() {
    os::endRun(os::MachineFailure::lost,
               os::localized("KWin 的输出管理（kde_output_management_v2）随合成器一起消失了",
                             "KWin's output management (kde_output_management_v2) went away with the compositor"));
}

// One Wayland connection, made by reach and kept until destruction. All events are dispatched on
// the calling thread inside dispatchUntil, which feeds `events_`. state, apply, waitForChange,
// powerSave and describe all use `display_` without checking it, so reach must have succeeded
// first.
class WaylandOutputs final : public OutputManagement {
public:
    // How long KWin may take to answer a round trip or a configuration.
    static constexpr int kAnswerSeconds = 10;

    // Nothing to do if reach never connected. Device proxies are destroyed before the registry and
    // the connection.
    ~WaylandOutputs() override {
        if (display_ == nullptr) return;
        for (auto* d : devices_) kde_output_device_v2_destroy(d);
        if (order_ != nullptr) kde_output_order_v1_destroy(order_);
        if (management_ != nullptr) kde_output_management_v2_destroy(management_);
        if (registry_ != nullptr) wl_registry_destroy(registry_);
        wl_display_disconnect(display_);
    }

    bool reach(std::string& error) override {
        // Once connected, later calls return true without reconnecting.
        if (display_ != nullptr) return true;
        const char* name = std::getenv("WAYLAND_DISPLAY");
        // wl_display_connect(nullptr) reads WAYLAND_DISPLAY itself. Checking first makes an unset
        // variable its own error instead of whatever socket libwayland would otherwise try.
        if (name == nullptr || *name == '\0') {
            error = os::localized("找不到 Wayland 合成器：没有设置 WAYLAND_DISPLAY",
                                  "no Wayland compositor found: WAYLAND_DISPLAY is not set");
            return false;
        }
        socket_ = name;
        display_ = wl_display_connect(nullptr);
        if (display_ == nullptr) {
            error = os::localized("无法连接 WAYLAND_DISPLAY 指定的 Wayland 合成器（" + socket_ + "）：" + std::strerror(errno),
                                  "cannot reach the Wayland compositor at WAYLAND_DISPLAY (" + socket_ +
                                      "): " + std::strerror(errno));
            return false;
        }
        registry_ = wl_display_get_registry(display_);
        wl_registry_add_listener(registry_, &kRegistryListener, this);
        // The globals, then the devices' first events.
        if (!roundtrip() || !roundtrip()) {
            error = os::localized("Wayland 合成器（" + socket_ + "）在 " + std::to_string(kAnswerSeconds) + " 秒内没有应答",
                                  "the Wayland compositor (" + socket_ + ") did not answer within " +
                                      std::to_string(kAnswerSeconds) + " s");
            // Disconnecting and clearing `display_` lets a later reach try again.
            wl_display_disconnect(display_);
            display_ = nullptr;
            return false;
        }
        // A zero device version means no kde_output_device_v2 was announced.
        if (management_ == nullptr || deviceVersion_ == 0) {
            error = os::localized("WAYLAND_DISPLAY 指定的合成器（" + socket_ +
                                      "）不提供 KWin 的输出协议（kde_output_device_v2、kde_output_management_v2）",
                                  "the compositor at WAYLAND_DISPLAY (" + socket_ +
                                      ") does not offer KWin's output protocols (kde_output_device_v2, kde_output_management_v2)");
            return false;
        }
        return true;
    }

    // A round trip takes in every event sent so far. The returned reference reflects later calls
    // too.
    const OutputEvents& state() override {
        if (!roundtrip()) compositorSilent("它的输出", "its outputs");
        return events_;
    }

    // Every setting enables or disables its device and positions it. Mode, scale and transform are
    // sent only for enabled devices, and a null mode leaves the current one.
    bool apply(const std::vector<OutputSetting>& settings, std::string& error) override {
        auto* config = kde_output_management_v2_create_configuration(management_);
        Answer answer;
        kde_output_configuration_v2_add_listener(config, &kConfigurationListener, &answer);
        for (const auto& s : settings) {
            auto* device = const_cast<kde_output_device_v2*>(static_cast<const kde_output_device_v2*>(s.device));
            kde_output_configuration_v2_enable(config, device, s.enabled ? 1 : 0);
            kde_output_configuration_v2_position(config, device, s.x, s.y);
            if (!s.enabled) continue;
            if (s.mode != nullptr)
                kde_output_configuration_v2_mode(
                    config, device, const_cast<kde_output_device_mode_v2*>(static_cast<const kde_output_device_mode_v2*>(s.mode)));
            kde_output_configuration_v2_scale(config, device, wl_fixed_from_double(s.scale));
            kde_output_configuration_v2_transform(config, device, s.transform);
        }
        // The main display: a priority for each output (1 is main; KWin fails
        // an order that leaves any output out, even one switched off) where
        // the compositor takes priorities, else its primary output.
        for (const auto& s : settings) {
            // Zero means this output takes no part in the order.
            if (s.priority == 0) continue;
            auto* device = const_cast<kde_output_device_v2*>(static_cast<const kde_output_device_v2*>(s.device));
            // Version 3 takes a priority for each output. Version 2 only marks priority 1 as
            // primary, and only if that output is enabled. Version 1 gets no main display at all.
            if (managementVersion_ >= 3) kde_output_configuration_v2_set_priority(config, device, s.priority);
            else if (managementVersion_ >= 2 && s.priority == 1 && s.enabled) kde_output_configuration_v2_set_primary_output(config, device);
        }
        kde_output_configuration_v2_apply(config);
        // Silence for kAnswerSeconds ends the run.
        if (!dispatchUntil([&] { return answer.given; }, kAnswerSeconds * 1000)) compositorSilent("配置", "the configuration");
        kde_output_configuration_v2_destroy(config);
        // The devices' new state comes with their events; a round trip takes them in.
        if (!roundtrip()) compositorSilent("它的输出", "its outputs");
        // Set only on failure. This message is not localized.
        if (!answer.applied) error = "the compositor answered failed";
        return answer.applied;
    }

    // True as soon as any done, device removal or changed order arrives. False when the wait runs
    // out with none.
    bool waitForChange(int milliseconds) override {
        auto before = events_.generation();
        return dispatchUntil([&] { return events_.generation() != before; }, milliseconds);
    }

    PowerSaving powerSave() override {
        if (dpmsGlobal_ == 0)
            return {PowerSaving::Outcome::unavailable,
                    os::localized("KWin 不提供它的省电协议（org_kde_kwin_dpms_manager），无法让显示器休眠",
                                  "KWin does not offer its power-saving protocol (org_kde_kwin_dpms_manager): the displays "
                                  "cannot be put to sleep")};
        // Bound at version 1 for this call only, and destroyed before it returns.
        auto* manager = static_cast<org_kde_kwin_dpms_manager*>(
            wl_registry_bind(registry_, dpmsGlobal_, &org_kde_kwin_dpms_manager_interface, 1));
        // The listeners hold the watches' addresses, so they stay where they are.
        std::vector<std::unique_ptr<DpmsWatch>> watched;
        // Each wl_output is bound at its announced version, capped at 4. Version 4 is the one that
        // sends the name event.
        for (const auto& [id, version] : outputGlobals_) {
            auto w = std::make_unique<DpmsWatch>();
            // A fallback name. outputName replaces it if the output sends a non-empty name.
            w->state.output = "wl_output " + std::to_string(id);
            w->output = static_cast<wl_output*>(wl_registry_bind(registry_, id, &wl_output_interface, std::min(version, 4u)));
            wl_output_add_listener(w->output, &kOutputListener, &w->state);
            w->dpms = org_kde_kwin_dpms_manager_get(manager, w->output);
            org_kde_kwin_dpms_add_listener(w->dpms, &kDpmsListener, w.get());
            watched.push_back(std::move(w));
        }
        // With no outputs, every wait is met at once, and powerSavingOf reports unavailable.
        auto all = [&](auto&& test) {
            return std::all_of(watched.begin(), watched.end(), [&](const auto& w) { return test(*w); });
        };
        // Each reports whether it is supported and its mode, then the mode
        // it goes to after the request.
        dispatchUntil([&] { return all([](const DpmsWatch& w) { return w.state.answered; }); }, kDpmsWaitMilliseconds);
        // Off is requested only from outputs that said they support it.
        for (auto& w : watched)
            if (w->state.supported) org_kde_kwin_dpms_set(w->dpms, kDpmsOff);
        dispatchUntil([&] { return all([](const DpmsWatch& w) { return !w.state.supported || w.state.mode == kDpmsOff; }); },
                      kDpmsWaitMilliseconds);
        std::vector<DpmsState> states;
        for (auto& w : watched) {
            states.push_back(w->state);
            org_kde_kwin_dpms_release(w->dpms);
            // Release (available from version 3) lets the compositor drop its side too. Older
            // versions can only destroy the proxy locally.
            if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(w->output)) >= WL_OUTPUT_RELEASE_SINCE_VERSION)
                wl_output_release(w->output);
            else
                wl_output_destroy(w->output);
        }
        org_kde_kwin_dpms_manager_destroy(manager);
        // No further dispatch follows, so the release requests are flushed here. A full socket
        // (EAGAIN) is tolerated.
        if (wl_display_flush(display_) < 0 && errno != EAGAIN) compositorWentAway();
        // Named in the same order whatever order KWin announced them in.
        std::sort(states.begin(), states.end(), [](const DpmsState& a, const DpmsState& b) { return a.output < b.output; });
        // 3000 ms gives 3 in the messages.
        return powerSavingOf(states, kDpmsWaitMilliseconds / 1000);
    }

    // The socket name, the bound protocol versions, and whether an output order is followed.
    std::string describe() override {
        return socket_ + ", kde_output_device_v2 " + std::to_string(deviceVersion_) + ", kde_output_management_v2 " +
               std::to_string(managementVersion_) + (order_ != nullptr ? ", kde_output_order_v1" : "");
    }

private:
    // `given` is set by either event. `applied` is set only by success.
    struct Answer {
        bool given = false, applied = false;
    };

    // How long each step of putting the outputs to sleep waits for KWin.
    static constexpr int kDpmsWaitMilliseconds = 3000;

    // Reads and dispatches the compositor's events until `done` holds (true)
    // or `milliseconds` have passed (false).
    // One round trip, within kAnswerSeconds: false when the compositor did not
    // answer in time (one that frozen keeps its socket open).
    bool roundtrip() {
        // Sends a sync request and waits for its done. The callback is destroyed whatever happens,
        // so a late answer cannot write to the local flag after this returns.
        bool done = false;
        static constexpr wl_callback_listener kDone{
            [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }};
        auto* callback = wl_display_sync(display_);
        wl_callback_add_listener(callback, &kDone, &done);
        bool answered = dispatchUntil([&] { return done; }, kAnswerSeconds * 1000);
        wl_callback_destroy(callback);
        return answered;
    }

    // Ends the run. A compositor that has stopped answering counts as lost.
    [[noreturn]] static void compositorSilent(const std::string& whatZh, const std::string& what) {
        auto seconds = std::to_string(kAnswerSeconds);
        os::endRun(os::MachineFailure::lost,
                   os::localized("KWin 在 " + seconds + " 秒内没有回答（" + whatZh + "）",
                                 "KWin did not answer within " + seconds + " s (" + what + ")"));
    }

    // Follows libwayland's read protocol. Each successful prepare_read is followed by exactly one
    // read_events or cancel_read. The queue is drained before each prepare, and `done` is tested
    // before blocking, so a condition already met returns even with 0 ms. Every connection error
    // ends the run.
    bool dispatchUntil(const std::function<bool()>& done, int milliseconds) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        for (;;) {
            // prepare_read fails while events are still queued, so they are dispatched until it
            // succeeds.
            while (wl_display_prepare_read(display_) != 0)
                if (wl_display_dispatch_pending(display_) < 0) compositorWentAway();
            if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
                wl_display_cancel_read(display_);
                compositorWentAway();
            }
            if (done()) {
                wl_display_cancel_read(display_);
                return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                wl_display_cancel_read(display_);
                return false;
            }
            pollfd fd{wl_display_get_fd(display_), POLLIN, 0};
            // A poll error or timeout cancels the read, and the loop re-checks `done` and the
            // deadline. A hung-up socket makes read_events fail below.
            int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
            if (ready > 0) {
                if (wl_display_read_events(display_) < 0) compositorWentAway();
                if (wl_display_dispatch_pending(display_) < 0) compositorWentAway();
            } else {
                wl_display_cancel_read(display_);
            }
        }
    }

    // Device globals are bound at version 2 at most and listened to with this object as data. Only
    // the first management (up to version 3) and order (version 1) globals are bound. wl_output
    // and DPMS globals are only remembered until powerSave needs them.
    static void global(void* data, wl_registry* registry, std::uint32_t id, const char* interface, std::uint32_t version) {
        auto* self = static_cast<WaylandOutputs*>(data);
        if (std::strcmp(interface, kde_output_device_v2_interface.name) == 0) {
            // Overwritten by each device, so it holds the last device's capped version.
            self->deviceVersion_ = std::min<std::uint32_t>(version, 2);
            auto* device = static_cast<kde_output_device_v2*>(
                wl_registry_bind(registry, id, &kde_output_device_v2_interface, self->deviceVersion_));
            self->devices_.push_back(device);
            // Lets globalRemove find the proxy from the global's id.
            self->globals_[id] = device;
            self->events_.deviceAdded(device);
            kde_output_device_v2_add_listener(device, &kDeviceListener, self);
        } else if (std::strcmp(interface, kde_output_management_v2_interface.name) == 0 && self->management_ == nullptr) {
            self->managementVersion_ = std::min<std::uint32_t>(version, 3);
            self->management_ = static_cast<kde_output_management_v2*>(
                wl_registry_bind(registry, id, &kde_output_management_v2_interface, self->managementVersion_));
        } else if (std::strcmp(interface, wl_output_interface.name) == 0) {
            self->outputGlobals_[id] = version;  // bound only to put the outputs to sleep
        } else if (std::strcmp(interface, org_kde_kwin_dpms_manager_interface.name) == 0) {
            self->dpmsGlobal_ = id;
        } else if (std::strcmp(interface, kde_output_order_v1_interface.name) == 0 && self->order_ == nullptr) {
            self->order_ = static_cast<kde_output_order_v1*>(wl_registry_bind(registry, id, &kde_output_order_v1_interface, 1));
            kde_output_order_v1_add_listener(self->order_, &kOrderListener, self);
        }
    }
    // Forgets wl_output and DPMS ids. For a device, it removes the device from the parser (bumping
    // the generation) and from `devices_` before destroying its proxy.
    static void globalRemove(void* data, wl_registry*, std::uint32_t id) {
        auto* self = static_cast<WaylandOutputs*>(data);
        self->outputGlobals_.erase(id);
        if (self->dpmsGlobal_ == id) self->dpmsGlobal_ = 0;
        auto found = self->globals_.find(id);
        if (found == self->globals_.end()) return;
        self->events_.deviceRemoved(found->second);
        std::erase(self->devices_, found->second);
        kde_output_device_v2_destroy(found->second);
        self->globals_.erase(found);
    }
    static constexpr wl_registry_listener kRegistryListener{global, globalRemove};

    // Every device, mode and order listener gets this object as `data`. Configuration and DPMS
    // listeners get their own state instead.
    static OutputEvents& of(void* data) { return static_cast<WaylandOutputs*>(data)->events_; }
    static void geometry(void* data, kde_output_device_v2* d, std::int32_t x, std::int32_t y, std::int32_t pw,
                         std::int32_t ph, std::int32_t, const char* make, const char* model, std::int32_t transform) {
        // Null strings from the compositor become empty, as in every handler below.
        of(data).geometry(d, x, y, pw, ph, make != nullptr ? make : "", model != nullptr ? model : "", transform);
    }
    static void currentMode(void* data, kde_output_device_v2* d, kde_output_device_mode_v2* mode) {
        of(data).currentMode(d, mode);
    }
    static void mode(void* data, kde_output_device_v2* d, kde_output_device_mode_v2* mode) {
        of(data).mode(d, mode);
        // Mode events reach the same parser through this listener.
        kde_output_device_mode_v2_add_listener(mode, &kModeListener, data);
    }
    static void done(void* data, kde_output_device_v2* d) { of(data).done(d); }
    static void scale(void* data, kde_output_device_v2* d, wl_fixed_t factor) {
        of(data).scale(d, wl_fixed_to_double(factor));
    }
    static void edid(void* data, kde_output_device_v2* d, const char* raw) { of(data).edid(d, raw != nullptr ? raw : ""); }
    static void enabled(void* data, kde_output_device_v2* d, std::int32_t on) { of(data).enabled(d, on != 0); }
    static void uuid(void* data, kde_output_device_v2* d, const char* text) { of(data).uuid(d, text != nullptr ? text : ""); }
    static void serial(void* data, kde_output_device_v2* d, const char* text) {
        of(data).serialNumber(d, text != nullptr ? text : "");
    }
    static void eisa(void* data, kde_output_device_v2* d, const char* text) { of(data).eisaId(d, text != nullptr ? text : ""); }
    // These events are ignored. Each still needs a function in the listener table.
    static void capabilities(void*, kde_output_device_v2*, std::uint32_t) {}
    static void overscan(void*, kde_output_device_v2*, std::uint32_t) {}
    static void vrr(void*, kde_output_device_v2*, std::uint32_t) {}
    static void rgbRange(void*, kde_output_device_v2*, std::uint32_t) {}
    static void name(void* data, kde_output_device_v2* d, const char* text) { of(data).name(d, text != nullptr ? text : ""); }
    // Positional: the order must match the events' order in the generated
    // kde_output_device_v2_listener.
    static constexpr kde_output_device_v2_listener kDeviceListener{geometry, currentMode, mode,     done,     scale,
                                                                   edid,     enabled,     uuid,     serial,   eisa,
                                                                   capabilities, overscan, vrr,     rgbRange, name};

    static void modeSize(void* data, kde_output_device_mode_v2* m, std::int32_t w, std::int32_t h) {
        of(data).modeSize(m, w, h);
    }
    static void modeRefresh(void* data, kde_output_device_mode_v2* m, std::int32_t r) { of(data).modeRefresh(m, r); }
    static void modePreferred(void* data, kde_output_device_mode_v2* m) { of(data).modePreferred(m); }
    static void modeRemoved(void* data, kde_output_device_mode_v2* m) {
        // The parser drops the mode first. Then the proxy, no longer announced, is destroyed.
        of(data).modeRemoved(m);
        kde_output_device_mode_v2_destroy(m);
    }
    static constexpr kde_output_device_mode_v2_listener kModeListener{modeSize, modeRefresh, modePreferred, modeRemoved};

    static void orderOutput(void* data, kde_output_order_v1*, const char* name) { of(data).orderOutput(name); }
    static void orderDone(void* data, kde_output_order_v1*) { of(data).orderDone(); }
    static constexpr kde_output_order_v1_listener kOrderListener{orderOutput, orderDone};

    static void applied(void* data, kde_output_configuration_v2*) {
        auto* a = static_cast<Answer*>(data);
        a->given = a->applied = true;
    }
    static void failed(void* data, kde_output_configuration_v2*) { static_cast<Answer*>(data)->given = true; }
    static constexpr kde_output_configuration_v2_listener kConfigurationListener{applied, failed};

    // A wl_output is bound only for its DPMS object; its name (version 4)
    // names it in what is reported.
    static void outputGeometry(void*, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                               const char*, const char*, std::int32_t) {}
    static void outputMode(void*, wl_output*, std::uint32_t, std::int32_t, std::int32_t, std::int32_t) {}
    static void outputDone(void*, wl_output*) {}
    static void outputScale(void*, wl_output*, std::int32_t) {}
    // Sent only from version 4. An empty name keeps the fallback name.
    static void outputName(void* data, wl_output*, const char* name) {
        if (name != nullptr && *name != '\0') static_cast<DpmsState*>(data)->output = name;
    }
    static void outputDescription(void*, wl_output*, const char*) {}
    static constexpr wl_output_listener kOutputListener{outputGeometry, outputMode, outputDone,
                                                        outputScale,    outputName, outputDescription};

    // One output's wl_output and its DPMS object while the outputs are put
    // to sleep; each report is complete with its `done`.
    struct DpmsWatch {
        // Bound in powerSave and released there before it returns.
        wl_output* output = nullptr;
        org_kde_kwin_dpms* dpms = nullptr;
        DpmsState state;
        // Buffered until dpmsDone, so `state` changes only with complete reports.
        std::uint32_t pendingMode = 0;
        bool pendingSupported = false;
    };
    static void dpmsSupported(void* data, org_kde_kwin_dpms*, std::uint32_t supported) {
        static_cast<DpmsWatch*>(data)->pendingSupported = supported != 0;
    }
    static void dpmsMode(void* data, org_kde_kwin_dpms*, std::uint32_t mode) { static_cast<DpmsWatch*>(data)->pendingMode = mode; }
    // Marks the output as answered and publishes the buffered supported flag and mode together.
    static void dpmsDone(void* data, org_kde_kwin_dpms*) {
        auto* w = static_cast<DpmsWatch*>(data);
        w->state.answered = true;
        w->state.supported = w->pendingSupported;
        w->state.mode = w->pendingMode;
    }
    static constexpr org_kde_kwin_dpms_listener kDpmsListener{dpmsSupported, dpmsMode, dpmsDone};

    // The WAYLAND_DISPLAY value, used only in messages and describe.
    std::string socket_;
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    kde_output_management_v2* management_ = nullptr;
    kde_output_order_v1* order_ = nullptr;
    std::uint32_t deviceVersion_ = 0, managementVersion_ = 0;
    std::map<std::uint32_t, std::uint32_t> outputGlobals_;  // wl_output's global → its version
    // Zero stands for no DPMS manager announced.
    std::uint32_t dpmsGlobal_ = 0;
    // Owned proxies, destroyed in the destructor or when their global is removed.
    std::vector<kde_output_device_v2*> devices_;
    std::map<std::uint32_t, kde_output_device_v2*> globals_;
    OutputEvents events_;
};

}  // namespace

// Returns an unconnected object; reach connects it.
std::unique_ptr<OutputManagement> sessionOutputManagement() { return std::make_unique<WaylandOutputs>(); }

// Probes with a throwaway connection: one round trip, checking only that both interface names are
// announced, and binding nothing. A missing WAYLAND_DISPLAY, a failed connection or a failed round
// trip all give false.
bool kwinOutputsAnnounced() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (name == nullptr || *name == '\0') return false;
    wl_display* display = wl_display_connect(nullptr);
    if (display == nullptr) return false;
    struct Seen {
        bool device = false, management = false;
    } seen;
    static constexpr wl_registry_listener listener{
        [](void* data, wl_registry*, std::uint32_t, const char* interface, std::uint32_t) {
            auto* s = static_cast<Seen*>(data);
            if (std::strcmp(interface, "kde_output_device_v2") == 0) s->device = true;
            if (std::strcmp(interface, "kde_output_management_v2") == 0) s->management = true;
        },
        [](void*, wl_registry*, std::uint32_t) {}};
    auto* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &listener, &seen);
    bool ok = wl_display_roundtrip(display) >= 0;
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return ok && seen.device && seen.management;
}

}  // namespace halvane::host
