#pragma once
// A system bus of a test's own: dbus-daemon with a configuration of the
// test's, listening on a socket in a scratch folder, on which every client
// may own any name and send and receive every kind of message. The caller
// stops it by its process ID (stopProcess).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/Process.h"

namespace halvane::test {

// The daemon's process ID, with its address in `address`; -1, with the reason
// in `why`, when it did not start.
inline pid_t startSystemBus(const std::filesystem::path& folder, std::string& address, std::string& why) {
    if (runProgram({"sh", "-c", "command -v dbus-daemon"}).status != 0) {
        why = "dbus-daemon is not installed";
        return -1;
    }
    auto socket = folder / "system_bus_socket";
    address = "unix:path=" + socket.string();
    std::ofstream(folder / "system.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>system</type>\n  <listen>"
        << address
        << "</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n    <allow send_type=\"method_call\"/>\n"
           "    <allow send_type=\"signal\"/>\n    <allow send_type=\"method_return\"/>\n"
           "    <allow send_type=\"error\"/>\n    <allow receive_type=\"method_call\"/>\n"
           "    <allow receive_type=\"signal\"/>\n    <allow receive_type=\"method_return\"/>\n"
           "    <allow receive_type=\"error\"/>\n  </policy>\n</busconfig>\n";
    pid_t daemon = spawnProgram({"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + (folder / "system.conf").string()},
                                {}, folder / "bus.out", folder / "bus.err");
    for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!std::filesystem::exists(socket)) {
        why = "the private system bus did not start: " + readWhole(folder / "bus.err");
        stopProcess(daemon);
    }
    return daemon;
}

}  // namespace halvane::test
