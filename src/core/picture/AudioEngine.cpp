/*
 * Lists the system's audio output devices, matches a display to its own device, and reads and sets
 * that display's volume and mute through the device, or through the monitor's DDC service when no
 * device serves. Raw property access goes through readBytes, readValue and writeValue, and
 * outputDevices decodes the system's device list with them. device() matches a display by exact
 * name, then by one name containing the other, then by a lone HDMI/DisplayPort device that only
 * this display could own. Routing and ownership answers compare that match with the default
 * output. On adaptive machines, channel() keeps its DDC volume reading for one later volume read,
 * so channel followed by volume or setVolume reads the monitor once.
 */
#include "core/picture/AudioEngine.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>

#include "core/ddc/DDCRegistry.h"
#include "core/displays/DisplayRegistry.h"
#include "core/power/OffDisplayStore.h"
#include "core/services/L10n.h"
#include "core/services/Log.h"
#include "os/Machine.h"
#include "os/Text.h"

namespace halvane {
namespace {

using os::fourCC;

constexpr std::uint32_t kGlobal = fourCC("glob");
constexpr std::uint32_t kOutput = fourCC("outp");
constexpr os::AudioPropertyAddress kDevices{fourCC("dev#"), kGlobal, 0};
constexpr os::AudioPropertyAddress kDefaultOutput{fourCC("dOut"), kGlobal, 0};
constexpr os::AudioPropertyAddress kStreamConfiguration{fourCC("slay"), kOutput, 0};
constexpr os::AudioPropertyAddress kName{fourCC("lnam"), kGlobal, 0};
constexpr os::AudioPropertyAddress kUID{fourCC("uid "), kGlobal, 0};
constexpr os::AudioPropertyAddress kTransport{fourCC("tran"), kGlobal, 0};
// The left and right addresses share one selector and differ only in their last member, 1 and 2;
// the main address is the one tried first.
constexpr os::AudioPropertyAddress kMainVolume{AudioEngine::virtualMainVolume, kOutput, 0};
constexpr os::AudioPropertyAddress kLeftVolume{AudioEngine::volumeScalar, kOutput, 1};
constexpr os::AudioPropertyAddress kRightVolume{AudioEngine::volumeScalar, kOutput, 2};
constexpr os::AudioPropertyAddress kMute{AudioEngine::muteSelector, kOutput, 0};

// Every helper below calls this afresh, so reads and writes use whatever audio object
// os::machine() returns at the time of the call.
os::Audio& audio() { return os::machine().audio(); }

// A property of any size: its size first, then that many bytes.
std::optional<std::vector<std::uint8_t>> readBytes(os::AudioObjectID object, const os::AudioPropertyAddress& address) {
    std::uint32_t size = 0;
    if (audio().propertyDataSize(object, address, size) != os::kAudioHardwareNoError) return std::nullopt;
    std::vector<std::uint8_t> bytes(size);
    // A zero-size property yields an empty vector without a second call, so callers must tell
    // "read, but empty" from nullopt.
    if (size == 0) return bytes;
    if (audio().propertyData(object, address, size, bytes.data()) != os::kAudioHardwareNoError) return std::nullopt;
    // propertyData sets size to the bytes it wrote; the vector is cut to that, and min keeps it
    // from growing past the buffer if a larger size comes back.
    bytes.resize(std::min<std::size_t>(size, bytes.size()));
    return bytes;
}

template <class T>
std::optional<T> readValue(os::AudioObjectID object, const os::AudioPropertyAddress& address) {
    T value{};
    std::uint32_t size = sizeof value;
    // Size goes in as the buffer's capacity and is checked after the call, so a property whose
    // data is not exactly sizeof T bytes gives nullopt even when the call succeeds.
    if (audio().propertyData(object, address, size, &value) != os::kAudioHardwareNoError || size != sizeof value)
        return std::nullopt;
    return value;
}

template <class T>
bool writeValue(os::AudioObjectID object, const os::AudioPropertyAddress& address, T value) {
    return audio().setPropertyData(object, address, sizeof value, &value) == os::kAudioHardwareNoError;
}

std::optional<std::string> readText(os::AudioObjectID object, const os::AudioPropertyAddress& address) {
    auto bytes = readBytes(object, address);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// Whether any buffer of a stream configuration carries a channel.
bool hasChannels(const std::vector<std::uint8_t>& configuration) {
    std::uint32_t buffers = 0;
    if (configuration.size() < sizeof buffers) return false;
    // The first four bytes are the buffer count; memcpy is used because the byte vector gives no
    // alignment for the struct fields.
    std::memcpy(&buffers, configuration.data(), sizeof buffers);
    for (std::size_t i = 0; i < buffers; ++i) {
        // Buffer i starts after the list's header at a stride of one AudioBuffer; for example,
        // buffer 1 sits at offsetof(mBuffers) + sizeof(AudioBuffer).
        auto at = offsetof(os::AudioBufferList, mBuffers) + i * sizeof(os::AudioBuffer);
        // A count larger than the bytes can hold ends the loop at the last whole buffer instead of
        // reading past the end.
        if (at + sizeof(os::AudioBuffer) > configuration.size()) break;
        std::uint32_t channels = 0;
        std::memcpy(&channels, configuration.data() + at + offsetof(os::AudioBuffer, mNumberChannels), sizeof channels);
        if (channels != 0) return true;
    }
    return false;
}

// NaN and anything at most 0 become 0, anything above 1 becomes 1.
double clamped(double level) { return !(level > 0) ? 0.0 : level > 1 ? 1.0 : level; }

std::optional<float> readLevel(os::AudioObjectID device, const os::AudioPropertyAddress& address) {
    // Without the property the result is nullopt at once, with no failed read; writeLevel checks
    // the same way.
    if (!audio().hasProperty(device, address)) return std::nullopt;
    return readValue<float>(device, address);
}

bool writeLevel(os::AudioObjectID device, const os::AudioPropertyAddress& address, float level) {
    return audio().hasProperty(device, address) && writeValue(device, address, level);
}

bool sameName(const std::string& deviceName, const std::string& displayName) {
    return L10n::caseInsensitiveEquals(deviceName, displayName);
}

// Containment is tried both ways: a device "Studio" matches a display "Studio Monitor", and the
// reverse pairing matches too.
bool containsName(const std::string& deviceName, const std::string& displayName, const std::string& locale) {
    return L10n::localizedCaseInsensitiveContains(deviceName, displayName, locale) ||
           L10n::localizedCaseInsensitiveContains(displayName, deviceName, locale);
}

// Whether a display could have an HDMI or DisplayPort audio device of its own:
// an external display on a cable (AirPlay and virtual displays have none).
bool couldOwnAttachedDevice(const DisplayInfo& display) {
    return !display.isBuiltin && display.connection.kind != ConnectionType::Kind::airPlay &&
           display.connection.kind != ConnectionType::Kind::virtualDevice;
}

// Whether the one HDMI/DisplayPort device can only be this display's: no other
// online display could own it or names it, and no display this program
// switched off (whose cable, and so whose audio device, is still there) is
// out there either.
bool soleOwnerOf(const AudioEngine::Device& device, const DisplayInfo& display, const std::string& locale) {
    if (!couldOwnAttachedDevice(display)) return false;
    auto online = DisplayRegistry::shared().onlineDisplays();
    // Another online non-built-in display blocks ownership if it could have a cable device of its
    // own, or if its name equals or contains the device's name.
    for (const auto& other : online)
        if (other.id != display.id && !other.isBuiltin &&
            (couldOwnAttachedDevice(other) || sameName(device.name, other.name) ||
             containsName(device.name, other.name, locale)))
            return false;
    // A record whose display is online again (by ID, or by a key it does not
    // share) stands for no one else.
    for (const auto& record : OffDisplayStore::shared().records()) {
        bool isBack = std::any_of(online.begin(), online.end(), [&](const DisplayInfo& d) {
            return d.id == record.displayID || (!record.keyWasShared && d.persistentKey() == record.key);
        });
        // Each record must match an online display; a single record whose display is absent, say
        // one switched off and still unplugged from the session, makes the answer false.
        if (!isBack) return false;
    }
    return true;
}

// On a machine that adapts to its monitors, the volume reading that decided
// the channel also serves the level or the maximum that follows it, once:
// `volume` reads the monitor once.
std::mutex volumeReadingsMutex;
// Keyed by display ID; an entry is erased when it is used, so it serves exactly one later call.
std::map<DisplayID, VCPReading> volumeReadings;

std::optional<VCPReading> ddcReading(const DisplayInfo& display, VCP vcp, bool keep = false) {
    // Only volume readings on adaptive machines go through the map; other features, and every read
    // on other machines, go to the monitor each time.
    bool adaptive = vcp == VCP::volume && os::machine().adaptiveDDC();
    if (adaptive) {
        std::lock_guard lock(volumeReadingsMutex);
        if (auto it = volumeReadings.find(display.id); it != volumeReadings.end()) {
            auto reading = it->second;
            volumeReadings.erase(it);
            return reading;
        }
    }
    auto service = DDCRegistry::shared().service(display);
    auto reading = service ? service->read(vcp) : std::nullopt;
    // Only a caller passing keep, which only channel() does, stores a reading, and only a
    // successful one.
    if (adaptive && keep && reading) {
        std::lock_guard lock(volumeReadingsMutex);
        volumeReadings[display.id] = *reading;
    }
    return reading;
}

}  // namespace

// ---- Device ------------------------------------------------------------------

bool AudioEngine::Device::isBuiltin() const { return transport == fourCC("bltn"); }
bool AudioEngine::Device::isDisplayAttached() const { return transport == fourCC("hdmi") || transport == fourCC("dprt"); }
bool AudioEngine::Device::isBluetooth() const { return transport == fourCC("blue") || transport == fourCC("blea"); }
bool AudioEngine::Device::isAirPlay() const { return transport == fourCC("airp"); }
bool AudioEngine::Device::isVirtual() const { return transport == fourCC("virt") || transport == fourCC("grup"); }

// The checks run in this order and the first match wins; a transport of 0, stored when it cannot
// be read, falls through to the external-device label.
std::string AudioEngine::Device::kindLabel() const {
    if (isBuiltin()) return L10n::t("内建扬声器", "Built-in speakers");
    if (isDisplayAttached()) return L10n::t("显示器", "Display");
    if (isVirtual()) return L10n::t("虚拟设备", "Virtual device");
    if (isAirPlay()) return "AirPlay";
    if (isBluetooth()) return L10n::t("蓝牙", "Bluetooth");
    return L10n::t("外部设备", "External device");
}

// ---- Devices and routing -----------------------------------------------------

AudioEngine& AudioEngine::shared() {
    // Kept until the process ends: the listener it installs lives as long.
    static auto* engine = new AudioEngine;
    return *engine;
}

std::vector<AudioEngine::Device> AudioEngine::outputDevices() const {
    auto ids = readBytes(os::kAudioObjectSystemObject, kDevices);
    if (!ids) return {};
    std::vector<Device> devices;
    // The list is packed AudioObjectIDs; a trailing partial ID, if the byte count is not a
    // multiple, is ignored.
    for (std::size_t at = 0; at + sizeof(os::AudioObjectID) <= ids->size(); at += sizeof(os::AudioObjectID)) {
        os::AudioObjectID id = 0;
        std::memcpy(&id, ids->data() + at, sizeof id);
        auto configuration = readBytes(id, kStreamConfiguration);
        // Devices whose stream configuration cannot be read, is empty or has no channel in any
        // buffer are left out of the list.
        if (!configuration || configuration->empty() || !hasChannels(*configuration)) continue;
        devices.push_back({id, readText(id, kName).value_or(L10n::t("未知设备", "Unknown device")),
                           readText(id, kUID).value_or(""), readValue<std::uint32_t>(id, kTransport).value_or(0)});
    }
    return devices;
}

std::optional<AudioEngine::Device> AudioEngine::defaultOutputDevice(const std::vector<Device>& devices) const {
    auto id = readValue<os::AudioObjectID>(os::kAudioObjectSystemObject, kDefaultOutput);
    // Also nullopt when the default device is missing from the given list, for instance because it
    // was dropped for having no channels.
    if (!id || *id == 0) return std::nullopt;
    for (const auto& device : devices)
        if (device.id == *id) return device;
    return std::nullopt;
}

std::optional<AudioEngine::Device> AudioEngine::defaultOutputDevice() const {
    return defaultOutputDevice(outputDevices());
}

std::optional<AudioEngine::Device> AudioEngine::device(const DisplayInfo& display,
                                                       const std::vector<Device>& devices) const {
    if (display.isBuiltin) {
        // A built-in display takes the first built-in device in list order and never falls back to
        // name matching.
        for (const auto& device : devices)
            if (device.isBuiltin()) return device;
        return std::nullopt;
    }
    std::vector<const Device*> candidates;
    for (const auto& device : devices)
        if (!device.isBuiltin()) candidates.push_back(&device);
    // Exact names are checked across all candidates before any containment, so an exact match wins
    // over an earlier device whose name merely contains the display's.
    for (const auto* device : candidates)
        if (sameName(device->name, display.name)) return *device;
    auto locale = L10n::currentLocaleTag();
    for (const auto* device : candidates)
        if (containsName(device->name, display.name, locale)) return *device;
    // Last resort: exactly one HDMI/DisplayPort device among the candidates, and only when
    // soleOwnerOf clears this display.
    const Device* attached = nullptr;
    for (const auto* device : candidates) {
        if (!device->isDisplayAttached()) continue;
        if (attached != nullptr) return std::nullopt;  // two of them: no telling which is whose
        attached = device;
    }
    if (attached != nullptr && soleOwnerOf(*attached, display, locale)) return *attached;
    return std::nullopt;
}

std::optional<AudioEngine::Device> AudioEngine::device(const DisplayInfo& display) const {
    return device(display, outputDevices());
}

AudioEngine::OutputRouting AudioEngine::routing(const DisplayInfo& display, const std::vector<Device>& devices) const {
    auto current = defaultOutputDevice(devices);
    if (!current) return OutputRouting::unknown();
    // A built-in display is always reported as elsewhere, even when the default output is the
    // built-in speakers.
    if (display.isBuiltin) return OutputRouting::elsewhere(*current);
    auto own = device(display, devices);
    return own && own->id == current->id ? OutputRouting::thisDisplay(*current) : OutputRouting::elsewhere(*current);
}

AudioEngine::OutputRouting AudioEngine::routing(const DisplayInfo& display) const {
    return routing(display, outputDevices());
}

std::optional<std::pair<DisplayInfo, AudioEngine::Device>> AudioEngine::displayOwningOutput(
    const std::vector<DisplayInfo>& displays) const {
    // One device list and one default lookup serve every display in the loop, keeping the answers
    // consistent with each other.
    auto devices = outputDevices();
    auto current = defaultOutputDevice(devices);
    if (!current) return std::nullopt;
    for (const auto& display : displays) {
        if (display.isBuiltin) continue;
        // The first non-built-in display in the given order whose matched device is the default
        // wins.
        if (auto own = device(display, devices); own && own->id == current->id) return std::pair(display, *own);
    }
    return std::nullopt;
}

// ---- Volume and mute ---------------------------------------------------------

VolumeChannel AudioEngine::channel(const DisplayInfo& display) const {
    // The device path counts only if a volume actually reads; otherwise the DDC reading is kept
    // for the volume call that follows.
    if (auto own = device(display); own && volume(*own)) return VolumeChannel::coreAudio;
    if (ddcReading(display, VCP::volume, /*keep=*/true)) return VolumeChannel::ddc;
    return VolumeChannel::none;
}

std::optional<double> AudioEngine::volume(const Device& device) const {
    for (const auto& address : {kMainVolume, kLeftVolume, kRightVolume})
        if (auto level = readLevel(device.id, address)) return static_cast<double>(*level);
    return std::nullopt;
}

std::optional<double> AudioEngine::volume(const DisplayInfo& display) const {
    if (auto own = device(display))
        if (auto level = volume(*own)) return level;
    if (auto reading = ddcReading(display, VCP::volume)) return reading->percent();
    return std::nullopt;
}

bool AudioEngine::setVolume(double level, const Device& device) const {
    auto single = static_cast<float>(clamped(level));
    // When the main control takes the write, the channels are left alone; otherwise both are tried
    // and one success is enough, which can leave the two channels at different levels.
    if (writeLevel(device.id, kMainVolume, single)) return true;
    bool left = writeLevel(device.id, kLeftVolume, single);
    bool right = writeLevel(device.id, kRightVolume, single);
    return left || right;
}

bool AudioEngine::setVolume(double level, const DisplayInfo& display) const {
    level = clamped(level);
    // A device that reads no volume, or whose write fails, falls through to DDC.
    if (auto own = device(display); own && volume(*own) && setVolume(level, *own)) return true;
    auto service = DDCRegistry::shared().service(display);
    if (!service) return false;
    auto reading = ddcReading(display, VCP::volume);
    // A monitor acknowledges writes of features it does not have and ignores
    // them: without a reading, only one whose capabilities list the volume is
    // written to (at the usual maximum of 100). A machine that adapts goes by
    // the capabilities it knows without reading the whole string.
    if (!reading) {
        auto& registry = DDCRegistry::shared();
        auto capabilities = os::machine().adaptiveDDC() ? registry.keptCapabilities(display) : registry.capabilities(display);
        if (!capabilities || !capabilities->supports(VCP::volume)) {
            Log::info("audio: " + display.name +
                      " has no volume feature over DDC; nothing was written");
            return false;
        }
    }
    // A level of 0.5 on a monitor reporting a maximum of 80 writes 40; with no reading the maximum
    // is 100 and 50 is written.
    double maximum = reading ? reading->maximum : 100;
    return service->write(VCP::volume, static_cast<std::uint16_t>(std::lround(level * maximum)));
}

std::optional<bool> AudioEngine::isMuted(const DisplayInfo& display) const {
    if (auto own = device(display)) {
        // A matched device without a mute property gives nullopt; DDC is not tried when a device
        // was found.
        if (!audio().hasProperty(own->id, kMute)) return std::nullopt;
        auto value = readValue<std::uint32_t>(own->id, kMute);
        // Only a stored 1 counts as muted; any other value reads as not muted.
        return value ? std::optional(*value == 1) : std::nullopt;
    }
    // The DDC mute feature counts as muted only when its current value is 1.
    if (auto reading = ddcReading(display, VCP::mute)) return reading->current == 1;
    return std::nullopt;
}

bool AudioEngine::setMuted(bool muted, const DisplayInfo& display) const {
    // With a matched device the answer comes from it alone, false when it has no mute property;
    // DDC is used only when no device matches.
    if (auto own = device(display))
        return audio().hasProperty(own->id, kMute) && writeValue<std::uint32_t>(own->id, kMute, muted ? 1 : 0);
    auto service = DDCRegistry::shared().service(display);
    // MCCS: 1 mutes, 2 unmutes.
    return service && service->write(VCP::mute, muted ? 1 : 2);
}

// ---- Watching the default output ----------------------------------------------

void AudioEngine::startWatchingDefaultOutput() {
    // The lock is held across the installation so two callers cannot both
    // install; the listener itself never takes it.
    std::lock_guard lock(lock_);
    // Once a listener is installed later calls return here; a failed installation leaves the flag
    // false so the next call tries again.
    if (outputListener_) return;
    // The callback captures nothing and only posts the notification, so it does not depend on this
    // engine.
    auto status = audio().addPropertyListener(os::kAudioObjectSystemObject, kDefaultOutput, [] {
        os::machine().workspace().postNotification(defaultOutputDidChange);
    });
    if (status == os::kAudioHardwareNoError) outputListener_ = true;
    else Log::debug("audio: could not observe the default output device");
}

bool AudioEngine::isWatchingDefaultOutput() const {
    // Read under the same mutex as the installation, so it never sees the flag while an
    // installation is in progress.
    std::lock_guard lock(lock_);
    return outputListener_;
}

}  // namespace halvane
