// The rig's CoreAudio: the system object (the device list and the default
// output, from the rig's "audio" member) and the devices of "audioDevices",
// each answering the properties the rig gives it. Levels, mute and the default
// output that a program sets are written back to the rig; property listeners
// of this process hear every change made through it.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>

#include "sim/RigMachine.h"
#include "sim/RigServices.h"

namespace halvane::sim {
namespace {

// Scope codes of a property address; properties are answered only in the global scope at element 0
// or in the output scope, so any other scope reads as an unknown property.
constexpr std::uint32_t kGlobal = os::fourCC("glob");
constexpr std::uint32_t kOutput = os::fourCC("outp");

// Spells a four-character code with its high byte first, the order in which transportOf packs a
// string, so the transport code packed from "hdmi" reads back as "hdmi".
std::string codeText(std::uint32_t code) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) text += static_cast<char>((code >> shift) & 0xFF);
    return text;
}

// Success shows as 0 and any other status as its four characters in quotes, the form the traces
// use.
std::string statusText(os::OSStatus status) {
    return status == os::kAudioHardwareNoError ? "0" : "'" + codeText(static_cast<std::uint32_t>(status)) + "'";
}

std::optional<std::uint32_t> objectID(const Json& device) {
    if (!device.is_object()) return std::nullopt;
    auto id = device.find("id");
    // Only an unsigned "id" that fits in 32 bits names an object; a device with a negative,
    // fractional, string or missing id is left out of the device list and can never be found.
    if (id == device.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() > 0xFFFFFFFF) return std::nullopt;
    return static_cast<std::uint32_t>(id->get<std::uint64_t>());
}

// At least one output stream with channels.
bool hasOutput(const Json& device) {
    for (const auto& channels : arrayAt(device, "outputStreams"))
        if (channels.is_number_unsigned() && channels.get<std::uint64_t>() != 0) return true;
    return false;
}

const Json* deviceIn(const Json& doc, os::AudioObjectID object) {
    // When ids repeat, the first device with the id wins; write() also updates the first matching
    // entry.
    for (const auto& device : arrayAt(doc, "audioDevices"))
        if (objectID(device) == object) return &device;
    return nullptr;
}

bool flag(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::optional<double> numberAt(const Json& object, const std::string& key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// A transport code: four characters ("hdmi") or the number itself.
std::optional<std::uint32_t> transportOf(const Json& device) {
    auto it = device.find("transport");
    if (it == device.end()) return std::nullopt;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= 0xFFFFFFFF)
        return static_cast<std::uint32_t>(it->get<std::uint64_t>());
    if (!it->is_string() || it->get<std::string>().size() != 4) return std::nullopt;
    std::uint32_t code = 0;
    for (unsigned char c : it->get<std::string>()) code = code << 8 | c;
    return code;
}

std::vector<std::uint8_t> bytesOf(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    return {bytes, bytes + size};
}

// Values are handed back as the raw native bytes of a 32-bit word, or of a single-precision float
// for levels.
std::vector<std::uint8_t> word(std::uint32_t value) { return bytesOf(&value, sizeof value); }

std::vector<std::uint8_t> scalar(double value) {
    auto single = static_cast<float>(value);
    return bytesOf(&single, sizeof single);
}

std::vector<std::uint8_t> text(const std::string& value) { return bytesOf(value.data(), value.size()); }

// The buffer list of an output stream configuration, one buffer per entry of
// "outputStreams" (its channel count).
std::optional<std::vector<std::uint8_t>> streamConfiguration(const Json& streams) {
    if (!streams.is_array()) return std::nullopt;
    // The bytes are the buffer count followed by one AudioBuffer per stream: "outputStreams": [2,
    // 0] gives a count of 2 and buffers of 2 and 0 channels. An entry that is not an unsigned
    // 32-bit number leaves mNumberChannels unset.
    std::vector<std::uint8_t> bytes(offsetof(os::AudioBufferList, mBuffers) + streams.size() * sizeof(os::AudioBuffer));
    auto count = static_cast<std::uint32_t>(streams.size());
    std::memcpy(bytes.data(), &count, sizeof count);
    for (std::size_t i = 0; i < streams.size(); ++i) {
        os::AudioBuffer buffer;
        if (streams[i].is_number_unsigned() && streams[i].get<std::uint64_t>() <= 0xFFFFFFFF)
            buffer.mNumberChannels = static_cast<std::uint32_t>(streams[i].get<std::uint64_t>());
        std::memcpy(bytes.data() + offsetof(os::AudioBufferList, mBuffers) + i * sizeof buffer, &buffer, sizeof buffer);
    }
    return bytes;
}

bool isLevel(std::uint32_t selector) { return selector == os::fourCC("vmvc") || selector == os::fourCC("volm"); }

bool listed(const Json& list, const std::string& item) {
    for (const auto& entry : list)
        if (entry.is_string() && entry.get<std::string>() == item) return true;
    return false;
}

// A level as the rig keeps it: the single-precision value written, in six decimals.
double storedLevel(float level) { return std::round(static_cast<double>(level) * 1e6) / 1e6; }

}  // namespace

