#include "core/update/HTTPSFetch.h"

#include <cmath>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "core/services/Log.h"

namespace halvane::HTTPSFetch {
namespace {

// The most of an answer that is read; a release record is a few hundred bytes.
constexpr std::size_t kMaxBody = 1 << 20;

struct Received {
    std::string body;
    bool tooLarge = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* received = static_cast<Received*>(user);
    std::size_t bytes = size * count;
    // e.g. with 1,048,000 bytes held, a 1,000-byte chunk passes 1,048,576 and stops the transfer,
    // so perform returns nothing rather than a cut body.
    if (received->body.size() + bytes > kMaxBody) {
        received->tooLarge = true;
        return 0;  // ends the transfer with a write error
    }
    received->body.append(data, bytes);
    return bytes;
}

void initialiseOnce() {
    static std::once_flag once;
    // curl_global_init is not thread-safe, so call_once runs it a single time even when fetches
    // start on several threads.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::optional<UpdateCheck::Response> perform(const UpdateCheck::Request& request, const Options& options) {
    if (request.url.rfind("https://", 0) != 0) {
        Log::error("update check: refused a request to " + request.url + " (not https)");
        return std::nullopt;
    }
    initialiseOnce();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return std::nullopt;
    CURL* c = curl.get();

    curl_slist* list = nullptr;
    for (const auto& [name, value] : request.headers) {
        auto* appended = curl_slist_append(list, (name + ": " + value).c_str());
        // The list built so far is freed by hand here, because the unique_ptr does not own it yet.
        if (appended == nullptr) {
            curl_slist_free_all(list);
            return std::nullopt;
        }
        list = appended;
    }
    std::unique_ptr<curl_slist, ListDeleter> headers(list);

    Received received;
    char errorText[CURL_ERROR_SIZE] = {};
    // A non-positive, NaN or infinite timeout falls back to 10 s; others round up, e.g. 2.5 s
    // gives 2500 ms and 0.0004 s gives 1 ms.
    long timeoutMs = request.timeoutSeconds > 0 && std::isfinite(request.timeoutSeconds)
                         ? static_cast<long>(std::ceil(request.timeoutSeconds * 1000))
                         : 10'000;
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // Redirects are not followed; a 3xx answer comes back with its own status and body.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Without signals, timeouts work on threads other than the main one.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
    if (!options.trustedCertificates.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.trustedCertificates.c_str());
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // A body is attached for POST or whenever one is given; the explicit size keeps any embedded
    // zero bytes.
    if (request.method == "POST" || !request.body.empty()) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }

    CURLcode result = curl_easy_perform(c);
    // Timeouts, TLS failures and an over-large body all end here with no response; only a
    // completed transfer gives a status, including 4xx and 5xx.
    if (result != CURLE_OK) {
        Log::debug(std::string("update check: request failed: ") +
                   (errorText[0] != '\0' ? errorText : curl_easy_strerror(result)));
        return std::nullopt;
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return UpdateCheck::Response{static_cast<int>(status), {}, std::move(received.body)};
}

UpdateCheck::Fetch fetch(Options options) {
    // The options are moved into the closure, so every call made through it uses the same
    // certificates file.
    return [options = std::move(options)](const UpdateCheck::Request& request) { return perform(request, options); };
}

}  // namespace halvane::HTTPSFetch
