#include "host/linux/HostMachine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>

#include "host/linux/DesktopDisplays.h"
#include "host/linux/HostColour.h"
#include "host/linux/HostModules.h"
#include "host/linux/HostPeripherals.h"
#include "host/linux/LinuxIO.h"
#include "host/linux/LogindWakes.h"
#include "host/linux/SoundServer.h"
#include "os/EntryPointLoader.h"
#include "os/PropertyListFile.h"

namespace halvane::host {
// The system and the clock the machine's state holds. Named, not file-local:
// a type of a member must not be local to one unit, which a unity batch
// would make it.
namespace machine {

// The user, the locale and the kernel. Linux has no sysctl names of the kind
// the compatibility report asks for, so every one of them is absent.
class HostSystem final : public os::System {
public:
    std::filesystem::path homeDirectory() override { return os::homeDirectoryFromEnvironment(); }
    std::vector<std::string> preferredLanguages() override { return os::preferredLanguagesFromEnvironment(); }
    std::optional<std::string> sysctlString(const std::string&) override { return std::nullopt; }
    std::optional<std::int32_t> sysctlInt32(const std::string&) override { return std::nullopt; }
    // The kernel's release ("6.1.0-18-amd64" reads as 6.1.0).
    os::OSVersion operatingSystemVersion() override {
        os::OSVersion version;
        utsname name{};
        if (::uname(&name) == 0) std::sscanf(name.release, "%d.%d.%d", &version.major, &version.minor, &version.patch);
        return version;
    }
    bool fileExists(const std::string& path) override {
        std::error_code ec;
        return !path.empty() && path.front() == '/' && std::filesystem::exists(path, ec);
    }
    bool isMacOS() override { return false; }
    // The XDG base directories.
    std::filesystem::path preferencesFolder() override { return os::xdgFolder("XDG_CONFIG_HOME", ".config"); }
    std::filesystem::path logFolder() override { return os::xdgFolder("XDG_STATE_HOME", ".local/state"); }
    std::filesystem::path cacheFolder() override { return os::xdgFolder("XDG_CACHE_HOME", ".cache"); }
};

// The real clock; a wait of a tenth of a second or more also watches the
// display server, so that a server lost during `set-mode --revert` or a
// rotation's confirmation ends the command at once. Shorter waits (the DDC/CI protocol's)
// keep their exact timing.
class ServerWatchingClock final : public os::Clock {
public:
    std::chrono::system_clock::time_point now() override { return system_.now(); }
    std::chrono::nanoseconds uptime() override { return system_.uptime(); }
    void sleep(std::chrono::nanoseconds duration) override {
        if (displays_ != nullptr && duration >= kWatchedWait) displays_->waitWatchingServer(duration);
        else system_.sleep(duration);
    }
    std::chrono::nanoseconds timeAsleep() override { return system_.timeAsleep(); }
    // Asked by the watcher alone: logind's module is opened then. Without it
    // the time asleep tells.
    std::optional<std::uint64_t> wakesAnnounced() override {
        std::call_once(logindOpened_, [this] {
            std::string error;
            if (auto* make = moduleFunction<WakeAnnouncements*()>("logind", "halvane_module_wake_announcements", error))
                logind_.reset(make());
        });
        return logind_ ? logind_->wakes() : std::nullopt;
    }
    void watch(DesktopDisplays* displays) { displays_ = displays; }

private:
    static constexpr std::chrono::milliseconds kWatchedWait{100};
    os::SystemClock system_;
    std::once_flag logindOpened_;
    std::unique_ptr<WakeAnnouncements> logind_;
    DesktopDisplays* displays_ = nullptr;
};

}  // namespace machine
namespace {

// Sound when the sound server's module cannot be opened (a broken
// installation): no devices, and the report says why.
class NoSoundServer final : public SoundServer {
public:
    explicit NoSoundServer(std::string reason) : reason_(std::move(reason)) {}
    bool hasProperty(os::AudioObjectID, const os::AudioPropertyAddress&) override { return false; }
    os::OSStatus propertyDataSize(os::AudioObjectID, const os::AudioPropertyAddress&, std::uint32_t&) override {
        return os::kAudioHardwareUnspecifiedError;
    }
    os::OSStatus propertyData(os::AudioObjectID, const os::AudioPropertyAddress&, std::uint32_t&, void*) override {
        return os::kAudioHardwareUnspecifiedError;
    }
    os::OSStatus setPropertyData(os::AudioObjectID, const os::AudioPropertyAddress&, std::uint32_t, const void*) override {
        return os::kAudioHardwareUnspecifiedError;
    }
    os::OSStatus addPropertyListener(os::AudioObjectID, const os::AudioPropertyAddress&, std::function<void()>) override {
        return os::kAudioHardwareUnspecifiedError;
    }
    os::ReadinessCheck readiness() override { return {"Sound server", false, reason_}; }

private:
    std::string reason_;
};

}  // namespace

struct HostMachine::Services {
    machine::ServerWatchingClock clock;
    machine::HostSystem system;
    os::SyslogUnifiedLog unifiedLog;
    os::PreferenceDomains defaults{[] { return os::xdgFolder("XDG_CONFIG_HOME", ".config"); }};
    os::EntryPointLoader loader{os::entryPointFolder()};
    std::unique_ptr<DesktopDisplays> displays;
    std::unique_ptr<LinuxIO> io;
    HostPeripherals peripherals;
    std::unique_ptr<HostColour> colour;

