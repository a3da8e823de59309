/*
 * Asks colord on the system bus about display devices and profiles, and sets a device's default
 * profile. The first question (ready) records the process, connects with a bounded wait on a
 * private main context, and reads every display device, with its metadata and profile paths, and
 * every display profile into devices_, profiles_ and displayOrder_. Later questions answer from
 * those caches. colordDeviceFor matches an output to one cached device, deviceProfiles turns that
 * device's profile paths into files, and makeDefault changes the default and rereads the device's
 * list. The first failure is kept in failure_ and answers every later question.
 */
#include "host/linux/Colord.h"

#include <unistd.h>

#include <algorithm>

#include "host/linux/Edid.h"
#include "host/linux/SessionBus.h"
#include "os/Messages.h"

namespace halvane::host {
namespace {

constexpr const char* kService = "org.freedesktop.ColorManager";
constexpr const char* kManagerPath = "/org/freedesktop/ColorManager";
constexpr const char* kManager = "org.freedesktop.ColorManager";
constexpr const char* kDevice = "org.freedesktop.ColorManager.Device";
constexpr const char* kProfile = "org.freedesktop.ColorManager.Profile";
// Longest wait for the system bus connection in connect(); a timer on the private context ends the
// wait.
constexpr int kConnectMilliseconds = 2000;
// colord may be started by the bus for the first call: that one gets longer.
constexpr int kCallMilliseconds = 5000;

// A metadata value, empty when the key is absent, so colordDeviceFor treats a missing key and an
// empty value alike.
std::string metadata(const ColordDevice& device, const char* key) {
    auto it = device.metadata.find(key);
    return it == device.metadata.end() ? std::string() : it->second;
}

// A string property from an a{sv} dictionary; empty when the dictionary is null or holds no such
// string.
std::string text(GVariant* properties, const char* key) {
    const char* value = nullptr;
    if (properties != nullptr && g_variant_lookup(properties, key, "&s", &value) && value != nullptr) return value;
    return {};
}

// Object paths of an "ao" array, in order. The "&o" strings point into the variant, so each is
// copied before the caller unrefs it.
std::vector<std::string> paths(GVariant* list) {
    std::vector<std::string> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    const char* path = nullptr;
    while (g_variant_iter_next(&iter, "&o", &path)) out.emplace_back(path);
    return out;
}

// Both identities must be present with a non-empty name and serial text that are equal in both, so
// two displays that each lack a serial are never the same unit.
bool sameUnit(const std::optional<EdidIdentity>& a, const std::optional<EdidIdentity>& b) {
    return a && b && !a->name.empty() && !a->serialText.empty() && a->name == b->name && a->serialText == b->serialText;
}

// Whole seconds for messages, rounded down: 5000 gives "5 s".
std::string seconds(int milliseconds) { return std::to_string(milliseconds / 1000) + " s"; }

}  // namespace

// GLib gives lower-case hex, 32 characters for MD5; a null result becomes an empty string.
std::string edidMd5(const os::Bytes& edid) {
    gchar* sum = g_compute_checksum_for_data(G_CHECKSUM_MD5, edid.data(), edid.size());
    std::string hex = sum != nullptr ? sum : "";
    g_free(sum);
    return hex;
}

std::optional<std::size_t> colordDeviceFor(const Output& output, const std::vector<Output>& outputs,
                                           const std::vector<ColordDevice>& devices, std::string& why) {
    // An output with no EDID has no checksum, so it cannot match by checksum, and on its own
    // connector only a device that carries no checksum qualifies.
    auto sum = output.edid.empty() ? std::string() : edidMd5(output.edid);
    auto identity = parseEdid(output.edid);
    bool sharedEdid = false, sharedUnit = false;  // with another connected output: twins
    // Twins are looked for among the other connected outputs, told apart by name. Identical EDID
    // bytes rule out matching by checksum, and the same name and serial rule out matching by model
    // and serial.
    for (const auto& other : outputs) {
        if (other.name == output.name) continue;
        sharedEdid = sharedEdid || (!output.edid.empty() && other.edid == output.edid);
        sharedUnit = sharedUnit || sameUnit(parseEdid(other.edid), identity);
    }
    auto connected = [&](const std::string& connector) {
        return std::any_of(outputs.begin(), outputs.end(), [&](const Output& o) { return o.name == connector; });
    };
    std::vector<std::size_t> onConnector, byEdid;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const auto& device = devices[i];
        if (device.kind != "display") continue;
        auto connector = metadata(device, "XRANDR_name");
        auto deviceSum = metadata(device, "OutputEdidMd5");
        // A device bound to this output's connector is kept when its checksum is absent or agrees.
        // Either way it is not tried by EDID, so a device on this connector that carries another
        // display's checksum is never this output's.
        if (!output.name.empty() && (connector == output.name || (connector.empty() && device.id == "xrandr-" + output.name))) {
            if (deviceSum.empty() || deviceSum == sum) onConnector.push_back(i);
            continue;
        }
        // A device on another connected output's connector is that output's.
        if (!connector.empty() && connected(connector)) continue;
        // sameSum needs a checksum on both sides and no twin with identical EDID bytes. sameFacts
        // is tried only for a device with no checksum, and needs the EDID's name and serial text
        // to equal the device's Model and Serial.
        bool sameSum = !sum.empty() && !sharedEdid && deviceSum == sum;
        bool sameFacts = deviceSum.empty() && !sharedUnit && identity && !identity->name.empty() &&
                         !identity->serialText.empty() && device.model == identity->name &&
                         device.serial == identity->serialText;
        if (sameSum || sameFacts) byEdid.push_back(i);
    }
    // Connector candidates win over EDID ones. One device on the connector is returned even when
    // EDID matches exist, and two or more on the connector fail even with a single EDID match.
    // Only an empty connector list passes on to byEdid. Example: devices 0 and 3 both naming
    // HDMI-1 give the message with a count of 2 for HDMI-1.
    for (const auto* found : {&onConnector, &byEdid}) {
        if (found->size() == 1) return found->front();
        if (found->size() > 1) {
            auto count = std::to_string(found->size());
            why = os::localized("colord 为这台显示器（" + output.name + "）保存了 " + count + " 个设备，无法确定是哪一个",
                                "colord keeps " + count + " devices that could be this display's (" + output.name +
                                    "): it cannot be told which");
            return std::nullopt;
        }
    }
    // Reached only when both lists are empty.
    why = os::localized("colord 没有这台显示器（" + output.name + "）的设备",
                        "colord keeps no device for this display (" + output.name + ")");
    return std::nullopt;
}

