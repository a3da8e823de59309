/*
 * Answers the audio property interface with no properties. `hasProperty` is false, and every size,
 * read, write and listener call returns the unknown-property error. No listener is stored, so no
 * change callback ever runs. State is empty.
 */
#include "host/PulseAudioDevices.h"

namespace halvane::host {

struct PulseAudioDevices::State {};

PulseAudioDevices::PulseAudioDevices() : state_(std::make_unique<State>()) {}
PulseAudioDevices::~PulseAudioDevices() = default;
bool PulseAudioDevices::hasProperty(os::AudioObjectID, const os::AudioPropertyAddress&) { return false; }
// The output `size` is left untouched; callers must check the status before using it.
os::OSStatus PulseAudioDevices::propertyDataSize(os::AudioObjectID, const os::AudioPropertyAddress&, std::uint32_t&) {
    return os::kAudioHardwareUnknownPropertyError;
}
os::OSStatus PulseAudioDevices::propertyData(os::AudioObjectID, const os::AudioPropertyAddress&, std::uint32_t&, void*) {
    return os::kAudioHardwareUnknownPropertyError;
}
os::OSStatus PulseAudioDevices::setPropertyData(os::AudioObjectID, const os::AudioPropertyAddress&, std::uint32_t,
                                                const void*) {
    return os::kAudioHardwareUnknownPropertyError;
}
// The listener is dropped along with the error.
os::OSStatus PulseAudioDevices::addPropertyListener(os::AudioObjectID, const os::AudioPropertyAddress&,
                                                    std::function<void()>) {
    return os::kAudioHardwareUnknownPropertyError;
}

}  // namespace halvane::host
