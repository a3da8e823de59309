#pragma once
// What a Linux desktop offers around the displays: no colour-management
// service the tool can drive (every profile query answers "none"), and a
// workspace of real child processes, with URLs opened by xdg-open.
#include "os/ColorSync.h"
#include "os/Workspace.h"

namespace halvane::host {

class HostPeripherals final : public os::ColorSync, public os::Workspace {
public:
    void iterateInstalledProfiles(const std::function<bool(const os::PropertyDictionary&)>& visit) override;
    std::optional<os::PropertyDictionary> copyDeviceInfo(const std::string& deviceClass,
                                                         const std::string& deviceUUID) override;
    bool setCustomProfiles(const std::string& deviceClass, const std::string& deviceUUID,
                           const std::optional<os::PropertyDictionary>& profiles) override;
    std::optional<std::string> profileDescription(const std::string& url) override;

    bool openURL(const std::string& url) override;
    bool setPasteboard(const std::string& type, const os::Bytes& data) override;
    void postNotification(const std::string& name) override;
    bool launch(const std::string& executable, const std::vector<std::string>& arguments) override;
    std::optional<os::ProcessResult> run(const std::string& executable,
                                         const std::vector<std::string>& arguments) override;
    std::optional<os::HTTPResponse> send(const std::string& method, const std::string& url,
                                         const std::map<std::string, std::string>& headers, const std::string& body,
                                         double timeoutSeconds) override;
};

}  // namespace halvane::host