// Releases the connection and its context only in the process that made them. Before ready() runs,
// owner_ is 0 and both pointers are null.
Colord::~Colord() {
    // A connection made by another process (this one forked) is left as it is.
    if (owner_ != ::getpid()) return;
    if (bus_ != nullptr) g_object_unref(bus_);
    if (context_ != nullptr) g_main_context_unref(context_);
}

// Connects and reads at most once per object, on the first call. A later call from another pid
// sets failure_, so a child never uses the parent's GLib state. A failure is never cleared, so
// every later call returns false.
bool Colord::ready() {
    if (!tried_) {
        tried_ = true;
        owner_ = ::getpid();
        // read() runs only on a connection; each step leaves failure_ set when it fails.
        if (connect()) read();
    } else if (owner_ != ::getpid()) {
        failure_ = os::localized("colord 是在本进程分叉之前连接的，分叉后不再使用该连接",
                                 "colord was reached before this process forked: the connection is not used after it");
    }
    return !failure_;
}

bool Colord::connect() {
    GError* error = nullptr;
    // Only the address is resolved here; a missing bus ends the attempt before any context is
    // made.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (address == nullptr) {
        failure_ = os::localized("找不到系统总线：" + reasonOf(error), "no system bus: " + reasonOf(error));
        g_clear_error(&error);
        return false;
    }
    // The connection is made on a context of our own, and waited for no
    // longer than kConnectMilliseconds: a bus that accepts and never answers
    // ends the wait.
    context_ = g_main_context_new();
    // Pushed as thread-default so the asynchronous connect reports completion on context_, which
    // the loop below iterates. It is popped once the attempt ends.
    g_main_context_push_thread_default(context_);
    // Lives on this stack frame. The loop does not return before the callback sets done, and the
    // timer is destroyed before return, so neither callback outlives it.
    struct Attempt {
        GDBusConnection* bus = nullptr;
        GError* error = nullptr;
        bool done = false, late = false;
    } attempt;
    GCancellable* cancel = g_cancellable_new();
    g_dbus_connection_new_for_address(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel,
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto* a = static_cast<Attempt*>(data);
            a->bus = g_dbus_connection_new_for_address_finish(result, &a->error);
            a->done = true;
        },
        &attempt);
    // The timer only marks the attempt late. The loop then cancels, and the cancelled connect
    // still completes through its callback with an error, which sets done.
    GSource* timer = g_timeout_source_new(kConnectMilliseconds);
    g_source_set_callback(
        timer,
        [](gpointer data) {
            static_cast<Attempt*>(data)->late = true;
            return G_SOURCE_REMOVE;
        },
        &attempt, nullptr);
    g_source_attach(timer, context_);
    // Each blocking iteration wakes for either source. Cancelling again on later iterations has no
    // further effect.
    while (!attempt.done) {
        if (attempt.late) g_cancellable_cancel(cancel);
        g_main_context_iteration(context_, TRUE);
    }
    g_source_destroy(timer);
    g_source_unref(timer);
    g_object_unref(cancel);
    g_main_context_pop_thread_default(context_);
    std::string where = address;
    g_free(address);
    // An attempt that is late and has no bus is reported as the timeout, whatever error the cancel
    // produced. A bus that arrives after the timer fired is still kept.
    if (attempt.bus == nullptr) {
        failure_ = attempt.late ? os::localized("系统总线（" + where + "）在 " + seconds(kConnectMilliseconds) + " 内没有应答",
                                                "the system bus (" + where + ") did not answer within " +
                                                    seconds(kConnectMilliseconds))
                                : os::localized("无法连接系统总线（" + where + "）：" + reasonOf(attempt.error),
                                                "cannot reach the system bus (" + where + "): " + reasonOf(attempt.error));
        g_clear_error(&attempt.error);
        return false;
    }
    // The connection keeps the reference the finish call returned; the destructor drops it.
    bus_ = attempt.bus;
    return true;
}

