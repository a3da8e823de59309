#pragma once
// The update check's network operation: one HTTPS request with libcurl. The
// server's certificate chain and host name are always verified; plain HTTP,
// redirects and every other scheme are refused. No command uses it: the
// `updatecheck` self-test runs on a fake network.
#include <string>

#include "core/update/UpdateCheck.h"

namespace halvane::HTTPSFetch {

struct Options {
    // A PEM bundle of the certificates to trust instead of the system's own
    // store (a test server's self-signed certificate); empty: the system store.
    std::string trustedCertificates;
};

// Performs the request; absent when it failed, timed out or the server could
// not be verified.
std::optional<UpdateCheck::Response> perform(const UpdateCheck::Request& request, const Options& options = {});

// `perform` as the update check's fetch.
UpdateCheck::Fetch fetch(Options options = {});

}  // namespace halvane::HTTPSFetch
