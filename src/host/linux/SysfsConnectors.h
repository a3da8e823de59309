#pragma once
// The DRM connectors of the kernel as sysfs shows them under
// /sys/class/drm/card<N>-<connector>/, and the rules that pair each X output
// with its connector and each connector with the I2C adapter its monitor's
// DDC/CI and EDID travel on.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/linux/Outputs.h"

namespace halvane::host {

struct Connector {
    std::string name;             // the kernel's connector name without the card: "HDMI-A-1", "DP-1", "eDP-1"
    std::string card;             // "card0"
    std::filesystem::path folder;  // /sys/class/drm/card0-HDMI-A-1
    bool connected = false;        // "status" reads "connected"
    bool builtin = false;          // an eDP, LVDS or DSI panel
    os::Bytes edid;                // the "edid" file; empty when the connector has none
    std::optional<int> bus;        // the I2C adapter number (i2c-N) of its DDC link, when one is found
};

// Every connector of every card, in the order of their names. `root` is the
// file system root ("/"; tests use a folder of their own).
std::vector<Connector> drmConnectors(const std::filesystem::path& root = "/");

// Whether RandR output name `randr` can name kernel connector `drm`. Drivers
// name outputs differently: modesetting "HDMI-1" and "DP-1", the intel driver
// "HDMI1", amdgpu "HDMI-A-0" and "DisplayPort-0" (counting from 0); the kernel
// says "HDMI-A-1" and "DP-1".
bool outputNameMatches(std::string_view randr, std::string_view drm);

// The connector of each output, by position in `outputs` (no value when none
// fits). An output whose EDID equals a connected connector's "edid" file takes
// that connector; the rest are paired by name. A connector serves one output.
std::vector<std::optional<std::size_t>> pairOutputs(const std::vector<Output>& outputs,
                                                    const std::vector<Connector>& connectors);

// Whether the kernel offers /dev/i2c-N devices at all (the i2c-dev module).
bool i2cDevLoaded(const std::filesystem::path& root = "/");

// The backlight device of a built-in panel's connector: the one whose device
// is the connector itself, else the first of type "firmware", then "platform",
// then "raw". Its folder under /sys/class/backlight, or none.
std::optional<std::filesystem::path> backlightFor(const Connector& panel, const std::filesystem::path& root = "/");

// The I2C adapters (i2c-N) in /sys/bus/i2c/devices and /sys/class/i2c-dev.
std::vector<std::filesystem::directory_entry> i2cAdapters(const std::filesystem::path& root = "/");

// A sysfs attribute as text without its trailing newline; none when unreadable.
std::optional<std::string> readAttribute(const std::filesystem::path& file);
os::Bytes readBinary(const std::filesystem::path& file);

}  // namespace halvane::host