// One synchronous call to colord, bounded by kCallMilliseconds. GDBus consumes a floating
// arguments variant, so callers pass g_variant_new results without unref. A reply of another type
// than replyType fails the call. On failure, why names the method and one of three reasons, and
// nullptr is returned. On success the caller owns the reply.
GVariant* Colord::call(const std::string& path, const char* interface, const char* method, GVariant* arguments,
                       const char* replyType, std::string& why) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, kService, path.c_str(), interface, method, arguments,
                                                  G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, kCallMilliseconds,
                                                  nullptr, &error);
    if (reply != nullptr) return reply;
    std::string name = method;
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
        why = os::localized("colord 在 " + seconds(kCallMilliseconds) + " 内没有回答 " + name,
                            "colord did not answer " + name + " within " + seconds(kCallMilliseconds));
    else if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
             g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
        why = os::localized("colord 没有运行（系统总线上没有 org.freedesktop.ColorManager）",
                            "colord is not running (no org.freedesktop.ColorManager on the system bus)");
    else
        why = os::localized("colord 拒绝了 " + name + "：" + reasonOf(error), "colord refused " + name + ": " + reasonOf(error));
    g_error_free(error);
    return nullptr;
}

// Reads one profile's Kind, Filename and Title. A failure goes into failure_, so it makes the
// whole service unavailable, not only this profile.
std::optional<Colord::Profile> Colord::readProfile(const std::string& path) {
    std::string why;
    GVariant* reply = call(path, "org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", kProfile),
                           "(a{sv})", why);
    if (reply == nullptr) {
        failure_ = why;
        return std::nullopt;
    }
    GVariant* properties = g_variant_get_child_value(reply, 0);
    Profile profile{text(properties, "Kind"), {text(properties, "Filename"), text(properties, "Title")}};
    g_variant_unref(properties);
    g_variant_unref(reply);
    return profile;
}

