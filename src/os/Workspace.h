#pragma once
// The desktop and the processes around the program: opening URLs, the
// pasteboard, notifications to the application, child processes and HTTP.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "os/PropertyValue.h"

namespace halvane::os {

struct ProcessResult {
    int status = -1;
    std::string standardError;
};

struct HTTPResponse {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
};

class Workspace {
public:
    virtual ~Workspace() = default;
    virtual bool openURL(const std::string& url) = 0;
    // Replaces the pasteboard's contents with data of one type (such as "public.png").
    virtual bool setPasteboard(const std::string& type, const Bytes& data) = 0;
    // Posts a notification to the application's notification centre.
    virtual void postNotification(const std::string& name) = 0;
    // Starts a child process and returns at once; false when it cannot start.
    virtual bool launch(const std::string& executable, const std::vector<std::string>& arguments) = 0;
    // Runs a child process to its end; absent when it cannot start.
    virtual std::optional<ProcessResult> run(const std::string& executable,
                                             const std::vector<std::string>& arguments) = 0;
    // One HTTPS request; absent when no response arrived within the timeout.
    virtual std::optional<HTTPResponse> send(const std::string& method, const std::string& url,
                                             const std::map<std::string, std::string>& headers,
                                             const std::string& body, double timeoutSeconds) = 0;
};

}  // namespace halvane::os
