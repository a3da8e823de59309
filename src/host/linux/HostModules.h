#pragma once
// The parts of the Linux machine that need a desktop's or a service's own
// client libraries live in modules of their own, beside this library, each
// opened the first time it is needed: a command on X11 never loads GIO, the
// sound server's client or libwayland-client, and `list` loads no sound
// server at all.
//
//   libhalvanehost-x11.so     the X11 desktop (libxcb, libxcb-randr)
//   libhalvanehost-x11-dpms.so  sleep on X11, opened by the X11 module (libxcb-dpms)
//   libhalvanehost-gnome.so   GNOME on Wayland (GIO)
//   libhalvanehost-gnome-screencast.so  capture on GNOME, opened by the GNOME module (libpipewire, GIO)
//   libhalvanehost-kde.so     KDE Plasma on Wayland (libwayland-client, GIO)
//   libhalvanehost-pulse.so   sound through PulseAudio
//   libhalvanehost-logind.so  wakes from sleep as logind announces them (GIO)
//   libhalvanehost-colord.so  colour profiles through colord on the system bus (GIO)
//
// Each module answers through C functions named halvane_module_*; the objects
// they make implement interfaces of this library, so nothing here links them.
#include <functional>
#include <string>
#include <string_view>

#include "os/UnifiedLog.h"

namespace halvane::host {

// The function `symbol` of the module `name`; null, with the reason in
// `error`, when the module is not installed or does not load.
void* moduleFunction(const std::string& name, const char* symbol, std::string& error);

template <typename Function>
Function* moduleFunction(const std::string& name, const char* symbol, std::string& error) {
    return reinterpret_cast<Function*>(moduleFunction(name, symbol, error));
}

// A display server's trace in the system log under `category`: the lines that
// start with `sent` (what was sent) as information, the rest (refusals) as errors.
std::function<void(const std::string&)> traceInto(os::UnifiedLog& log, const char* category, std::string_view sent);

}  // namespace halvane::host
