#pragma once
// What a simulated display shows: a test pattern of colour bars and a grey
// ramp, with a few lines of text (the display's name and mode) drawn on it in
// a small built-in bitmap font.
#include <string>
#include <vector>

#include "os/ScreenCapture.h"

namespace halvane::sim {

// An image of the given size in pixels. Letters are drawn in upper case; a
// character the font lacks is drawn as a hollow box.
os::Image renderTestPattern(std::uint32_t width, std::uint32_t height, const std::vector<std::string>& lines);

}  // namespace halvane::sim
