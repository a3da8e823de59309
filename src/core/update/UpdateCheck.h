#pragma once
// Asks the maker's update service whether a newer release exists, at most once
// a day when automatic checks are on, and publishes the newer release for the
// interface to offer. The request carries exactly three fields (product,
// version, operating system) and nothing about the machine, its displays or its
// user. The clock and the network exchange are injected, so the whole logic runs
// against a fake service.
//
// The maker's host is a setting: the text under "updateHost" in the shared
// suite (a host name, optionally with ":port"), "tarnwick.com" when it is absent
// or not a plain host name.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/services/Defaults.h"
#include "os/Workspace.h"

namespace halvane {

class UpdateCheck {
public:
    // The service's answer.
    struct Release {
        std::string version;
        std::optional<std::string> published;
        std::optional<std::string> notes_en;
        std::optional<std::string> notes_cn;
        std::optional<std::string> download;

        // The notes in the current language, falling back to the other one.
        std::optional<std::string> notes() const;
        // A JSON object with a text "version"; unknown keys are ignored, a null
        // optional field is absent, any other type is refused.
        static std::optional<Release> decode(std::string_view json);
        friend bool operator==(const Release&, const Release&) = default;
    };

    struct Outcome {
        enum class Case { newer, unreachable, unknown, current };
        Case kind = Case::unreachable;
        std::optional<Release> release;  // for newer

        static Outcome newer(Release r) { return {Case::newer, std::move(r)}; }
        static Outcome unreachable() { return {Case::unreachable, std::nullopt}; }
        static Outcome unknown() { return {Case::unknown, std::nullopt}; }
        static Outcome current() { return {Case::current, std::nullopt}; }
        friend bool operator==(const Outcome&, const Outcome&) = default;
    };

    // A prepared HTTP request.
    struct Request {
        std::string method;
        std::string url;
        std::map<std::string, std::string> headers;
        std::string body;
        double timeoutSeconds = 10;
    };
    using Response = os::HTTPResponse;
    using Now = std::function<std::chrono::system_clock::time_point()>;
    // Performs the request; absent when it failed (no connection, no answer,
    // a refused certificate, a time-out).
    using Fetch = std::function<std::optional<Response>(const Request&)>;
    using Observer = std::function<void(const std::optional<Release>&)>;

    static constexpr double interval = 86400;
    static constexpr const char* product = "halvane";
    static constexpr const char* lastCheckKey = "updateLastCheck";
    static constexpr const char* dismissedKey = "updateDismissedVersion";
    // In the shared suite.
    static constexpr const char* enabledKey = "updateChecks";
    static constexpr const char* hostKey = "updateHost";
    static constexpr const char* defaultHost = "tarnwick.com";

    // The program's own version, "0" when it has none.
    static std::string currentVersion();
    // major.minor of the running system (the patch number is not sent).
    static std::string osVersion();
    // The maker's host from the shared suite, or defaultHost.
    static std::string host();
    // Whether `text` is a plain host name, optionally with ":port".
    static bool isPlainHost(std::string_view text);
    static std::string downloadPage();
    // Automatic checks: "updateChecks" in the shared suite, false when never set.
    static bool isEnabled();
    static bool setEnabled(bool enabled);

    // The machine's own HTTPS requests (the Workspace seam), as a fetch.
    static Fetch workspaceFetch();

    UpdateCheck(DefaultsSuite defaults, Now now, Fetch fetch);

    // The service: https, the maker's host, "/app/check".
    const std::string& endpoint() const { return endpoint_; }
    const std::optional<Release>& available() const { return available_; }
    // Called with the new value whenever `available` changes.
    void observe(Observer observer);

    static std::map<std::string, std::string> payload(const std::string& version);
    // Dot-separated numbers compared position by position; a missing position
    // or a component that is not a number counts as 0.
    static bool isNewer(std::string_view a, std::string_view than);

    // A check unless automatic checks are off or the last answered check is
    // less than a day old.
    void checkIfDue(std::optional<bool> enabled, const std::string& version);
    Outcome check(const std::string& version, bool manual);
    // Stops offering the release now available to automatic checks.
    void dismiss();

private:
    void publish(std::optional<Release> release);

    DefaultsSuite defaults_;
    Now now_;
    Fetch fetch_;
    std::string endpoint_;
    std::optional<Release> available_;
    std::vector<Observer> observers_;
};

}  // namespace halvane