    // The sound server's module is opened when sound is first asked about.
    SoundServer& audio() {
        std::call_once(audioOpened, [this] {
            std::string error;
            if (auto* make = moduleFunction<SoundServer*()>("pulse", "halvane_module_sound_server", error))
                sound.reset(make());
            else
                sound = std::make_unique<NoSoundServer>(error);
        });
        return *sound;
    }
    std::once_flag audioOpened;
    std::unique_ptr<SoundServer> sound;
};

std::unique_ptr<HostMachine> HostMachine::open(const std::string& desktop, std::string& error) {
    auto services = std::make_unique<Services>();
    // The desktop's module is opened now; its display server is reached when
    // a command first asks about a display, so help, log and the language
    // choice work without one.
    if (desktop != "x11" && desktop != "gnome" && desktop != "kde") {
        error = "no desktop named \"" + desktop + "\"";
        return nullptr;
    }
    using MakeDisplays = DesktopDisplays*(os::Clock*, os::UnifiedLog*);
    auto* make = moduleFunction<MakeDisplays>(desktop, "halvane_module_displays", error);
    if (make == nullptr) return nullptr;
    services->displays.reset(make(&services->clock, &services->unifiedLog));
    services->clock.watch(services->displays.get());
    services->io = std::make_unique<LinuxIO>(*services->displays, services->clock);
    services->colour = std::make_unique<HostColour>(*services->displays);
    services->displays->setEDIDFallback([io = services->io.get()](const Output& output) {
        return io->connectorEDID(output);
    });
    return std::unique_ptr<HostMachine>(new HostMachine(std::move(services)));
}

HostMachine::HostMachine(std::unique_ptr<Services> services) : services_(std::move(services)) {
    os::setActivePrivateServices(this);
}

HostMachine::~HostMachine() {
    if (os::activePrivateServices() == this) os::setActivePrivateServices(nullptr);
}

os::Clock& HostMachine::clock() { return services_->clock; }
os::System& HostMachine::system() { return services_->system; }
os::UnifiedLog& HostMachine::unifiedLog() { return services_->unifiedLog; }
os::UserDefaults* HostMachine::defaultsSuite(const std::string& name) { return services_->defaults.suite(name); }
os::UserDefaults& HostMachine::standardDefaults() { return services_->defaults.standard(); }
os::Loader& HostMachine::loader() { return services_->loader; }
os::WindowServer& HostMachine::windowServer() { return *services_->displays; }
os::Screens& HostMachine::screens() { return *services_->displays; }
os::IORegistry& HostMachine::ioRegistry() { return *services_->io; }
os::Audio& HostMachine::audio() { return services_->audio(); }
os::ColorSync& HostMachine::colorSync() { return *services_->colour; }
os::ScreenCapture& HostMachine::screenCapture() { return *services_->displays; }
os::Workspace& HostMachine::workspace() { return services_->peripherals; }

std::optional<os::Readiness> HostMachine::readiness() {
    os::Readiness report;
    report.checks = services_->displays->readiness(report.displaysReachable);
    auto hardware = services_->io->readiness(report.displaysReachable);
    report.checks.insert(report.checks.end(), hardware.begin(), hardware.end());
    report.checks.push_back(services_->audio().readiness());
    return report;
}

bool HostMachine::canChangeBrightness(CGDirectDisplayID d) { return services_->io->canChangeBrightness(d); }
CGError HostMachine::getBrightness(CGDirectDisplayID d, float* b) { return services_->io->getBrightness(d, b); }
CGError HostMachine::setBrightness(CGDirectDisplayID d, float b) { return services_->io->setBrightness(d, b); }
CGError HostMachine::modeCount(CGDirectDisplayID d, std::int32_t* n) { return services_->displays->modeCount(d, n); }
CGError HostMachine::modeDescription(CGDirectDisplayID d, std::int32_t index, void* record, std::int32_t length) {
    return services_->displays->modeDescription(d, index, record, length);
}
CGError HostMachine::currentModeNumber(CGDirectDisplayID d, std::int32_t* n) {
    return services_->displays->currentModeNumber(d, n);
}
CGError HostMachine::configureMode(CGDisplayConfigRef c, CGDirectDisplayID d, std::int32_t n) {
    return services_->displays->configurePrivateMode(c, d, n);
}
CGError HostMachine::configureEnabled(CGDisplayConfigRef c, CGDirectDisplayID d, bool enabled) {
    return services_->displays->configureEnabled(c, d, enabled);
}
CGError HostMachine::setRotation(CGDirectDisplayID d, std::int32_t degrees) {
    return services_->displays->setRotation(d, degrees);
}
HVDictionaryRef HostMachine::createInfoDictionary(CGDirectDisplayID d) {
    return services_->displays->createInfoDictionary(d);
}
IOAVServiceRef HostMachine::createAVService(io_service_t s) { return services_->io->createAVService(s); }
kern_return_t HostMachine::writeI2C(IOAVServiceRef s, std::uint32_t chip, std::uint32_t dataAddress,
                                    const void* bytes, std::uint32_t length) {
    return services_->io->writeI2C(s, chip, dataAddress, bytes, length);
}
kern_return_t HostMachine::readI2C(IOAVServiceRef s, std::uint32_t chip, std::uint32_t offset, void* bytes,
                                   std::uint32_t length) {
    return services_->io->readI2C(s, chip, offset, bytes, length);
}
CGError HostMachine::serviceForDisplay(CGDirectDisplayID d, io_service_t* s) {
    return services_->io->serviceForDisplay(d, s);
}
io_service_t HostMachine::displayIOServicePort(CGDirectDisplayID d) { return services_->io->displayIOServicePort(d); }
kern_return_t HostMachine::requestProbe(io_service_t s, std::uint32_t options) {
    return services_->io->requestProbe(s, options);
}

}  // namespace halvane::host

