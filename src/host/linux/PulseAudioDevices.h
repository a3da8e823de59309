#pragma once
// The audio property model on a PulseAudio server (PipeWire's PulseAudio
// server answers the same): sinks are the output devices, the default sink is
// the default output, and volume, mute and change events come from the server.
//
// Object IDs: a sink is object kSinkObjectBase + its server index. The server
// never reuses an index while it runs, so an ID stays the same for the life of
// the process (and of the server). The system object is 1, as everywhere.
//
// The connection is made on the first call that needs the server, with a
// bounded wait; a server that cannot be reached is reported once on standard
// error and every later call fails at once, so the engine sees no devices.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "host/linux/SoundServer.h"

namespace halvane::host {

class PulseAudioDevices final : public SoundServer {
public:
    static constexpr os::AudioObjectID kSinkObjectBase = 0x100;
    // How long the connection and every request may take.
    static constexpr std::uint64_t kTimeoutMicroseconds = 2'000'000;

    PulseAudioDevices();
    ~PulseAudioDevices() override;
    PulseAudioDevices(const PulseAudioDevices&) = delete;
    PulseAudioDevices& operator=(const PulseAudioDevices&) = delete;

    bool hasProperty(os::AudioObjectID object, const os::AudioPropertyAddress& address) override;
    os::OSStatus propertyDataSize(os::AudioObjectID object, const os::AudioPropertyAddress& address,
                                  std::uint32_t& size) override;
    os::OSStatus propertyData(os::AudioObjectID object, const os::AudioPropertyAddress& address, std::uint32_t& size,
                              void* data) override;
    os::OSStatus setPropertyData(os::AudioObjectID object, const os::AudioPropertyAddress& address, std::uint32_t size,
                                 const void* data) override;
    // Listeners are called on a thread of their own (never the sound server's
    // event thread), so they may read properties again.
    os::OSStatus addPropertyListener(os::AudioObjectID object, const os::AudioPropertyAddress& address,
                                     std::function<void()> listener) override;

    // The compatibility report's line for the sound server: whether it
    // answers, said there rather than on standard error.
    os::ReadinessCheck readiness() override;

    // What a sink says about itself that tells its transport.
    struct SinkFacts {
        std::map<std::string, std::string> properties;  // the sink's property list
        bool hardware = false;                          // PA_SINK_HARDWARE
        std::uint32_t portType = 0;                     // the active port's pa_device_port_type
        std::string portName;                           // the active port's name
    };
    // The transport code of a sink ('hdmi', 'dprt', 'blue', 'usb ', 'bltn',
    // 'pci ', 'virt', ...), 0 when nothing tells.
    static std::uint32_t transportOf(const SinkFacts& facts);

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace halvane::host
