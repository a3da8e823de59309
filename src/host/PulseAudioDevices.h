#pragma once
// The audio property model on a PulseAudio server (PipeWire's PulseAudio
// server answers the same): sinks are the output devices, the default sink is
// the default output, and volume, mute and change events come from the server.
#include <memory>

#include "os/Audio.h"

namespace halvane::host {

class PulseAudioDevices final : public os::Audio {
public:
    PulseAudioDevices();
    ~PulseAudioDevices() override;

    bool hasProperty(os::AudioObjectID object, const os::AudioPropertyAddress& address) override;
    os::OSStatus propertyDataSize(os::AudioObjectID object, const os::AudioPropertyAddress& address,
                                  std::uint32_t& size) override;
    os::OSStatus propertyData(os::AudioObjectID object, const os::AudioPropertyAddress& address, std::uint32_t& size,
                              void* data) override;
    os::OSStatus setPropertyData(os::AudioObjectID object, const os::AudioPropertyAddress& address, std::uint32_t size,
                                 const void* data) override;
    os::OSStatus addPropertyListener(os::AudioObjectID object, const os::AudioPropertyAddress& address,
                                     std::function<void()> listener) override;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace halvane::host
