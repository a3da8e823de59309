// The i2c-dev harness: a scripted machine for the Linux host machine's
// hardware. It builds a umockdev testbed with the DRM connectors, I2C adapters
// and backlight devices a scenario describes, answers /dev/i2c-N with the
// project's simulated DDC/CI monitor (sim/DDCMonitor, strict timing included),
// runs one command inside the testbed (LD_PRELOAD of umockdev's preload
// library) and keeps serving until it ends. The I2C traffic is written in the
// rig's trace format.
//
//   halvane_i2c_harness SCENARIO.json TRACE [--as-nobody] -- COMMAND ARGS…
//
// Scenario: {"connectors": [{"name": "card0-HDMI-A-1", "status": "connected",
//   "edid": "00ff…", "bus": 5, "ddcLink": true, "link": 0, "monitor": {rig monitor},
//   "denied": false, "adapterName": "…", "underCard": false,
//   "backlight": {"name": …, "brightness": N, "max": N, "readOnly": false}}],
//   "i2cDev": true}
// A connector with a "bus" has an adapter i2c-<bus> (and /dev/i2c-<bus> unless
// "i2cDev" is false); without "monitor" nothing answers on it. "denied" makes
// the device node unreadable (the command then runs as user nobody when the
// harness runs as root, with --as-nobody). The exit status is the command's.
#include <grp.h>
#include <linux/i2c-dev.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <umockdev.h>

#include "sim/DDCMonitor.h"

namespace {

using halvane::sim::DDCMonitor;
using halvane::sim::Json;
namespace fs = std::filesystem;

const auto kStart = std::chrono::steady_clock::now();

std::chrono::nanoseconds now() { return std::chrono::steady_clock::now() - kStart; }

struct Device {
    Json description;  // the monitor, in the rig's format; null when none answers
    std::unique_ptr<DDCMonitor> monitor;
    unsigned long slave = 0;
    std::uint32_t eepromOffset = 0;
};

std::ofstream traceFile;

void trace(std::string_view line) {
    traceFile << line << '\n';
    traceFile.flush();
}

int errnoOf(DDCMonitor::Answer answer) { return answer == DDCMonitor::Answer::noResponse ? EREMOTEIO : EIO; }

gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto& device = *static_cast<Device*>(data);
    auto request = umockdev_ioctl_client_get_request(client);
    if (request == I2C_SLAVE || request == I2C_SLAVE_FORCE) {
        auto* arg = umockdev_ioctl_client_get_arg(client);
        unsigned long address = 0;
        std::memcpy(&address, arg->data, std::min<std::size_t>(sizeof address, static_cast<std::size_t>(arg->data_len)));
        device.slave = address;
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
    return TRUE;
}

gboolean onWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto& device = *static_cast<Device*>(data);
    auto* arg = umockdev_ioctl_client_get_arg(client);
    auto length = static_cast<std::uint32_t>(arg->data_len);
    if (device.monitor == nullptr || length == 0) {
        umockdev_ioctl_client_complete(client, -1, ENXIO);
        return TRUE;
    }
    if (device.slave == 0x50 && length == 1) {  // the EEPROM's address pointer
        device.eepromOffset = arg->data[0];
        umockdev_ioctl_client_complete(client, 1, 0);
        return TRUE;
    }
    // The first byte on the wire is the data address (0x51 for DDC/CI).
    auto answer = device.monitor->write(device.description, static_cast<std::uint32_t>(device.slave), arg->data[0],
                                        arg->data + 1, length - 1, now());
    if (answer == DDCMonitor::Answer::ok) umockdev_ioctl_client_complete(client, length, 0);
    else umockdev_ioctl_client_complete(client, -1, errnoOf(answer));
    return TRUE;
}

gboolean onRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto& device = *static_cast<Device*>(data);
    auto* arg = umockdev_ioctl_client_get_arg(client);
    auto length = static_cast<std::uint32_t>(arg->data_len);
    if (device.monitor == nullptr) {
        umockdev_ioctl_client_complete(client, -1, ENXIO);
        return TRUE;
    }
    // A DDC/CI reply is read at the host's address 0x51; the EEPROM at its pointer.
    std::uint32_t offset = device.slave == 0x37 ? 0x51 : device.eepromOffset;
    auto answer =
        device.monitor->read(device.description, static_cast<std::uint32_t>(device.slave), offset, arg->data, length, now());
    if (answer == DDCMonitor::Answer::ok) umockdev_ioctl_client_complete(client, length, 0);
    else umockdev_ioctl_client_complete(client, -1, errnoOf(answer));
    return TRUE;
}

