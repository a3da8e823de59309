// The rig's window server: displays, the public and private mode tables,
// configuration transactions, rotation, brightness and CoreDisplay facts.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "sim/RigMachine.h"
#include "sim/RigServices.h"

// One open display-configuration transaction: changes staged, not yet applied.
struct HVDisplayConfiguration {
    int serial = 0;
    std::vector<halvane::sim::Json> changes;
};

namespace halvane::sim {
namespace {

constexpr CGError kSuccess = 0;
constexpr CGError kFailure = 1000;
constexpr CGError kIllegalArgument = 1001;
constexpr std::int32_t kModeRecordLength = 212;

std::uint32_t flagsOf(const Json& mode) {
    const auto& flags = mode.value("flags", Json(0));
    if (flags.is_string()) return static_cast<std::uint32_t>(std::stoul(flags.get<std::string>(), nullptr, 0));
    return flags.is_number() ? flags.get<std::uint32_t>() : 0;
}

void putU32(std::uint8_t* record, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) record[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

template <class T>
T number(const Json& object, const char* key, T fallback = T{}) {
    auto it = object.find(key);
    return (it != object.end() && it->is_number()) ? it->get<T>() : fallback;
}

// The public list: as the rig describes it, or else every valid mode of the
// private table that may be shown, under its private number.
std::vector<os::PublicModeRef> publicModesOf(const Json& display) {
    std::vector<os::PublicModeRef> modes;
    if (display.contains("publicModes")) {
        for (const auto& m : display["publicModes"]) {
            auto mode = std::make_shared<os::PublicMode>();
            mode->ioDisplayModeID = number<std::int32_t>(m, "id");
            mode->width = number<std::int64_t>(m, "w");
            mode->height = number<std::int64_t>(m, "h");
            mode->pixelWidth = number<std::int64_t>(m, "pw", mode->width);
            mode->pixelHeight = number<std::int64_t>(m, "ph", mode->height);
            mode->refreshRate = number<double>(m, "hz");
            mode->ioFlags = flagsOf(m);
            mode->usableForDesktopGUI = m.value("usable", true);
            modes.push_back(std::move(mode));
        }
        return modes;
    }
    for (const auto& m : arrayAt(display, "modes")) {
        auto flags = flagsOf(m);
        if ((flags & 0x1) == 0 || (flags & 0x80) != 0) continue;
        auto mode = std::make_shared<os::PublicMode>();
        mode->ioDisplayModeID = number<std::int32_t>(m, "n");
        mode->width = number<std::int64_t>(m, "w");
        mode->height = number<std::int64_t>(m, "h");
        mode->pixelWidth = number<std::int64_t>(m, "pw", mode->width);
        mode->pixelHeight = number<std::int64_t>(m, "ph", mode->height);
        mode->refreshRate = number<double>(m, "hz");
        mode->ioFlags = flags;
        mode->usableForDesktopGUI = true;
        modes.push_back(std::move(mode));
    }
    return modes;
}

const Json* privateMode(const Json& display, std::int32_t number) {
    auto modes = display.find("modes");
    if (modes == display.end() || !modes->is_array()) return nullptr;
    for (const auto& m : *modes)
        if (m.value("n", -1) == number) return &m;
    return nullptr;
}

}  // namespace

RigDisplays::RigDisplays(RigFile& rig) : rig_(rig) {}
RigDisplays::~RigDisplays() = default;

const Json* RigDisplays::display(os::DisplayID id) const {
    auto index = displayIndex(id);
    return index ? &rig_.doc()["displays"][*index] : nullptr;
}

std::optional<std::size_t> RigDisplays::displayIndex(os::DisplayID id) const {
    const auto& displays = arrayAt(rig_.doc(), "displays");
    for (std::size_t i = 0; i < displays.size(); ++i)
        if (displays[i]["id"].get<std::uint64_t>() == id) return i;
    return std::nullopt;
}

std::optional<std::vector<os::DisplayID>> RigDisplays::onlineDisplayList(std::uint32_t max) {
    if (objectAt(rig_.doc(), "system").value("displayListFails", false)) return std::nullopt;
    std::vector<os::DisplayID> ids;
    for (const auto& d : arrayAt(rig_.doc(), "displays"))
        if (d.value("online", true) && ids.size() < max) ids.push_back(d["id"].get<os::DisplayID>());
    return ids;
}

std::optional<std::vector<os::DisplayID>> RigDisplays::activeDisplayList(std::uint32_t max) {
    std::vector<os::DisplayID> ids;
    for (const auto& d : arrayAt(rig_.doc(), "displays"))
        if (d.value("online", true) && d.value("active", true) && !d.value("asleep", false) &&
            d.value("mirrorOf", 0) == 0 && ids.size() < max)
            ids.push_back(d["id"].get<os::DisplayID>());
    return ids;
}

std::int32_t RigDisplays::isBuiltin(os::DisplayID id) {
    auto* d = display(id);
    return d != nullptr && d->value("builtin", false) ? 1 : 0;
}
std::int32_t RigDisplays::isMain(os::DisplayID id) {
    auto* d = display(id);
    return d != nullptr && d->value("main", false) ? 1 : 0;
}
std::int32_t RigDisplays::isAsleep(os::DisplayID id) {
    auto* d = display(id);
    return d != nullptr && d->value("asleep", false) ? 1 : 0;
}
std::uint32_t RigDisplays::vendorNumber(os::DisplayID id) {
    auto* d = display(id);
    return d != nullptr ? number<std::uint32_t>(*d, "vendor") : 0;
}
std::uint32_t RigDisplays::modelNumber(os::DisplayID id) {
    auto* d = display(id);
    return d != nullptr ? number<std::uint32_t>(*d, "model") : 0;
}
std::uint32_t RigDisplays::serialNumber(os::DisplayID id) {
    auto* d = display(id);
    return d != nullptr ? number<std::uint32_t>(*d, "serial") : 0;
}
std::uint32_t RigDisplays::unitNumber(os::DisplayID id) {
    auto* d = display(id);
    return d != nullptr ? number<std::uint32_t>(*d, "unit") : 0;
}
os::Rect RigDisplays::bounds(os::DisplayID id) {
    auto* d = display(id);
    if (d == nullptr) return {};
    const auto& b = objectAt(*d, "bounds");
    return {number<double>(b, "x"), number<double>(b, "y"), number<double>(b, "width"), number<double>(b, "height")};
}
double RigDisplays::rotation(os::DisplayID id) {
    auto* d = display(id);
    return d != nullptr ? number<double>(*d, "rotation") : 0.0;
}
os::DisplayID RigDisplays::mirrorsDisplay(os::DisplayID id) {
    auto* d = display(id);
    return d != nullptr ? number<os::DisplayID>(*d, "mirrorOf") : 0;
}

std::vector<os::PublicModeRef> RigDisplays::allModes(os::DisplayID id) {
    auto* d = display(id);
    return d != nullptr ? publicModesOf(*d) : std::vector<os::PublicModeRef>{};
}

os::PublicModeRef RigDisplays::currentMode(os::DisplayID id) {
    auto* d = display(id);
    if (d == nullptr) return nullptr;
    auto current = d->contains("currentPublicMode") ? number<std::int32_t>(*d, "currentPublicMode")
                                                    : number<std::int32_t>(*d, "currentMode", -1);
    for (auto& mode : publicModesOf(*d))
        if (mode->ioDisplayModeID == current) return mode;
    return nullptr;
}

CGError RigDisplays::beginConfiguration(CGDisplayConfigRef* config) {
    if (config == nullptr) return kIllegalArgument;
    std::lock_guard lock(mutex_);
    auto transaction = std::make_unique<HVDisplayConfiguration>();
    transaction->serial = nextConfiguration_++;
    *config = transaction.get();
    open_.emplace(transaction.get(), std::move(transaction));
    return kSuccess;
}

CGError RigDisplays::stage(CGDisplayConfigRef config, os::DisplayID id, Json change) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(config);
    if (it == open_.end()) return kIllegalArgument;
    auto* d = display(id);
    if (d == nullptr) return kIllegalArgument;
    if (d->value("failStage", false)) {
        rig_.trace(fmt::format("config #{} {} display={} refused", config->serial, change.value("kind", ""), id));
        return kFailure;
    }
    change["display"] = id;
    config->changes.push_back(std::move(change));
    return kSuccess;
}

CGError RigDisplays::configureMode(CGDisplayConfigRef config, os::DisplayID id, const os::PublicMode& mode) {
    auto modes = allModes(id);
    if (std::none_of(modes.begin(), modes.end(), [&](const auto& m) { return m->ioDisplayModeID == mode.ioDisplayModeID; }))
        return kIllegalArgument;
    return stage(config, id, {{"kind", "mode"}, {"publicMode", mode.ioDisplayModeID}});
}
CGError RigDisplays::configurePrivateMode(CGDisplayConfigRef config, CGDirectDisplayID id, std::int32_t number) {
    auto* d = display(id);
    if (d == nullptr || privateMode(*d, number) == nullptr) return kIllegalArgument;
    return stage(config, id, {{"kind", "mode"}, {"privateMode", number}});
}
CGError RigDisplays::configureOrigin(CGDisplayConfigRef config, os::DisplayID id, std::int32_t x, std::int32_t y) {
    return stage(config, id, {{"kind", "origin"}, {"x", x}, {"y", y}});
}
CGError RigDisplays::configureMirror(CGDisplayConfigRef config, os::DisplayID id, os::DisplayID master) {
    return stage(config, id, {{"kind", "mirror"}, {"master", master}});
}
CGError RigDisplays::configureEnabled(CGDisplayConfigRef config, CGDirectDisplayID id, bool enabled) {
    return stage(config, id, {{"kind", "enabled"}, {"enabled", enabled}});
}

CGError RigDisplays::cancelConfiguration(CGDisplayConfigRef config) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(config);
    if (it == open_.end()) return kIllegalArgument;
    rig_.trace(fmt::format("config #{} cancel", config->serial));
    open_.erase(it);
    return kSuccess;
}