RigAudio::Value RigAudio::value(os::AudioObjectID object, const os::AudioPropertyAddress& address) const {
    const auto& doc = rig_.doc();
    const bool global = address.scope == kGlobal && address.element == 0;
    const auto selector = address.selector;
    if (object == os::kAudioObjectSystemObject) {
        // The ids of the listed devices in document order, skipping devices with no valid id; no
        // devices gives an empty list with success.
        if (selector == os::fourCC("dev#") && global) {
            std::vector<std::uint8_t> ids;
            for (const auto& device : arrayAt(doc, "audioDevices"))
                if (auto id = objectID(device)) {
                    auto bytes = word(*id);
                    ids.insert(ids.end(), bytes.begin(), bytes.end());
                }
            return {os::kAudioHardwareNoError, ids};
        }
        if (selector == os::fourCC("dOut") && global) {
            // A missing, negative or too large defaultOutput reads as 0.
            auto id = numberAt(objectAt(doc, "audio"), "defaultOutput").value_or(0);
            return {os::kAudioHardwareNoError, word(id >= 0 && id <= 0xFFFFFFFF ? static_cast<std::uint32_t>(id) : 0)};
        }
        // Any other system property, or "dev#" or "dOut" outside the global scope, is unknown.
        return {os::kAudioHardwareUnknownPropertyError, {}};
    }
    const Json* found = deviceIn(doc, object);
    if (found == nullptr) return {os::kAudioHardwareBadObjectError, {}};
    const Json& device = *found;
    const bool output = address.scope == kOutput;

    std::optional<std::vector<std::uint8_t>> bytes;
    // A property exists only when the rig gives its member with the right type; otherwise bytes
    // stays empty and the property reads as unknown, which hasProperty, write and
    // addPropertyListener all rely on.
    if (selector == os::fourCC("lnam") && global && device.contains("name") && device["name"].is_string())
        bytes = text(device["name"].get<std::string>());
    else if (selector == os::fourCC("uid ") && global && device.contains("uid") && device["uid"].is_string())
        bytes = text(device["uid"].get<std::string>());
    else if (selector == os::fourCC("tran") && global)
        if (auto transport = transportOf(device)) bytes = word(*transport);
    if (selector == os::fourCC("slay") && output && address.element == 0 && device.contains("outputStreams"))
        bytes = streamConfiguration(device["outputStreams"]);
    if (selector == os::fourCC("vmvc") && output && address.element == 0)
        if (auto level = numberAt(device, "virtualMainVolume")) bytes = scalar(*level);
    // Channel levels come from "channelVolumes" keyed by the element in decimal, so element 2
    // reads channelVolumes["2"]; any element is accepted, 0 included.
    if (selector == os::fourCC("volm") && output)
        if (auto level = numberAt(objectAt(device, "channelVolumes"), std::to_string(address.element)))
            bytes = scalar(*level);
    // A boolean or unsigned mute is answered as the word 1 or 0; a mute of any other type leaves
    // the property unknown.
    if (selector == os::fourCC("mute") && output && address.element == 0 && device.contains("mute")) {
        const auto& mute = device["mute"];
        if (mute.is_boolean()) bytes = word(mute.get<bool>() ? 1 : 0);
        else if (mute.is_number_unsigned()) bytes = word(mute.get<std::uint64_t>() != 0 ? 1 : 0);
    }
    if (!bytes) return {os::kAudioHardwareUnknownPropertyError, {}};
    // A selector listed in "failingReads" makes an existing property fail with an unspecified
    // error; because this is checked after existence, hasProperty still reports the property and
    // write still accepts it.
    if (listed(arrayAt(device, "failingReads"), codeText(selector))) return {os::kAudioHardwareUnspecifiedError, {}};
    return {os::kAudioHardwareNoError, std::move(*bytes)};
}