// Fills the caches in three steps, and the first failed call ends the read with failure_ set. The
// steps are the display devices' paths, then each device's properties, then the display-device
// profiles with each profile's properties. devices_ may keep the devices read before a failure,
// but ready() then returns false and no caller reaches them.
bool Colord::read() {
    std::string why;
    GVariant* reply = call(kManagerPath, kManager, "GetDevicesByKind", g_variant_new("(s)", "display"), "(ao)", why);
    if (reply == nullptr) {
        failure_ = why;
        return false;
    }
    GVariant* list = g_variant_get_child_value(reply, 0);
    auto devicePaths = paths(list);
    g_variant_unref(list);
    g_variant_unref(reply);
    for (const auto& path : devicePaths) {
        reply = call(path, "org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", kDevice), "(a{sv})", why);
        if (reply == nullptr) {
            failure_ = why;
            return false;
        }
        GVariant* properties = g_variant_get_child_value(reply, 0);
        ColordDevice device{path, text(properties, "DeviceId"), text(properties, "Kind"), text(properties, "Model"),
                            text(properties, "Serial"), {}, {}};
        // Metadata and Profiles are optional. A device without them, or with another type, keeps
        // an empty map or list.
        if (GVariant* meta = g_variant_lookup_value(properties, "Metadata", G_VARIANT_TYPE("a{ss}"))) {
            GVariantIter iter;
            g_variant_iter_init(&iter, meta);
            const char *key = nullptr, *value = nullptr;
            while (g_variant_iter_next(&iter, "{&s&s}", &key, &value)) device.metadata.emplace(key, value);
            g_variant_unref(meta);
        }
        if (GVariant* profiles = g_variant_lookup_value(properties, "Profiles", G_VARIANT_TYPE("ao"))) {
            device.profiles = paths(profiles);
            g_variant_unref(profiles);
        }
        g_variant_unref(properties);
        g_variant_unref(reply);
        devices_.push_back(std::move(device));
    }
    // The order colord returns here is kept in displayOrder_ and is the order displayProfiles
    // reports.
    reply = call(kManagerPath, kManager, "GetProfilesByKind", g_variant_new("(s)", "display-device"), "(ao)", why);
    if (reply == nullptr) {
        failure_ = why;
        return false;
    }
    list = g_variant_get_child_value(reply, 0);
    displayOrder_ = paths(list);
    g_variant_unref(list);
    g_variant_unref(reply);
    for (const auto& path : displayOrder_) {
        auto profile = readProfile(path);
        if (!profile) return false;
        profiles_.emplace(path, std::move(*profile));
    }
    return true;
}

// The file of a profile colord keeps, read when it is not a display profile
// already read; empty when it has none.
std::string Colord::fileOf(const std::string& profilePath) {
    // Profiles outside displayOrder_ are cached too, so colord is asked about each one once. A
    // failed read leaves failure_ set and returns empty, and deviceProfiles checks for that.
    auto it = profiles_.find(profilePath);
    if (it == profiles_.end()) {
        auto profile = readProfile(profilePath);
        if (!profile) return {};
        it = profiles_.emplace(profilePath, std::move(*profile)).first;
    }
    return it->second.file.file;
}

// Triggers the first connection and read when none was tried.
std::optional<std::string> Colord::unavailable() {
    ready();
    return failure_;
}