namespace {

// Asks a desktop's module whether the session is that desktop's, in a child
// process: GNOME's answer comes over GDBus, whose worker thread and shared
// connection must not exist in this process when the watcher forks its
// child (that child would wait for good on a thread it does not have). The
// child gets 5 s, more than the module's own bounded calls take; one that
// has not answered by then counts as no.
bool sessionIs(const char* desktop) {
    int answer[2];
    if (::pipe2(answer, O_CLOEXEC) != 0) return false;
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(answer[0]);
        std::string error;
        auto* answers = halvane::host::moduleFunction<bool()>(desktop, "halvane_module_session", error);
        char yes = answers != nullptr && answers() ? 'y' : 'n';
        ssize_t written = ::write(answer[1], &yes, 1);
        ::_exit(written == 1 ? 0 : 1);
    }
    ::close(answer[1]);
    char said = 'n';
    if (child > 0) {
        pollfd waiting{answer[0], POLLIN, 0};
        int ready = 0;
        do ready = ::poll(&waiting, 1, 5000);
        while (ready < 0 && errno == EINTR);
        if (ready != 1 || ::read(answer[0], &said, 1) != 1) said = 'n';
        ::kill(child, SIGKILL);  // gone already when it answered
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    ::close(answer[0]);
    return said == 'y';
}

}  // namespace

extern "C" __attribute__((visibility("default"))) bool halvane_host_gnome_session() { return sessionIs("gnome"); }

extern "C" __attribute__((visibility("default"))) bool halvane_host_kde_session() { return sessionIs("kde"); }

extern "C" __attribute__((visibility("default"))) halvane::os::Machine* halvane_host_machine_open(
    const char* desktop, char* error, std::size_t capacity) {
    std::string reason;
    auto machine = halvane::host::HostMachine::open(desktop != nullptr ? desktop : "", reason);
    if (!machine && capacity > 0) std::snprintf(error, capacity, "%s", reason.c_str());
    return machine.release();
}
