#pragma once
// Screen-recording permission, the displays that may be captured, and
// single-image capture of one display.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "os/PropertyValue.h"

namespace halvane::os {

struct Image {
    std::uint32_t width = 0, height = 0;
    Bytes rgba;  // width × height × 4 bytes, row by row from the top
};

// One display of the shareable content: its identifier and its size in points.
struct ShareableDisplay {
    std::uint32_t displayID = 0;
    std::uint32_t width = 0, height = 0;
};

struct CaptureRequest {
    std::uint32_t display = 0;
    std::uint32_t width = 0, height = 0;  // the size of the image to produce, in pixels
    bool showsCursor = false;
};

class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;
    // Whether the process may capture the screen; never prompts.
    virtual bool preflightAccess() = 0;
    // Asks for the permission; true when it is granted.
    virtual bool requestAccess() = 0;
    // The displays of the shareable content (desktop windows included, on-screen
    // windows only), or the platform's localised description of the failure.
    virtual std::variant<std::vector<ShareableDisplay>, std::string> shareableDisplays() = 0;
    // One screenshot of a whole display without excluded windows, or the
    // platform's localised description of the failure.
    virtual std::variant<Image, std::string> capture(const CaptureRequest& request) = 0;
};

}  // namespace halvane::os
