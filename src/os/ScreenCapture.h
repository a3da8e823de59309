#pragma once
// Screen-recording permission and single-image capture of one display.
#include <cstdint>
#include <string>
#include <variant>

#include "os/PropertyValue.h"

namespace halvane::os {

struct Image {
    std::uint32_t width = 0, height = 0;
    Bytes rgba;  // width × height × 4 bytes, row by row from the top
};

struct CaptureRequest {
    std::uint32_t display = 0;
    std::uint32_t width = 0, height = 0;  // the size of the image to produce
    bool showsCursor = false;
};

class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;
    // Whether the process may capture the screen; never prompts.
    virtual bool preflightAccess() = 0;
    // Asks for the permission; true when it is granted.
    virtual bool requestAccess() = 0;
    // Whether the display is among the shareable content now.
    virtual bool isShareable(std::uint32_t display) = 0;
    // The image, or the platform's localised description of the failure.
    virtual std::variant<Image, std::string> capture(const CaptureRequest& request) = 0;
};

}  // namespace halvane::os
