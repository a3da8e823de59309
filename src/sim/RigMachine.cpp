#include "sim/RigMachine.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "os/PropertyListFile.h"
#include "sim/RigAdministrator.h"
#include "sim/RigServices.h"

namespace halvane::sim {
namespace {

std::filesystem::path programFolder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : exe.parent_path();
}

// The entry-point libraries sit in sim/ beside the program in the build tree,
// and in lib/halvanectl/sim/ of the prefix once installed (the program in bin/).
std::filesystem::path entryPointFolder() {
    auto folder = programFolder();
    std::error_code ec;
    if (std::filesystem::is_directory(folder / "sim", ec)) return folder / "sim";
    auto installed = folder.parent_path() / "lib" / "halvanectl" / "sim";
    return std::filesystem::is_directory(installed, ec) ? installed : folder / "sim";
}

bool listed(const Json& list, std::string_view name) {
    if (!list.is_array()) return false;
    for (const auto& item : list)
        if (item.is_string() && item.get<std::string>() == name) return true;
    return false;
}

std::string frameworkName(std::string_view path) {
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

// The window server's private calls live in SkyLight, whether or not the core
// loads it by path first: a machine without SkyLight has none of them.
const std::vector<EntryPointInfo>& entryPoints() {
    static const std::vector<EntryPointInfo> table = {
        {"DisplayServicesCanChangeBrightness", "DisplayServices"},
        {"DisplayServicesGetBrightness", "DisplayServices"},
        {"DisplayServicesSetBrightness", "DisplayServices"},
        {"CGSGetNumberOfDisplayModes", "SkyLight"},
        {"CGSGetDisplayModeDescriptionOfLength", "SkyLight"},
        {"CGSGetCurrentDisplayMode", "SkyLight"},
        {"CGSConfigureDisplayMode", "SkyLight"},
        {"CGSConfigureDisplayEnabled", "SkyLight"},
        {"SLSSetDisplayRotation", "SkyLight"},
        {"CoreDisplay_DisplayCreateInfoDictionary", "CoreDisplay"},
        {"IOAVServiceCreateWithService", ""},
        {"IOAVServiceWriteI2C", ""},
        {"IOAVServiceReadI2C", ""},
        {"CGSServiceForDisplayNumber", ""},
        {"CGDisplayIOServicePort", ""},
        {"IOServiceRequestProbe", ""},
    };
    return table;
}

namespace {

// {"data": "<hex>"}: a byte buffer. Anything else is a dictionary.
std::optional<os::Bytes> byteBuffer(const Json& json) {
    if (json.size() != 1 || !json.contains("data") || !json["data"].is_string()) return std::nullopt;
    const auto& hex = json["data"].get_ref<const std::string&>();
    if (hex.size() % 2 != 0) return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    os::Bytes bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int high = digit(hex[i]), low = digit(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

}  // namespace

os::PropertyValue toPropertyValue(const Json& json) {
    switch (json.type()) {
        case Json::value_t::object: {
            if (auto bytes = byteBuffer(json)) return std::move(*bytes);
            os::PropertyDictionary dict;
            for (const auto& [key, value] : json.items()) dict.emplace(key, toPropertyValue(value));
            return dict;
        }
        case Json::value_t::array: {
            os::PropertyArray array;
            for (const auto& value : json) array.push_back(toPropertyValue(value));
            return array;
        }
        case Json::value_t::string: return json.get<std::string>();
        case Json::value_t::boolean: return json.get<bool>();
        case Json::value_t::number_integer: return json.get<std::int64_t>();
        case Json::value_t::number_unsigned: return static_cast<std::int64_t>(json.get<std::uint64_t>());
        case Json::value_t::number_float: return json.get<double>();
        default: return os::PropertyValue(std::string());
    }
}

// ---- System and loader ----------------------------------------------------

class RigSystem final : public os::System {
public:
    explicit RigSystem(RigFile& rig) : rig_(rig) {}
    std::filesystem::path homeDirectory() override { return os::homeDirectoryFromEnvironment(); }
    std::vector<std::string> preferredLanguages() override {
        const auto& system = objectAt(rig_.doc(), "system");
        if (system.contains("preferredLanguages")) return system["preferredLanguages"].get<std::vector<std::string>>();
        return os::preferredLanguagesFromEnvironment();
    }
    std::optional<std::string> sysctlString(const std::string& name) override {
        const auto& sysctl = objectAt(objectAt(rig_.doc(), "system"), "sysctl");
        if (auto it = sysctl.find(name); it != sysctl.end() && it->is_string()) return it->get<std::string>();
        return std::nullopt;
    }
    std::optional<std::int32_t> sysctlInt32(const std::string& name) override {
        const auto& sysctl = objectAt(objectAt(rig_.doc(), "system"), "sysctl");
        if (auto it = sysctl.find(name); it != sysctl.end() && it->is_number_integer()) {
            auto value = it->get<std::int64_t>();
            if (value >= INT32_MIN && value <= INT32_MAX) return static_cast<std::int32_t>(value);
        }
        return std::nullopt;
    }
    os::OSVersion operatingSystemVersion() override {
        std::string text = objectAt(rig_.doc(), "system").value("osVersion", "15.0.0");
        os::OSVersion version;
        std::sscanf(text.c_str(), "%d.%d.%d", &version.major, &version.minor, &version.patch);
        return version;
    }
    bool fileExists(const std::string& path) override {
        auto onDisk = machinePath(rig_, path);
        std::error_code ec;
        return onDisk && std::filesystem::exists(*onDisk, ec);
    }

private:
    RigFile& rig_;
};

// The rig's entry points stand in for the system's graphics and IOKit
// libraries, which every process already has loaded. What the rig serves is
// fixed when the machine starts; each entry point's library is loaded the first
// time the core resolves that name, so a run pays only for the entry points it
// uses. A withheld one is never loaded and the lookup fails exactly as on a
// system that lacks it.
class RigLoader final : public os::Loader {
public:
    RigLoader(RigFile& rig, std::filesystem::path dir) : rig_(rig), dir_(std::move(dir)) {
        const auto& system = objectAt(rig_.doc(), "system");
        const auto& withheld = arrayAt(system, "withheldEntryPoints");
        const auto& withheldLibraries = arrayAt(system, "withheldLibraries");
        for (const auto& entry : entryPoints())
            if (!listed(withheld, entry.symbol) &&
                (*entry.framework == '\0' || !listed(withheldLibraries, entry.framework)))
                served_.push_back({entry.symbol, false});
    }
    std::string libraryFile(std::string_view frameworkPath) override {
        auto name = frameworkName(frameworkPath);
        const auto& system = objectAt(rig_.doc(), "system");
        // A withheld framework is simply not there, as on a system without it.
        if (listed(arrayAt(system, "withheldLibraries"), name))
            return (dir_ / "absent" / (name + ".framework.so")).string();
        return (dir_ / (name + ".framework.so")).string();
    }
    void willResolve(std::string_view symbol) override {
        std::lock_guard lock(mutex_);
        for (auto& entry : served_) {
            if (entry.symbol != symbol) continue;
            if (entry.loaded) return;
            auto file = dir_ / (std::string(symbol) + ".so");
            if (::dlopen(file.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr)
                std::fprintf(stderr, "halvanectl: the simulated entry point %s is missing: %s\n", entry.symbol,
                             ::dlerror());
            entry.loaded = true;
            return;
        }
    }

private:
    struct Served {
        const char* symbol;
        bool loaded;
    };
    RigFile& rig_;
    std::filesystem::path dir_;
    std::mutex mutex_;
    std::vector<Served> served_;
};

// ---- The machine ------------------------------------------------------------

// The user's defaults: property-list files in the real home folder, shared with
// whatever else on this machine reads them.
class RigDefaults {
public:
    os::UserDefaults* suite(const std::string& name) {
        std::lock_guard lock(mutex_);
        if (auto it = suites_.find(name); it != suites_.end()) return it->second.get();
        auto file = os::preferencesFile(os::homeDirectoryFromEnvironment(), name);
        auto& slot = suites_[name];
        if (file) slot = std::make_unique<os::PropertyListDefaults>(*file);
        return slot.get();
    }
    os::UserDefaults& standard() {
        std::lock_guard lock(mutex_);
        if (!standard_)
            standard_ = std::make_unique<os::PropertyListDefaults>(os::homeDirectoryFromEnvironment() / "Library" /
                                                                  "Preferences" / "halvanectl.plist");
        return *standard_;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<os::PropertyListDefaults>> suites_;
    std::unique_ptr<os::PropertyListDefaults> standard_;
};

struct RigMachine::Services {
    Services(RigMachine& machine, std::filesystem::path dir)
        : system(machine.rig_), loader(machine.rig_, std::move(dir)), display(machine.rig_, *machine.clock_),
          io(machine.rig_, *machine.clock_), audio(machine.rig_), peripherals(machine.rig_, *machine.clock_) {}
    RigSystem system;
    RigDefaults defaults;
    RigLoader loader;
    RigDisplays display;
    RigIO io;
    RigAudio audio;
    RigPeripherals peripherals;
};

RigMachine::RigMachine(RigFile rig, std::filesystem::path libraryDir, os::Clock* clock)
    : rig_(std::move(rig)), clock_(clock != nullptr ? clock : &systemClock_) {
    if (libraryDir.empty()) libraryDir = entryPointFolder();
    services_ = std::make_unique<Services>(*this, libraryDir);
    setActivePrivateServices(this);
}

RigMachine::~RigMachine() {
    if (activePrivateServices() == this) setActivePrivateServices(nullptr);
}

os::System& RigMachine::system() { return services_->system; }
os::UserDefaults* RigMachine::defaultsSuite(const std::string& name) { return services_->defaults.suite(name); }
os::UserDefaults& RigMachine::standardDefaults() { return services_->defaults.standard(); }
int RigMachine::outstandingIOReferences() const { return services_->io.outstandingReferences(); }
int RigMachine::openAVServices() const { return services_->io.openAVServices(); }
os::Loader& RigMachine::loader() { return services_->loader; }
os::WindowServer& RigMachine::windowServer() { return services_->display; }
os::Screens& RigMachine::screens() { return services_->display; }
os::IORegistry& RigMachine::ioRegistry() { return services_->io; }
os::Audio& RigMachine::audio() { return services_->audio; }
os::ColorSync& RigMachine::colorSync() { return services_->peripherals; }
os::ScreenCapture& RigMachine::screenCapture() { return services_->peripherals; }
os::Workspace& RigMachine::workspace() { return services_->peripherals; }

bool RigMachine::canChangeBrightness(CGDirectDisplayID d) { return services_->display.canChangeBrightness(d); }
CGError RigMachine::getBrightness(CGDirectDisplayID d, float* b) { return services_->display.getBrightness(d, b); }
CGError RigMachine::setBrightness(CGDirectDisplayID d, float b) { return services_->display.setBrightness(d, b); }
CGError RigMachine::modeCount(CGDirectDisplayID d, std::int32_t* n) { return services_->display.modeCount(d, n); }
CGError RigMachine::modeDescription(CGDirectDisplayID d, std::int32_t index, void* record, std::int32_t length) {
    return services_->display.modeDescription(d, index, record, length);
}
CGError RigMachine::currentModeNumber(CGDirectDisplayID d, std::int32_t* n) {
    return services_->display.currentModeNumber(d, n);
}
CGError RigMachine::configureMode(CGDisplayConfigRef c, CGDirectDisplayID d, std::int32_t n) {
    return services_->display.configurePrivateMode(c, d, n);
}
CGError RigMachine::configureEnabled(CGDisplayConfigRef c, CGDirectDisplayID d, bool enabled) {
    return services_->display.configureEnabled(c, d, enabled);
}
CGError RigMachine::setRotation(CGDirectDisplayID d, std::int32_t degrees) {
    return services_->display.setRotation(d, degrees);
}
HVDictionaryRef RigMachine::createInfoDictionary(CGDirectDisplayID d) {
    return services_->display.createInfoDictionary(d);
}
IOAVServiceRef RigMachine::createAVService(io_service_t s) { return services_->io.createAVService(s); }
kern_return_t RigMachine::writeI2C(IOAVServiceRef s, std::uint32_t chip, std::uint32_t dataAddress, const void* bytes,
                                   std::uint32_t length) {
    return services_->io.writeI2C(s, chip, dataAddress, bytes, length);
}
kern_return_t RigMachine::readI2C(IOAVServiceRef s, std::uint32_t chip, std::uint32_t offset, void* bytes,
                                  std::uint32_t length) {
    return services_->io.readI2C(s, chip, offset, bytes, length);
}
CGError RigMachine::serviceForDisplay(CGDirectDisplayID d, io_service_t* s) { return services_->io.serviceForDisplay(d, s); }
io_service_t RigMachine::displayIOServicePort(CGDirectDisplayID d) { return services_->io.displayIOServicePort(d); }
kern_return_t RigMachine::requestProbe(io_service_t s, std::uint32_t options) { return services_->io.requestProbe(s, options); }

namespace {
PrivateServices* active = nullptr;
}
PrivateServices* activePrivateServices() { return active; }
void setActivePrivateServices(PrivateServices* services) { active = services; }

}  // namespace halvane::sim