bool RigAudio::hasProperty(os::AudioObjectID object, const os::AudioPropertyAddress& address) {
    auto status = value(object, address).status;
    // Only an unknown property or a bad object means absent; a failing read still counts as
    // present.
    return status != os::kAudioHardwareUnknownPropertyError && status != os::kAudioHardwareBadObjectError;
}

os::OSStatus RigAudio::propertyDataSize(os::AudioObjectID object, const os::AudioPropertyAddress& address,
                                        std::uint32_t& size) {
    auto found = value(object, address);
    // size is left as it was when the value cannot be read.
    if (found.status == os::kAudioHardwareNoError) size = static_cast<std::uint32_t>(found.bytes.size());
    return found.status;
}

os::OSStatus RigAudio::propertyData(os::AudioObjectID object, const os::AudioPropertyAddress& address,
                                    std::uint32_t& size, void* data) {
    auto found = value(object, address);
    if (found.status != os::kAudioHardwareNoError) return found.status;
    // On entry size is the caller's buffer capacity; null data or a smaller buffer fails with a
    // size error and nothing is copied, and on success size becomes the number of bytes written.
    if (data == nullptr || size < found.bytes.size()) return os::kAudioHardwareBadPropertySizeError;
    std::memcpy(data, found.bytes.data(), found.bytes.size());
    size = static_cast<std::uint32_t>(found.bytes.size());
    return os::kAudioHardwareNoError;
}

os::OSStatus RigAudio::setPropertyData(os::AudioObjectID object, const os::AudioPropertyAddress& address,
                                       std::uint32_t size, const void* data) {
    std::uint32_t raw = 0;
    std::string shown = "?";
    os::OSStatus status = os::kAudioHardwareBadPropertySizeError;
    // Each writable property here is four bytes: a float level, a mute flag or a device id, and
    // any other size fails before write is reached. The same bits are read as a float only to show
    // levels in the trace.
    if (data != nullptr && size == sizeof raw) {
        std::memcpy(&raw, data, sizeof raw);
        float level = 0;
        std::memcpy(&level, &raw, sizeof level);
        shown = isLevel(address.selector) ? fmt::format("{}", level) : std::to_string(raw);
        status = write(object, address, raw);
    }
    // Each set is traced, failures included, with "?" when the data was not read.
    rig_.trace(fmt::format("AudioObjectSetPropertyData object={} '{}' {} {} = {} -> {}", object,
                           codeText(address.selector), codeText(address.scope), address.element, shown,
                           statusText(status)));
    // Listeners hear only a change that was stored.
    if (status == os::kAudioHardwareNoError) notify(object, address);
    return status;
}

