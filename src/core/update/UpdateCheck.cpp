/*
 * Runs the update check. `check` sends a JSON POST with the product, the version and the system
 * version through the injected fetch. It decodes a 200 answer into a Release and compares the two
 * versions number by number. A newer release is published to observers, except when an automatic
 * check meets the version stored by `dismiss`; `publish` notifies only when the value really
 * changes. Each answered check stores its time as a date counted from 2001, and `checkIfDue` skips
 * checking while that date is less than `interval` seconds old. The endpoint's host is read once,
 * when the object is built.
 */
#include "core/update/UpdateCheck.h"

#include <charconv>
#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/services/L10n.h"
#include "os/Machine.h"

#ifndef HALVANE_VERSION
// A build without a version reports "0", which reads as [0], so any release with a nonzero
// component compares newer.
#define HALVANE_VERSION "0"
#endif

namespace halvane {
namespace {

// 2001-01-01 00:00:00 UTC in seconds since 1970, the epoch of stored dates.
constexpr double kReferenceDate = 978307200;

// Seconds, with fractions, from the clock's epoch; `check` and `checkIfDue` both subtract
// kReferenceDate, so stored and compared dates share one origin.
double secondsSince1970(std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// A version component as the number it reads as; one that does not read
// (empty, "2b", out of range) counts as 0.
std::int64_t componentValue(std::string_view text) {
    // std::from_chars refuses a leading '+' for integers, so it is stripped here: "+3" reads as 3.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Any trailing text or overflow voids the whole component: "2b" gives 0, not 2.
    if (error != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

// Splits on dots and drops empty pieces, so "1..2" gives [1,2] and compares like "1.2", and ""
// gives []; "1.10.0" gives [1,10,0].
std::vector<std::int64_t> components(std::string_view version) {
    std::vector<std::int64_t> out;
    while (true) {
        auto dot = version.find('.');
        auto piece = version.substr(0, dot);
        if (!piece.empty()) out.push_back(componentValue(piece));
        if (dot == std::string_view::npos) break;
        version.remove_prefix(dot + 1);
    }
    return out;
}

// An empty note counts as missing, so `notes` falls through to the other language rather than
// returning "".
bool nonEmpty(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

std::optional<std::string> UpdateCheck::Release::notes() const {
    // Chinese first when the interface language is Chinese, English first otherwise; the other
    // language is used only when the preferred one is absent or empty.
    const auto& preferred = L10n::isChinese() ? notes_cn : notes_en;
    const auto& other = L10n::isChinese() ? notes_en : notes_cn;
    if (nonEmpty(preferred)) return preferred;
    if (nonEmpty(other)) return other;
    return std::nullopt;
}

std::optional<UpdateCheck::Release> UpdateCheck::Release::decode(std::string_view text) {
    // Parsing with exceptions off gives a discarded value on malformed text; that value and any
    // top-level value that is not an object both decode to nothing.
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    auto version = json.find("version");
    if (version == json.end() || !version->is_string()) return std::nullopt;
    Release release{version->get<std::string>(), {}, {}, {}, {}};
    // Each optional key points at its field. A missing or null key leaves the field empty, but a
    // value of any other type, such as a number, rejects the whole answer.
    for (auto [key, field] : {std::pair{"published", &release.published}, std::pair{"notes_en", &release.notes_en},
                              std::pair{"notes_cn", &release.notes_cn}, std::pair{"download", &release.download}}) {
        auto it = json.find(key);
        if (it == json.end() || it->is_null()) continue;
        if (!it->is_string()) return std::nullopt;
        *field = it->get<std::string>();
    }
    return release;
}

std::string UpdateCheck::currentVersion() {
    std::string_view version = HALVANE_VERSION;
    // A version defined as an empty string also reads as "0".
    return version.empty() ? "0" : std::string(version);
}

std::string UpdateCheck::osVersion() {
    auto v = os::machine().system().operatingSystemVersion();
    // Only major and minor are joined, e.g. 14 and 5 give "14.5".
    return std::to_string(v.major) + "." + std::to_string(v.minor);
}

// "example.org:8080" passes; ":80" fails on the empty name, "a.b:0" and "a.b:65536" fail on range,
// and "a.b:" fails on the empty port.
bool UpdateCheck::isPlainHost(std::string_view text) {
    auto colon = text.find(':');
    auto name = text.substr(0, colon);
    if (colon != std::string_view::npos) {
        auto port = text.substr(colon + 1);
        // Capping the port at five digits keeps `number` at no more than 99999, so the uint32
        // cannot overflow before the range test.
        if (port.empty() || port.size() > 5) return false;
        std::uint32_t number = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return false;
            number = number * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (number == 0 || number > 65535) return false;
    }
    if (name.empty() || name.size() > 253) return false;
    // Labels of letters, digits and inner hyphens, joined by single dots.
    std::size_t labelLength = 0;
    // Starting as if after a dot makes a leading dot or leading hyphen fail by the same tests as
    // an empty label.
    char previous = '.';
    for (char c : name) {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (c == '.') {
            // A dot straight after a dot ("a..b") or after a hyphen ("a-.b") would leave an empty
            // label or a label ending in a hyphen.
            if (previous == '.' || previous == '-') return false;
            labelLength = 0;
        } else if (c == '-') {
            if (previous == '.') return false;
            ++labelLength;
        } else if (alnum) {
            ++labelLength;
        } else {
            return false;
        }
        // Each label stays within 63 characters; the count restarts at every dot.
        if (labelLength > 63) return false;
        previous = c;
    }
    // A trailing dot ("example.com.") or hyphen is refused here, because the loop checks these
    // only when the next character arrives.
    return previous != '.' && previous != '-';
}

std::string UpdateCheck::host() {
    auto stored = Defaults::shared().string(hostKey);
    // Only a value that passes `isPlainHost` is used, so the URLs built from it carry just a host
    // and an optional port.
    if (stored && isPlainHost(*stored)) return *stored;
    return defaultHost;
}

// Reads the host on each call, unlike `endpoint_`, which keeps the host seen at construction.
std::string UpdateCheck::downloadPage() { return "https://" + host() + "/halvane"; }

// False when the shared suite holds no boolean under the key.
bool UpdateCheck::isEnabled() { return Defaults::shared().boolean(enabledKey).value_or(false); }

bool UpdateCheck::setEnabled(bool enabled) { return Defaults::shared().set(enabledKey, enabled); }

UpdateCheck::Fetch UpdateCheck::workspaceFetch() {
    // Forwards the request's fields one for one to the workspace's `send`; its optional result is
    // the fetch's answer.
    return [](const Request& request) {
        return os::machine().workspace().send(request.method, request.url, request.headers, request.body,
                                              request.timeoutSeconds);
    };
}

// The endpoint is fixed here, so a later change of "updateHost" does not reach an existing
// instance.
UpdateCheck::UpdateCheck(DefaultsSuite defaults, Now now, Fetch fetch)
    : defaults_(defaults), now_(std::move(now)), fetch_(std::move(fetch)),
      endpoint_("https://" + host() + "/app/check") {}

void UpdateCheck::observe(Observer observer) { observers_.push_back(std::move(observer)); }

void UpdateCheck::publish(std::optional<Release> release) {
    // The defaulted equality compares every field, so repeated checks that return the same release
    // notify nobody.
    if (release == available_) return;
    available_ = std::move(release);
    for (const auto& observer : observers_) observer(available_);
}

std::map<std::string, std::string> UpdateCheck::payload(const std::string& version) {
    // The request body carries exactly these three keys.
    return {{"product", product}, {"version", version}, {"os", osVersion()}};
}

// "1.10" against "1.9" compares 10 with 9 and is newer. "1.0" against "1" pads with 0 and is
// equal, so not newer. "2b" against "1" compares 0 with 1 and is not newer.
bool UpdateCheck::isNewer(std::string_view a, std::string_view than) {
    auto left = components(a);
    auto right = components(than);
    for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        auto x = i < left.size() ? left[i] : 0;
        auto y = i < right.size() ? right[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

UpdateCheck::Outcome UpdateCheck::check(const std::string& version, bool manual) {
    Request request{"POST", endpoint_, {{"Content-Type", "application/json"}}, {}, 10};
    request.body = nlohmann::json(payload(version)).dump();
    std::optional<Response> response;
    // With no fetch, the check counts as unreachable.
    if (fetch_) response = fetch_(request);
    // A failure or any status other than 200 stores no check date, so `checkIfDue` tries again on
    // its next call.
    if (!response || response->status != 200) return Outcome::unreachable();
    auto answer = Release::decode(response->body);
    if (!answer) return Outcome::unreachable();

    // Only an answer that decoded is recorded as the last check, as a date counted from the 2001
    // reference.
    defaults_.set(lastCheckKey, os::PropertyDate{secondsSince1970(now_()) - kReferenceDate});

    if (isNewer(answer->version, version)) {
        // Only an automatic check hides the dismissed version; a manual check offers it again. The
        // outcome is `newer` either way.
        bool dismissed = !manual && defaults_.string(dismissedKey) == answer->version;
        publish(dismissed ? std::nullopt : std::optional<Release>(*answer));
        return Outcome::newer(std::move(*answer));
    }
    // A current answer withdraws any release offered earlier.
    publish(std::nullopt);
    // An answer with neither `published` nor `download`, such as {"version":"1.0"}, reports
    // `unknown` rather than `current`.
    if (!answer->published && !answer->download) return Outcome::unknown();
    return Outcome::current();
}

void UpdateCheck::checkIfDue(std::optional<bool> enabled, const std::string& version) {
    // An unknown setting counts as off.
    if (!enabled.value_or(false)) return;
    // A missing last-check entry, or one that is not a date, leads straight to a check.
    if (auto stored = defaults_.object(lastCheckKey)) {
        if (const auto* date = stored->get<os::PropertyDate>()) {
            // For example, a check stored 3600 seconds ago gives an elapsed time of 3600, below
            // the 86400 interval, so nothing is sent.
            double elapsed = secondsSince1970(now_()) - kReferenceDate - date->secondsSinceReferenceDate;
            // A date ahead of the clock (the clock was set back) does not park
            // the checks until the clock catches up with it.
            if (elapsed >= 0 && elapsed < interval) return;
        }
    }
    // The outcome is dropped; observers learn the result through `publish`.
    check(version, false);
}

void UpdateCheck::dismiss() {
    // When nothing is available, no version is stored, and publishing nullopt then notifies
    // nobody.
    if (available_) defaults_.set(dismissedKey, available_->version);
    publish(std::nullopt);
}

}  // namespace halvane
