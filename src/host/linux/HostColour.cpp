#include "host/linux/HostColour.h"

#include "host/linux/HostModules.h"
#include "os/FileURL.h"
#include "os/Messages.h"

namespace halvane::host {
namespace {

constexpr const char* kDisplayClass = "mntr";

}  // namespace

ColourService* HostColour::service() {
    std::call_once(opened_, [this] {
        if (auto* make = moduleFunction<ColourService*()>("colord", "halvane_module_colour_service", openError_))
            service_.reset(make());
    });
    return service_.get();
}

std::optional<std::string> HostColour::unavailable() {
    auto* colour = service();
    if (colour == nullptr)
        return os::localized("无法打开色彩管理模块：" + openError_, "the colour management module does not load: " + openError_);
    return colour->unavailable();
}

void HostColour::iterateInstalledProfiles(const std::function<bool(const os::PropertyDictionary&)>& visit) {
    auto* colour = service();
    if (colour == nullptr) return;
    for (const auto& profile : colour->displayProfiles()) {
        os::PropertyDictionary info{{"kColorSyncProfileClass", std::string(kDisplayClass)},
                                    {"kColorSyncProfileURL", os::fileURL(profile.file)}};
        if (!profile.title.empty()) info.emplace("kColorSyncProfileDescription", profile.title);
        if (!visit(info)) return;
    }
}

std::optional<Output> HostColour::outputOf(os::DisplayID display, std::vector<Output>& outputs) {
    outputs = displays_.outputs();
    for (const auto& output : outputs)
        if (output.display == display) return output;
    return std::nullopt;
}

std::optional<os::DisplayID> HostColour::displayWithUUID(const std::string& uuid) {
    std::optional<os::DisplayID> found;
    for (const auto& output : displays_.outputs()) {
        if (displays_.displayUUID(output.display) != uuid) continue;
        if (found) return std::nullopt;
        found = output.display;
    }
    return found;
}

std::optional<os::PropertyDictionary> HostColour::copyDisplayDeviceInfo(os::DisplayID display,
                                                                         const std::string& deviceClass,
                                                                         const std::string&) {
    auto* colour = service();
    std::vector<Output> outputs;
    auto output = outputOf(display, outputs);
    if (colour == nullptr || deviceClass != kDisplayClass || !output) return std::nullopt;
    std::string why;
    auto files = colour->deviceProfiles(*output, outputs, why);
    if (!files || files->empty()) return std::nullopt;
    os::PropertyDictionary factory;
    for (const auto& file : *files)
        factory.emplace(file, os::PropertyDictionary{{"kColorSyncDeviceProfileURL", os::fileURL(file)}});
    return os::PropertyDictionary{{"kColorSyncDeviceDefaultProfileID", files->front()},
                                  {"kColorSyncFactoryProfiles", std::move(factory)}};
}

std::optional<os::PropertyDictionary> HostColour::copyDeviceInfo(const std::string& deviceClass,
                                                                  const std::string& deviceUUID) {
    auto display = displayWithUUID(deviceUUID);
    if (!display) return std::nullopt;
    return copyDisplayDeviceInfo(*display, deviceClass, deviceUUID);
}

bool HostColour::refuse(std::string reason) {
    refusal_ = std::move(reason);
    return false;
}

bool HostColour::setDisplayCustomProfiles(os::DisplayID display, const std::string& deviceClass, const std::string&,
                                          const std::optional<os::PropertyDictionary>& profiles) {
    refusal_.reset();
    if (auto why = unavailable()) return refuse(*why);
    if (deviceClass != kDisplayClass) return refuse(os::localized("colord 只管理显示器的配置文件", "colord is asked about displays only"));
    if (!profiles)
        return refuse(os::localized("colord 没有可以恢复的出厂配置文件：请按名称选择配置文件",
                                    "colord keeps no factory profile to return to: choose a profile by name"));
    auto it = profiles->find("kColorSyncDeviceDefaultProfileID");
    const auto* url = it == profiles->end() ? nullptr : it->second.get<std::string>();
    if (url == nullptr) return refuse(os::localized("没有指定配置文件", "no profile was named"));
    std::vector<Output> outputs;
    auto output = outputOf(display, outputs);
    if (!output)
        return refuse(os::localized("这台显示器已不在线", "the display is no longer online"));
    std::string why;
    if (!service()->makeDefault(*output, outputs, os::pathOfFileURL(*url), why)) return refuse(why);
    return true;
}

bool HostColour::setCustomProfiles(const std::string& deviceClass, const std::string& deviceUUID,
                                   const std::optional<os::PropertyDictionary>& profiles) {
    auto display = displayWithUUID(deviceUUID);
    if (!display)
        return refuse(os::localized("没有一台唯一的在线显示器带有这个 UUID",
                                    "no single online display has this UUID"));
    return setDisplayCustomProfiles(*display, deviceClass, deviceUUID, profiles);
}

std::optional<std::string> HostColour::profileDescription(const std::string& url) {
    auto* colour = service();
    if (colour == nullptr) return std::nullopt;
    auto path = os::pathOfFileURL(url);
    for (const auto& profile : colour->displayProfiles())
        if (profile.file == path && !profile.title.empty()) return profile.title;
    return std::nullopt;
}

}  // namespace halvane::host