CGError RigDisplays::completeConfiguration(CGDisplayConfigRef config, std::uint32_t option) {
    std::unique_ptr<HVDisplayConfiguration> transaction;
    {
        std::lock_guard lock(mutex_);
        auto it = open_.find(config);
        if (it == open_.end()) return kIllegalArgument;
        transaction = std::move(it->second);
        open_.erase(it);
    }
    auto failure = objectAt(rig_.doc(), "system").value("commitError", 0);
    for (const auto& change : transaction->changes)
        rig_.trace(fmt::format("config #{} {}", transaction->serial, change.dump()));
    rig_.trace(fmt::format("config #{} complete option={} -> {}", transaction->serial, option, failure));
    if (failure != 0) return failure;

    std::vector<os::DisplayID> changed;
    rig_.update([&](Json& doc) {
        for (const auto& change : transaction->changes) {
            auto id = change["display"].get<os::DisplayID>();
            changed.push_back(id);
            for (auto& d : doc["displays"]) {
                if (d["id"].get<os::DisplayID>() != id) continue;
                auto kind = change["kind"].get<std::string>();
                if (kind == "mode") {
                    auto numberKey = change.contains("privateMode") ? "privateMode" : "publicMode";
                    auto modeNumber = change[numberKey].get<std::int32_t>();
                    if (change.contains("privateMode") || !d.contains("publicModes")) {
                        d["currentMode"] = modeNumber;
                        d.erase("currentPublicMode");
                        if (auto* m = privateMode(d, modeNumber)) {
                            d["bounds"]["width"] = number<double>(*m, "w");
                            d["bounds"]["height"] = number<double>(*m, "h");
                        }
                    } else {
                        d["currentPublicMode"] = modeNumber;
                        for (const auto& m : d["publicModes"])
                            if (number<std::int32_t>(m, "id") == modeNumber) {
                                d["bounds"]["width"] = number<double>(m, "w");
                                d["bounds"]["height"] = number<double>(m, "h");
                            }
                    }
                } else if (kind == "origin") {
                    d["bounds"]["x"] = change["x"];
                    d["bounds"]["y"] = change["y"];
                } else if (kind == "mirror") {
                    d["mirrorOf"] = change["master"];
                } else if (kind == "enabled") {
                    d["online"] = change["enabled"];
                }
            }
        }
    });
    std::vector<ReconfigurationCallback> callbacks;
    {
        std::lock_guard lock(mutex_);
        callbacks = callbacks_;
    }
    for (auto id : changed)
        for (auto& callback : callbacks) {
            callback(id, os::kReconfigurationBeginFlag);
            callback(id, 0);
        }
    return kSuccess;
}

