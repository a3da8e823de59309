#pragma once
// The services behind sound, colour, capture and the desktop: CoreAudio's output
// devices, ColorSync's profiles, single-image screen capture, the pasteboard and
// URL opening, child processes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "os/PropertyValue.h"
#include "os/WindowServer.h"

namespace halvane::os {

using AudioDeviceID = std::uint32_t;

struct AudioDevice {
    AudioDeviceID id = 0;
    std::string uid, name;
    std::uint32_t transportType = 0;
    bool hasOutput = false;
};

class Audio {
public:
    virtual ~Audio() = default;
    virtual std::vector<AudioDevice> devices() = 0;
    virtual std::optional<AudioDeviceID> defaultOutputDevice() = 0;
    virtual bool setDefaultOutputDevice(AudioDeviceID) = 0;
    virtual std::optional<float> volume(AudioDeviceID) = 0;
    virtual bool setVolume(AudioDeviceID, float) = 0;
    virtual std::optional<bool> mute(AudioDeviceID) = 0;
    virtual bool setMute(AudioDeviceID, bool) = 0;
};

struct ColorProfileInfo {
    std::string identifier, description, path;
};

class ColorSync {
public:
    virtual ~ColorSync() = default;
    virtual std::vector<ColorProfileInfo> installedProfiles() = 0;
    virtual std::optional<std::string> currentProfile(DisplayID) = 0;
    virtual bool setCustomProfile(DisplayID, const std::string& path) = 0;
};

struct CapturedImage {
    std::uint32_t width = 0, height = 0;
    Bytes rgba;  // width * height * 4 bytes, row by row
};

class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;
    virtual bool hasPermission() = 0;
    virtual std::optional<CapturedImage> capture(DisplayID) = 0;
};

struct ProcessResult {
    int status = -1;
    std::string output;
};

class Workspace {
public:
    virtual ~Workspace() = default;
    virtual bool openURL(const std::string& url) = 0;
    virtual void copyToPasteboard(const std::string& text) = 0;
    // Posts a notification to the application's notification centre.
    virtual void postNotification(const std::string& name) = 0;
    virtual std::optional<ProcessResult> run(const std::string& executable,
                                             const std::vector<std::string>& arguments) = 0;
};

}  // namespace halvane::os
