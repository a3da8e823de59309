#pragma once
// A real X server for the host machine's tests: an Xorg server with the dummy
// video driver (tests/host/xorg-dummy.conf), or a nested Xephyr server, started
// on a free display number and stopped by its own process ID.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/Cli.h"
#include "support/Process.h"

namespace halvane::test {

class XServer {
public:
    // An Xorg server with the dummy driver; null with the reason in `why` when
    // it cannot start (no Xorg, no dummy driver, no free display).
    static std::unique_ptr<XServer> startDummy(std::string& why);
    // A Xephyr server of `width` × `height` nested in `host`, its root window
    // `depth` bits deep.
    static std::unique_ptr<XServer> startXephyr(const XServer& host, int width, int height, std::string& why,
                                                int depth = 24);
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    const std::string& display() const { return display_; }  // ":57"
    pid_t pid() const { return pid_; }
    bool running() const;
    // Stops the server (by its process ID) and waits for it.
    void stop();

    // A program run against this server (DISPLAY set).
    Run run(const std::vector<std::string>& argv) const;
    Run xrandr(const std::vector<std::string>& arguments) const;

    // Gives the dummy outputs DUMMY0 … DUMMY<count-1> a mode each, side by side
    // from the left in that order, DUMMY0 primary; every other output off.
    // `modes` are xrandr modelines without the name ("148.50 1920 2008 …");
    // each output gets all of them and shows the first.
    bool arrangeDummyOutputs(int count, const std::vector<std::string>& modes);
    // Sets (or with empty bytes deletes) an output's "EDID" property.
    bool setEDID(const std::string& output, const std::vector<std::uint8_t>& edid) const;
    // Sets a 32-bit integer property of an output, as any X client may.
    bool setIntegers(const std::string& output, const std::string& property, const std::vector<long>& values) const;

private:
    XServer(pid_t pid, std::string display, std::filesystem::path folder)
        : pid_(pid), display_(std::move(display)), folder_(std::move(folder)) {}
    pid_t pid_;
    std::string display_;
    std::filesystem::path folder_;
};

// A 1080p modeline at 60 Hz and a few others the fixture's outputs share.
inline const std::vector<std::string>& standardModelines() {
    static const std::vector<std::string> modes = {
        "148.50 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync",
        "74.25 1280 1390 1430 1650 720 725 730 750 +hsync +vsync",
        "65.00 1024 1048 1184 1344 768 771 777 806 -hsync -vsync",
    };
    return modes;
}

}  // namespace halvane::test