std::optional<std::string> RigDisplays::displayUUID(os::DisplayID id) {
    auto* d = display(id);
    if (d == nullptr) return std::nullopt;
    if (d->contains("uuid")) return (*d)["uuid"].get<std::string>();
    // Stable for the same display: built from its identity.
    return fmt::format("{:08X}-{:04X}-{:04X}-{:04X}-{:012X}", number<std::uint32_t>(*d, "vendor"),
                       number<std::uint32_t>(*d, "model") & 0xFFFF, id & 0xFFFF, 0x8000 | (id >> 16 & 0x0FFF),
                       static_cast<std::uint64_t>(number<std::uint32_t>(*d, "serial")));
}

std::optional<std::string> RigDisplays::colorSpaceName(os::DisplayID id) {
    auto* d = display(id);
    if (d == nullptr) return std::nullopt;
    return d->value("colorSpace", "kCGColorSpaceSRGB");
}

std::optional<os::TransferFormula> RigDisplays::transferFormula(os::DisplayID id) {
    auto* d = display(id);
    if (d == nullptr) return std::nullopt;
    os::TransferFormula formula;
    if (auto it = d->find("transfer"); it != d->end() && it->is_array() && it->size() == 9) {
        float* fields[] = {&formula.redMin,   &formula.redMax,   &formula.redGamma,  &formula.greenMin, &formula.greenMax,
                           &formula.greenGamma, &formula.blueMin, &formula.blueMax, &formula.blueGamma};
        for (std::size_t i = 0; i < 9; ++i) *fields[i] = (*it)[i].get<float>();
    }
    return formula;
}

