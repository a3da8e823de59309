/*
 * Builds a simulated machine from a rig file, so that every platform service it exposes answers
 * from the rig's JSON document. The constructor creates one Services bundle. It holds the system
 * facts, the preference domains, the entry-point loader and the display, IO, audio and peripheral
 * simulations, and all of them share the machine's RigFile and clock. The machine's accessors and
 * private entry points only forward to that bundle. Construction registers the machine as the
 * active private services, and destruction clears that registration. toPropertyValue turns rig
 * JSON into property values and reads a lone hex "data" member as bytes.
 */
#include "sim/RigMachine.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "os/EntryPointLoader.h"
#include "os/PropertyListFile.h"
#include "sim/RigAdministrator.h"
#include "sim/RigServices.h"

namespace halvane::sim {
namespace {

// A non-array gives an empty list, and non-string items are skipped, so ["a", 3, "b"] yields {"a",
// "b"}.
std::vector<std::string> names(const Json& list) {
    std::vector<std::string> result;
    if (list.is_array())
        for (const auto& item : list)
            if (item.is_string()) result.push_back(item.get<std::string>());
    return result;
}

}  // namespace

namespace {

// {"data": "<hex>"}: a byte buffer. Anything else is a dictionary.
std::optional<os::Bytes> byteBuffer(const Json& json) {
    // Only an object whose single member is a string named "data" qualifies, so {"data": "ab",
    // "x": 1} stays a dictionary.
    if (json.size() != 1 || !json.contains("data") || !json["data"].is_string()) return std::nullopt;
    const auto& hex = json["data"].get_ref<const std::string&>();
    // An odd number of digits can't form whole bytes, so "abc" falls back to a dictionary.
    if (hex.size() % 2 != 0) return std::nullopt;
    // Maps one hex digit of either case to 0–15, and any other character to -1.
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
        // One bad digit anywhere turns the whole object back into a dictionary rather than
        // yielding partial bytes.
        if (high < 0 || low < 0) return std::nullopt;
        // The high digit is shifted over the low one: "1F" gives 1 << 4 | 15 = 31.
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

}  // namespace

os::PropertyValue toPropertyValue(const Json& json) {
    switch (json.type()) {
        case Json::value_t::object: {
            // The byte-buffer test runs first, so a one-key object {"data": "<valid hex>"} can
            // never come out as a dictionary.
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
        // Unsigned JSON numbers are stored through a cast to the same signed 64-bit type as the
        // integer case.
        case Json::value_t::number_unsigned: return static_cast<std::int64_t>(json.get<std::uint64_t>());
        case Json::value_t::number_float: return json.get<double>();
        // JSON null, and any type not matched above, becomes an empty string.
        default: return os::PropertyValue(std::string());
    }
}

// ---- System and loader ----------------------------------------------------

class RigSystem final : public os::System {
public:
    // Keeps a reference to the machine's RigFile, so each call reads the rig's current document
    // rather than a snapshot.
    explicit RigSystem(RigFile& rig) : rig_(rig) {}
    std::filesystem::path homeDirectory() override { return os::homeDirectoryFromEnvironment(); }
    std::vector<std::string> preferredLanguages() override {
        const auto& system = objectAt(rig_.doc(), "system");
        // The rig's list takes precedence over the environment, and it must be an array of strings
        // for the conversion to succeed.
        if (system.contains("preferredLanguages")) return system["preferredLanguages"].get<std::vector<std::string>>();
        return os::preferredLanguagesFromEnvironment();
    }
    std::optional<std::string> sysctlString(const std::string& name) override {
        const auto& sysctl = objectAt(objectAt(rig_.doc(), "system"), "sysctl");
        // Only string values answer; a number stored under the same name gives nullopt.
        if (auto it = sysctl.find(name); it != sysctl.end() && it->is_string()) return it->get<std::string>();
        return std::nullopt;
    }
    std::optional<std::int32_t> sysctlInt32(const std::string& name) override {
        const auto& sysctl = objectAt(objectAt(rig_.doc(), "system"), "sysctl");
        if (auto it = sysctl.find(name); it != sysctl.end() && it->is_number_integer()) {
            auto value = it->get<std::int64_t>();
            // Values outside the 32-bit range count as absent instead of being truncated, so
            // 4294967296 gives nullopt.
            if (value >= INT32_MIN && value <= INT32_MAX) return static_cast<std::int32_t>(value);
        }
        return std::nullopt;
    }
    os::OSVersion operatingSystemVersion() override {
        // The rig may omit osVersion, in which case "15.0.0" is parsed.
        std::string text = objectAt(rig_.doc(), "system").value("osVersion", "15.0.0");
        os::OSVersion version;
        // Fields that sscanf can't read keep OSVersion's defaults, so "14.2" sets only major 14
        // and minor 2.
        std::sscanf(text.c_str(), "%d.%d.%d", &version.major, &version.minor, &version.patch);
        return version;
    }
    bool fileExists(const std::string& path) override {
        // Paths that machinePath can't map count as missing, and the error_code overload turns
        // filesystem errors into false instead of exceptions.
        auto onDisk = machinePath(rig_, path);
        std::error_code ec;
        return onDisk && std::filesystem::exists(*onDisk, ec);
    }

private:
    RigFile& rig_;
};

// ---- The machine ------------------------------------------------------------

struct RigMachine::Services {
    // Reads machine.rig_ and *machine.clock_, so it may only run after RigMachine has initialised
    // both. The loader gets the library folder plus the rig's withheldEntryPoints and
    // withheldLibraries name lists.
    Services(RigMachine& machine, std::filesystem::path dir)
        : system(machine.rig_),
          loader(std::move(dir), names(arrayAt(objectAt(machine.rig_.doc(), "system"), "withheldEntryPoints")),
                 names(arrayAt(objectAt(machine.rig_.doc(), "system"), "withheldLibraries"))),
          display(machine.rig_, *machine.clock_),
          io(machine.rig_, *machine.clock_), audio(machine.rig_), peripherals(machine.rig_, *machine.clock_) {}
    RigSystem system;
    // Starts empty and is not filled from the rig.
    os::PreferenceDomains defaults;
    os::EntryPointLoader loader;
    RigDisplays display;
    RigIO io;
    RigAudio audio;
    RigPeripherals peripherals;
};

RigMachine::RigMachine(RigFile rig, std::filesystem::path libraryDir, os::Clock* clock)
    : rig_(std::move(rig)), clock_(clock != nullptr ? clock : &systemClock_) {
    // An empty folder means os::entryPointFolder().
    if (libraryDir.empty()) libraryDir = os::entryPointFolder();
    // Built in the body rather than the initialiser list because Services reads rig_ and clock_
    // through *this.
    services_ = std::make_unique<Services>(*this, libraryDir);
    // A machine constructed later replaces this registration.
    os::setActivePrivateServices(this);
}

RigMachine::~RigMachine() {
    // Clears the registration only while it still names this machine, so destroying an older
    // machine leaves a newer registration in place.
    if (os::activePrivateServices() == this) os::setActivePrivateServices(nullptr);
}

os::System& RigMachine::system() { return services_->system; }
os::UserDefaults* RigMachine::defaultsSuite(const std::string& name) { return services_->defaults.suite(name); }
os::UserDefaults& RigMachine::standardDefaults() { return services_->defaults.standard(); }
int RigMachine::outstandingIOReferences() const { return services_->io.outstandingReferences(); }
int RigMachine::openAVServices() const { return services_->io.openAVServices(); }
os::Loader& RigMachine::loader() { return services_->loader; }
// One RigDisplays object serves both the window server and the screens interfaces, just as
// RigPeripherals serves colour sync, capture and workspace.
os::WindowServer& RigMachine::windowServer() { return services_->display; }
os::Screens& RigMachine::screens() { return services_->display; }
os::IORegistry& RigMachine::ioRegistry() { return services_->io; }
os::Audio& RigMachine::audio() { return services_->audio; }
os::ColorSync& RigMachine::colorSync() { return services_->peripherals; }
os::ScreenCapture& RigMachine::screenCapture() { return services_->peripherals; }
os::Workspace& RigMachine::workspace() { return services_->peripherals; }
// Read from "system.linuxDDC" on every call, defaulting to false.
bool RigMachine::adaptiveDDC() { return objectAt(rig_.doc(), "system").value("linuxDDC", false); }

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
// Forwards to configurePrivateMode because RigDisplays' own configureMode takes a public mode, not
// a mode number.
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

}  // namespace halvane::sim