std::string withNewline(const std::string& text) { return text + "\n"; }

int fail(const std::string& why) {
    std::fprintf(stderr, "halvane_i2c_harness: %s\n", why.c_str());
    return 125;
}

}  // namespace

int main(int argc, char** argv) {
    // The testbed checks parent devices through /sys, which only the preload
    // library redirects: the harness runs inside it too.
    const char* loaded = std::getenv("LD_PRELOAD");
    if (loaded == nullptr || std::strstr(loaded, "libumockdev-preload") == nullptr) {
        std::string preload = "libumockdev-preload.so.0";
        if (const char* existing = std::getenv("LD_PRELOAD"); existing != nullptr && *existing != '\0')
            preload += std::string(":") + existing;
        ::setenv("LD_PRELOAD", preload.c_str(), 1);
        std::string asanOptions = "verify_asan_link_order=0";
        if (const char* existing = std::getenv("ASAN_OPTIONS"); existing != nullptr && *existing != '\0')
            asanOptions = std::string(existing) + ":" + asanOptions;
        ::setenv("ASAN_OPTIONS", asanOptions.c_str(), 1);
        ::execv("/proc/self/exe", argv);
        return fail(std::string("cannot run itself under umockdev: ") + std::strerror(errno));
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    auto dashes = std::find(args.begin(), args.end(), "--");
    if (args.size() < 2 || dashes == args.end() || dashes + 1 == args.end())
        return fail("usage: halvane_i2c_harness SCENARIO TRACE [--as-nobody] -- COMMAND…");
    bool asNobody = std::find(args.begin(), dashes, "--as-nobody") != dashes;
    Json scenario;
    try {
        std::ifstream in(args[0]);
        scenario = Json::parse(in);
    } catch (const std::exception& e) {
        return fail("cannot read the scenario " + args[0] + ": " + e.what());
    }
    traceFile.open(args[1], std::ios::app);

    UMockdevTestbed* testbed = umockdev_testbed_new();
    gchar* rootDir = umockdev_testbed_get_root_dir(testbed);
    std::string root = rootDir;
    g_free(rootDir);
    bool i2cDev = scenario.value("i2cDev", true);
    gchar* card = umockdev_testbed_add_device(testbed, "drm", "card0", nullptr, "dev", "226:0\n", nullptr, nullptr);
    // The card is its own device here: adapters "underCard" belong to it.
    umockdev_testbed_set_attribute_link(testbed, card, "device", ".");
    std::vector<std::unique_ptr<Device>> devices;
    std::vector<UMockdevIoctlBase*> handlers;
    std::vector<std::string> denied, readOnly;
    std::size_t nextLink = 0;
    for (const auto& c : scenario.value("connectors", Json::array())) {
        auto name = c.value("name", "card0-Unknown-1");
        gchar* connector = umockdev_testbed_add_device(testbed, "drm", name.c_str(), card, "status",
                                                       withNewline(c.value("status", "connected")).c_str(), nullptr,
                                                       nullptr);
        auto edid = halvane::sim::bytesFromHex(c.value("edid", ""));
        umockdev_testbed_set_attribute_binary(testbed, connector, "edid", edid.data(),
                                              static_cast<gint>(edid.size()));
        if (c.contains("bus")) {
            auto bus = "i2c-" + std::to_string(c["bus"].get<int>());
            auto node = "/dev/" + bus;
            auto adapterName = c.value("adapterName", "harness " + name);
            // Under the graphics card, or on a bus of its own elsewhere.
            std::string folder = c.value("underCard", false) ? "/devices/card0/" : "/devices/";
            if (i2cDev) {
                // A device record, so that the testbed makes the /dev node too.
                auto record = "P: " + folder + bus + "\nN: " + bus + "\nE: DEVNAME=" + node +
                              "\nE: SUBSYSTEM=i2c-dev\nA: name=" + adapterName + "\\n\nA: dev=89:" + bus.substr(4) +
                              "\\n\n";
                GError* error = nullptr;
                if (!umockdev_testbed_add_from_string(testbed, record.c_str(), &error))
                    return fail("cannot add " + bus + ": " + (error ? error->message : "?"));
            } else {
                g_free(umockdev_testbed_add_device(testbed, "i2c", bus.c_str(),
                                                   c.value("underCard", false) ? card : nullptr, "name",
                                                   (adapterName + "\n").c_str(), nullptr, nullptr));
            }
            if (c.value("ddcLink", true))
                umockdev_testbed_set_attribute_link(testbed, connector, "ddc",
                                                    ((c.value("underCard", false) ? "../" : "../../") + bus).c_str());
            if (i2cDev) {
                auto device = std::make_unique<Device>();
                if (c.contains("monitor") && c["monitor"].is_object()) {
                    device->description = c["monitor"];
                    auto link = c.value("link", nextLink);
                    DDCMonitor::Host host;
                    host.trace = trace;
                    auto* description = &device->description;
                    host.store = [description](std::uint8_t vcp, std::uint16_t value) {
                        auto& table = (*description)["vcp"];
                        for (auto entry = table.begin(); entry != table.end(); ++entry)
                            if (static_cast<std::uint8_t>(std::stoul(entry.key(), nullptr, 16)) == vcp)
                                (*entry)[0] = value;
                        return true;
                    };
                    device->monitor = std::make_unique<DDCMonitor>(link, std::move(host));
                }
                ++nextLink;
                auto* handler = umockdev_ioctl_base_new();
                g_signal_connect(handler, "handle-ioctl", G_CALLBACK(onIoctl), device.get());
                g_signal_connect(handler, "handle-read", G_CALLBACK(onRead), device.get());
                g_signal_connect(handler, "handle-write", G_CALLBACK(onWrite), device.get());
                GError* error = nullptr;
                if (!umockdev_testbed_attach_ioctl(testbed, node.c_str(), handler, &error))
                    return fail("cannot attach to " + node + ": " + (error ? error->message : "?"));
                handlers.push_back(handler);
                devices.push_back(std::move(device));
                if (c.value("denied", false)) denied.push_back(root + node);
            }
        }
        if (c.contains("backlight")) {
            const auto& b = c["backlight"];
            auto blName = b.value("name", "panel_backlight");
            gchar* backlight = umockdev_testbed_add_device(
                testbed, "backlight", blName.c_str(), connector, "brightness",
                withNewline(std::to_string(b.value("brightness", 0))).c_str(), "max_brightness",
                withNewline(std::to_string(b.value("max", 100))).c_str(), "type",
                withNewline(b.value("type", "raw")).c_str(), nullptr, nullptr);
            umockdev_testbed_set_attribute_link(testbed, backlight, "device", "..");
            if (b.value("readOnly", false))
                readOnly.push_back(root + "/sys/class/backlight/" + blName + "/brightness");
            g_free(backlight);
        }
        g_free(connector);
    }
    g_free(card);

    // The command may run as another user: everything it must reach is open to
    // all, except what the scenario refuses.
    std::error_code ec;
    fs::permissions(root, fs::perms::all, ec);
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_symlink(ec)) continue;
        fs::permissions(it->path(), fs::perms::all, ec);
    }
    // Each /dev node is a pseudo-terminal the testbed opened; its mode is what
    // open(2) checks.
    for (const auto& entry : fs::directory_iterator(root + "/dev", ec)) {
        if (!entry.is_symlink(ec)) continue;
        auto terminal = fs::read_symlink(entry.path(), ec);
        if (ec || !terminal.is_absolute()) continue;
        bool refused = std::find(denied.begin(), denied.end(), entry.path().string()) != denied.end();
        ::chmod(terminal.c_str(), refused ? 0 : 0666);
    }
    for (const auto& path : readOnly) ::chmod(path.c_str(), 0444);

    std::vector<std::string> command(dashes + 1, args.end());
    pid_t child = ::fork();
    if (child < 0) return fail("cannot fork");
    if (child == 0) {
        ::setenv("UMOCKDEV_DIR", root.c_str(), 1);
        if (asNobody && ::getuid() == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(126);
        }
        std::vector<char*> cargs;
        for (auto& word : command) cargs.push_back(word.data());
        cargs.push_back(nullptr);
        ::execvp(cargs[0], cargs.data());
        std::fprintf(stderr, "halvane_i2c_harness: cannot run %s: %s\n", cargs[0], std::strerror(errno));
        _exit(127);
    }
    // Serve the devices until the command ends.
    struct Ending {
        bool done = false;
        int status = 0;
    } ending;
    g_child_watch_add(
        child,
        [](GPid, gint status, gpointer data) {
            auto* end = static_cast<Ending*>(data);
            end->status = status;
            end->done = true;
        },
        &ending);
    while (!ending.done) g_main_context_iteration(nullptr, TRUE);
    int status = ending.status;
    for (auto* handler : handlers) g_object_unref(handler);
    g_object_unref(testbed);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