CGError RigDisplays::setTransferFormula(os::DisplayID id, const os::TransferFormula& f) {
    auto index = displayIndex(id);
    if (!index) return kIllegalArgument;
    rig_.trace(fmt::format("transfer display={} red={:g}/{:g}/{:g} green={:g}/{:g}/{:g} blue={:g}/{:g}/{:g}", id,
                           f.redMin, f.redMax, f.redGamma, f.greenMin, f.greenMax, f.greenGamma, f.blueMin, f.blueMax,
                           f.blueGamma));
    rig_.update([&](Json& doc) {
        doc["displays"][*index]["transfer"] = {f.redMin,   f.redMax,  f.redGamma, f.greenMin, f.greenMax,
                                               f.greenGamma, f.blueMin, f.blueMax, f.blueGamma};
    });
    return kSuccess;
}

void RigDisplays::registerReconfigurationCallback(ReconfigurationCallback callback) {
    std::lock_guard lock(mutex_);
    callbacks_.push_back(std::move(callback));
}

std::vector<os::Screen> RigDisplays::screens() {
    std::vector<os::Screen> list;
    for (const auto& d : arrayAt(rig_.doc(), "displays")) {
        if (!d.value("online", true) || !d.contains("screen") || !d["screen"].is_object()) continue;
        const auto& s = d["screen"];
        os::Screen screen;
        screen.deviceDescription.emplace("NSScreenNumber", static_cast<std::int64_t>(d["id"].get<std::uint64_t>()));
        screen.localizedName = s.value("name", "");
        screen.backingScaleFactor = number<double>(s, "backingScale", 1.0);
        screen.maximumRefreshInterval = number<double>(s, "maximumRefreshInterval");
        screen.minimumRefreshInterval = number<double>(s, "minimumRefreshInterval");
        screen.maximumExtendedDynamicRangeColorComponentValue = number<double>(s, "edrValue", 1.0);
        screen.maximumPotentialExtendedDynamicRangeColorComponentValue = number<double>(s, "edrPotential", 1.0);
        screen.maximumReferenceExtendedDynamicRangeColorComponentValue = number<double>(s, "edrReference", 0.0);
        if (auto name = s.find("colorSpaceName"); name != s.end() && name->is_string())
            screen.colorSpaceLocalizedName = name->get<std::string>();
        list.push_back(std::move(screen));
    }
    return list;
}

bool RigDisplays::canChangeBrightness(CGDirectDisplayID id) {
    auto* d = display(id);
    return d != nullptr && d->contains("systemBrightness");
}