os::OSStatus RigAudio::write(os::AudioObjectID object, const os::AudioPropertyAddress& address, std::uint32_t raw) {
    auto found = value(object, address);
    // A property can be written only when it can be read as the rig stands, so a device with no
    // "mute" in the rig cannot be muted; a property listed in failingReads can still be written.
    if (found.status == os::kAudioHardwareUnknownPropertyError || found.status == os::kAudioHardwareBadObjectError)
        return found.status;
    const auto& doc = rig_.doc();
    const auto selector = address.selector;

    if (object == os::kAudioObjectSystemObject) {
        // Only the default output can be set on the system object, and the new id must name a
        // listed device that has an output stream with channels.
        if (selector != os::fourCC("dOut")) return os::kAudioHardwareIllegalOperationError;
        const Json* device = deviceIn(doc, raw);
        if (device == nullptr) return os::kAudioHardwareBadObjectError;
        if (!hasOutput(*device)) return os::kAudioHardwareIllegalOperationError;
        bool saved = rig_.update([&](Json& changed) {
            // "audio" is created when it is missing or not an object, so defaultOutput always has
            // a place to go.
            if (!changed.contains("audio") || !changed["audio"].is_object()) changed["audio"] = Json::object();
            changed["audio"]["defaultOutput"] = raw;
        });
        return saved ? os::kAudioHardwareNoError : os::kAudioHardwareUnspecifiedError;
    }

    // The check at the top found this device, so the lookup is not null here.
    const Json& device = *deviceIn(doc, object);
    if (flag(device, "readOnly")) return os::kAudioHardwareIllegalOperationError;
    Json stored;
    std::string member;
    if (isLevel(selector)) {
        float level = 0;
        std::memcpy(&level, &raw, sizeof level);
        // NaN and infinities are refused; finite levels are clamped to 0..1 and rounded, so 1.5 is
        // stored as 1 and -0.2 as 0.
        if (!std::isfinite(level)) return os::kAudioHardwareIllegalOperationError;
        stored = storedLevel(std::clamp(level, 0.0f, 1.0f));
        member = selector == os::fourCC("vmvc") ? "virtualMainVolume" : "channelVolumes";
    } else if (selector == os::fourCC("mute")) {
        // Mute is stored as the number 1 or 0, whatever type the rig held before.
        stored = raw != 0 ? 1u : 0u;
        member = "mute";
    } else {
        return os::kAudioHardwareIllegalOperationError;
    }

    // Stays true when the document the update sees has no device with this id, or no array of
    // devices, and the write then reports a bad object.
    bool gone = true;
    bool saved = rig_.update([&](Json& changed) {
        if (!changed.contains("audioDevices") || !changed["audioDevices"].is_array()) return;
        for (auto& entry : changed["audioDevices"]) {
            if (objectID(entry) != object) continue;
            gone = false;
            if (member == "channelVolumes") {
                if (!entry["channelVolumes"].is_object()) entry["channelVolumes"] = Json::object();
                entry["channelVolumes"][std::to_string(address.element)] = stored;
            } else {
                entry[member] = stored;
            }
            return;
        }
    });
    // A false update means the change could not be kept in the rig.
    if (!saved) return os::kAudioHardwareUnspecifiedError;
    return gone ? os::kAudioHardwareBadObjectError : os::kAudioHardwareNoError;
}

os::OSStatus RigAudio::addPropertyListener(os::AudioObjectID object, const os::AudioPropertyAddress& address,
                                           std::function<void()> listener) {
    os::OSStatus status = os::kAudioHardwareNoError;
    // A rig with "listenersFail" set in "audio" makes every registration fail; otherwise the
    // property must exist and the listener must be callable, and the attempt is traced either way.
    if (flag(objectAt(rig_.doc(), "audio"), "listenersFail"))
        status = os::kAudioHardwareUnspecifiedError;
    else if (auto found = value(object, address).status;
             found == os::kAudioHardwareUnknownPropertyError || found == os::kAudioHardwareBadObjectError)
        status = found;
    else if (!listener)
        status = os::kAudioHardwareIllegalOperationError;
    rig_.trace(fmt::format("AudioObjectAddPropertyListenerBlock object={} '{}' {} {} -> {}", object,
                           codeText(address.selector), codeText(address.scope), address.element, statusText(status)));
    if (status != os::kAudioHardwareNoError) return status;
    // The list is shared with notify, which may run on any thread that sets a property.
    std::lock_guard lock(mutex_);
    listeners_.push_back({object, address, std::move(listener)});
    return status;
}

// Calls the listeners of a property that has just changed, on the thread that
// changed it, outside the lock, so a listener may read the property again.
void RigAudio::notify(os::AudioObjectID object, const os::AudioPropertyAddress& address) {
    std::vector<std::function<void()>> due;
    {
        std::lock_guard lock(mutex_);
        // Only a listener registered for the same object, selector, scope and element is called:
        // one on element 1 of "volm" does not hear a change to element 2.
        for (const auto& listener : listeners_)
            if (listener.object == object && listener.address.selector == address.selector &&
                listener.address.scope == address.scope && listener.address.element == address.element)
                due.push_back(listener.block);
    }
    for (const auto& block : due) block();
}

}  // namespace halvane::sim
