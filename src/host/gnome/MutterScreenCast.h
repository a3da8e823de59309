#pragma once
// Capture on GNOME: one frame of a monitor through the compositor's screen
// cast (org.gnome.Mutter.ScreenCast on the session bus), which records the
// monitor into a PipeWire stream, read with libpipewire. A module of its own
// (libhalvanehost-gnome-screencast) that the GNOME module opens when a
// capture or the readiness report asks, so no other command loads PipeWire.
#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "os/Clock.h"
#include "os/Machine.h"
#include "os/ScreenCapture.h"

namespace halvane::host {

// How long each step may take: a call to the compositor, the stream it
// announces after starting, and the first frame on that stream.
struct ScreenCastBounds {
    std::chrono::milliseconds call{5000}, stream{5000}, frame{5000};
};

// One picture of the monitor on `connector`, in the stream's pixels; or why
// not, in the run's language.
std::variant<os::Image, std::string> screenCastCapture(const std::string& connector, bool showsCursor, os::Clock& clock,
                                                       const ScreenCastBounds& bounds = {});

// Whether the screen cast service is on the session bus and a PipeWire
// daemon answers, for the readiness report.
std::vector<os::ReadinessCheck> screenCastReadiness();

}  // namespace halvane::host
