#pragma once
// What a Linux desktop offers around the displays: a workspace of real child
// processes, with URLs opened by xdg-open. (Colour management is
// linux/HostColour.)
#include "os/Workspace.h"

namespace halvane::host {

class HostPeripherals final : public os::Workspace {
public:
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
