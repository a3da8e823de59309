#pragma once
// The sound of a display. A monitor's speakers reach the system either as an
// audio output device (HDMI or DisplayPort audio), whose volume and mute the
// system's audio layer controls, or only through the monitor itself over
// DDC/CI (VCP 0x62 and 0x8D). The engine lists the output devices, matches a
// display to its device, reads and sets volume and mute through the device
// when it can and over DDC otherwise, tells which display owns the default
// output, and can watch the default output for changes. It keeps no cache:
// everything is read afresh on every call.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/displays/DisplayModel.h"
#include "os/Audio.h"

namespace halvane {

class AudioEngine {
public:
    // One audio output device.
    struct Device {
        os::AudioObjectID id = 0;
        std::string name;
        std::string uid;             // empty when it cannot be read
        std::uint32_t transport = 0;  // four-character code, 0 when it cannot be read

        bool isBuiltin() const;
        bool isDisplayAttached() const;  // HDMI or DisplayPort
        bool isBluetooth() const;
        bool isAirPlay() const;
        bool isVirtual() const;
        std::string kindLabel() const;

        friend bool operator==(const Device&, const Device&) = default;
    };

    // Where the default output goes, seen from one display.
    struct OutputRouting {
        enum class Case { thisDisplay, elsewhere, unknown };
        Case kind = Case::unknown;
        std::optional<Device> device;  // the default output, for thisDisplay and elsewhere

        static OutputRouting thisDisplay(Device device) { return {Case::thisDisplay, std::move(device)}; }
        static OutputRouting elsewhere(Device device) { return {Case::elsewhere, std::move(device)}; }
        static OutputRouting unknown() { return {}; }
        friend bool operator==(const OutputRouting&, const OutputRouting&) = default;
    };

    static constexpr std::uint32_t virtualMainVolume = os::fourCC("vmvc");
    static constexpr std::uint32_t muteSelector = os::fourCC("mute");
    static constexpr std::uint32_t volumeScalar = os::fourCC("volm");
    static constexpr const char* defaultOutputDidChange = "HalvaneDefaultOutputDidChange";

    static AudioEngine& shared();
    // An engine of its own, watching nothing yet (tests).
    AudioEngine() = default;

    // The devices with at least one output channel, in the system's order.
    std::vector<Device> outputDevices() const;
    std::optional<Device> defaultOutputDevice(const std::vector<Device>& devices) const;
    std::optional<Device> defaultOutputDevice() const;

    std::optional<Device> device(const DisplayInfo& display, const std::vector<Device>& devices) const;
    std::optional<Device> device(const DisplayInfo& display) const;

    OutputRouting routing(const DisplayInfo& display, const std::vector<Device>& devices) const;
    OutputRouting routing(const DisplayInfo& display) const;

    std::optional<std::pair<DisplayInfo, Device>> displayOwningOutput(const std::vector<DisplayInfo>& displays) const;

    VolumeChannel channel(const DisplayInfo& display) const;

    std::optional<double> volume(const Device& device) const;
    std::optional<double> volume(const DisplayInfo& display) const;
    bool setVolume(double level, const Device& device) const;
    bool setVolume(double level, const DisplayInfo& display) const;

    std::optional<bool> isMuted(const DisplayInfo& display) const;
    bool setMuted(bool muted, const DisplayInfo& display) const;

    // Posts defaultOutputDidChange whenever the default output changes. Installs
    // one listener per engine; a failed installation is tried again next call.
    void startWatchingDefaultOutput();
    bool isWatchingDefaultOutput() const;

private:
    mutable std::mutex lock_;
    bool outputListener_ = false;
};

}  // namespace halvane