CGError RigDisplays::getBrightness(CGDirectDisplayID id, float* value) {
    auto* d = display(id);
    if (d == nullptr || !d->contains("systemBrightness") || value == nullptr) return kFailure;
    *value = (*d)["systemBrightness"].get<float>();
    return kSuccess;
}

CGError RigDisplays::setBrightness(CGDirectDisplayID id, float value) {
    auto index = displayIndex(id);
    if (!index || !display(id)->contains("systemBrightness")) return kFailure;
    rig_.trace(fmt::format("DisplayServicesSetBrightness display={} value={:g}", id, value));
    rig_.update([&](Json& doc) { doc["displays"][*index]["systemBrightness"] = value; });
    return kSuccess;
}

CGError RigDisplays::modeCount(CGDirectDisplayID id, std::int32_t* count) {
    auto* d = display(id);
    if (d == nullptr || count == nullptr) return kIllegalArgument;
    if (objectAt(*d, "modeTableFaults").value("countFails", false)) return kFailure;
    *count = static_cast<std::int32_t>(arrayAt(*d, "modes").size());
    return kSuccess;
}

CGError RigDisplays::modeDescription(CGDirectDisplayID id, std::int32_t index, void* out, std::int32_t length) {
    auto* d = display(id);
    if (d == nullptr || out == nullptr) return kIllegalArgument;
    const auto& modes = arrayAt(*d, "modes");
    if (index < 0 || static_cast<std::size_t>(index) >= modes.size()) return kIllegalArgument;
    const auto& faults = objectAt(*d, "modeTableFaults");
    for (const auto& failing : arrayAt(faults, "failingIndexes"))
        if (failing == index) return kFailure;
    auto selfLength = faults.value("selfLength", static_cast<std::uint32_t>(kModeRecordLength));
    selfLength = objectAt(faults, "selfLengthByIndex").value(std::to_string(index), selfLength);
    if (length < kModeRecordLength) return kIllegalArgument;

    // The window server's 212-byte little-endian mode description.
    const auto& m = modes[static_cast<std::size_t>(index)];
    auto* record = static_cast<std::uint8_t*>(out);
    auto width = number<std::uint32_t>(m, "w"), height = number<std::uint32_t>(m, "h");
    putU32(record, 0, static_cast<std::uint32_t>(number<std::int32_t>(m, "n")));
    putU32(record, 4, flagsOf(m));
    putU32(record, 8, width);
    putU32(record, 12, height);
    putU32(record, 36, static_cast<std::uint32_t>(std::lround(number<double>(m, "hz"))));
    putU32(record, 40, number<std::uint32_t>(m, "dpi", 72));
    putU32(record, 184, selfLength);
    putU32(record, 200, number<std::uint32_t>(m, "pw", width));
    putU32(record, 204, number<std::uint32_t>(m, "ph", height));
    float scale = number<float>(m, "scale", static_cast<float>(number<std::uint32_t>(m, "pw", width)) /
                                                 static_cast<float>(width == 0 ? 1 : width));
    std::uint32_t scaleBits = 0;
    std::memcpy(&scaleBits, &scale, 4);
    putU32(record, 208, scaleBits);
    return kSuccess;
}

CGError RigDisplays::currentModeNumber(CGDirectDisplayID id, std::int32_t* number) {
    auto* d = display(id);
    if (d == nullptr || number == nullptr) return kIllegalArgument;
    if (objectAt(*d, "modeTableFaults").value("currentFails", false)) return kFailure;
    *number = d->value("currentMode", -1);
    return kSuccess;
}

CGError RigDisplays::setRotation(CGDirectDisplayID id, std::int32_t degrees) {
    auto index = displayIndex(id);
    rig_.trace(fmt::format("SLSSetDisplayRotation display={} degrees={}", id, degrees));
    if (!index || display(id)->value("rotationRefused", false)) return kFailure;
    rig_.update([&](Json& doc) { doc["displays"][*index]["rotation"] = degrees; });
    return kSuccess;
}

HVDictionaryRef RigDisplays::createInfoDictionary(CGDirectDisplayID id) {
    auto* d = display(id);
    if (d == nullptr || !d->contains("coreDisplay") || !(*d)["coreDisplay"].is_object()) return nullptr;
    return new os::PropertyValue(toPropertyValue((*d)["coreDisplay"]));
}

}  // namespace halvane::sim