std::vector<ServiceProfile> Colord::displayProfiles() {
    std::vector<ServiceProfile> out;
    if (!ready()) return out;
    for (const auto& path : displayOrder_) {
        // at() finds every path, because a successful read put each displayOrder_ path into
        // profiles_. Profiles without a file are skipped.
        const auto& profile = profiles_.at(path);
        if (!profile.file.file.empty()) out.push_back(profile.file);
    }
    return out;
}

std::optional<std::vector<std::string>> Colord::deviceProfiles(const Output& output, const std::vector<Output>& outputs,
                                                               std::string& why) {
    if (!ready()) {
        why = *failure_;
        return std::nullopt;
    }
    // Needs one matching device. Its profile paths are then mapped to files in colord's order, the
    // default first.
    auto found = colordDeviceFor(output, outputs, devices_, why);
    if (!found) return std::nullopt;
    std::vector<std::string> files;
    for (const auto& path : devices_[*found].profiles) {
        auto file = fileOf(path);
        // failure_ was clear when ready() passed, so a value here came from this loop's fileOf.
        if (failure_) {
            why = *failure_;
            return std::nullopt;
        }
        // A profile that is no file cannot be named: the device's default is
        // then unknown rather than the next one.
        if (file.empty() && files.empty()) return files;
        if (!file.empty()) files.push_back(file);
    }
    return files;
}

// Finds colord's profile object for the file and adds it to the device with a "hard" relation when
// the device does not hold it yet. It then makes the profile the default and reads back Profiles
// to confirm.
bool Colord::makeDefault(const Output& output, const std::vector<Output>& outputs, const std::string& file,
                         std::string& why) {
    if (!ready()) {
        why = *failure_;
        return false;
    }
    auto found = colordDeviceFor(output, outputs, devices_, why);
    if (!found) return false;
    auto& device = devices_[*found];
    GVariant* reply = call(kManagerPath, kManager, "FindProfileByFilename", g_variant_new("(s)", file.c_str()), "(o)", why);
    if (reply == nullptr) return false;
    const char* raw = nullptr;
    g_variant_get(reply, "(&o)", &raw);
    std::string profile = raw;
    g_variant_unref(reply);
    // Checked against the cached list, which read() or an earlier makeDefault left.
    if (std::find(device.profiles.begin(), device.profiles.end(), profile) == device.profiles.end()) {
        reply = call(device.path, kDevice, "AddProfile", g_variant_new("(so)", "hard", profile.c_str()), "()", why);
        if (reply == nullptr) return false;
        g_variant_unref(reply);
    }
    reply = call(device.path, kDevice, "MakeProfileDefault", g_variant_new("(o)", profile.c_str()), "()", why);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    // What the device holds now, as colord says.
    reply = call(device.path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kDevice, "Profiles"),
                 "(v)", why);
    if (reply == nullptr) return false;
    GVariant* boxed = g_variant_get_child_value(reply, 0);
    GVariant* list = g_variant_get_variant(boxed);
    // The cache takes colord's answer, so later deviceProfiles calls see the new order. A value
    // that is not "ao" empties the list and fails the check below.
    device.profiles = g_variant_is_of_type(list, G_VARIANT_TYPE("ao")) ? paths(list) : std::vector<std::string>{};
    g_variant_unref(list);
    g_variant_unref(boxed);
    g_variant_unref(reply);
    // Success only when colord now lists the profile first.
    if (!device.profiles.empty() && device.profiles.front() == profile) return true;
    why = os::localized("colord 接受了请求，但设备 " + device.id + " 的默认配置文件没有变",
                        "colord took the request, but the default profile of device " + device.id + " did not change");
    return false;
}

}  // namespace halvane::host

// The colord module (linux/HostModules.h).
extern "C" __attribute__((visibility("default"))) halvane::host::ColourService* halvane_module_colour_service() {
    // The caller owns the object. Constructing it connects to nothing; ready() does that on the
    // first question.
    return new halvane::host::Colord();
}
