#pragma once
// colord, the colour management service on the system bus
// (org.freedesktop.ColorManager), through GDBus: the display devices and
// profiles it keeps, and a profile made a device's default. Every call is
// bounded and names what it waited for. The connection is made in the process
// that first asks and is never used by another (a forked child asks for
// nothing through it), so no GLib or D-Bus state crosses fork().
#include <gio/gio.h>
#include <sys/types.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/linux/ColourService.h"

namespace halvane::host {

// A device as colord keeps it.
struct ColordDevice {
    std::string path;    // its object path
    std::string id;      // DeviceId
    std::string kind;    // Kind ("display")
    std::string model;   // Model
    std::string serial;  // Serial
    std::map<std::string, std::string> metadata;  // XRANDR_name, OutputEdidMd5, …
    std::vector<std::string> profiles;            // object paths, the default first
};

// The MD5 of an EDID as colord's metadata names it ("OutputEdidMd5"): lower-case hex.
std::string edidMd5(const os::Bytes& edid);

// Which of `devices` is colord's device for `output`, one of the connected
// `outputs`; absent, with the reason in `why`, when none is or more than one
// could be. A display device is the output's when its "XRANDR_name" (or an ID
// "xrandr-" + connector) names the output's connector and no EDID checksum it
// carries contradicts the output's EDID; else when its EDID checksum, or its
// model and serial, are the output's EDID's, and no other connected output
// has the same EDID facts (twins are never given one device).
std::optional<std::size_t> colordDeviceFor(const Output& output, const std::vector<Output>& outputs,
                                           const std::vector<ColordDevice>& devices, std::string& why);

class Colord final : public ColourService {
public:
    ~Colord() override;
    std::optional<std::string> unavailable() override;
    std::vector<ServiceProfile> displayProfiles() override;
    std::optional<std::vector<std::string>> deviceProfiles(const Output& output, const std::vector<Output>& outputs,
                                                           std::string& why) override;
    bool makeDefault(const Output& output, const std::vector<Output>& outputs, const std::string& file,
                     std::string& why) override;

private:
    struct Profile {
        std::string kind;
        ServiceProfile file;
    };
    // Connects and reads the devices and profiles once; false with `failure_`.
    bool ready();
    bool connect();
    bool read();
    std::optional<Profile> readProfile(const std::string& path);
    GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* arguments,
                   const char* replyType, std::string& why);
    std::string fileOf(const std::string& profilePath);

    GMainContext* context_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    pid_t owner_ = 0;  // the process that made the connection
    bool tried_ = false;
    std::optional<std::string> failure_;
    std::vector<ColordDevice> devices_;
    std::map<std::string, Profile> profiles_;  // by object path
    std::vector<std::string> displayOrder_;    // display profiles' paths, in colord's order
};

}  // namespace halvane::host
