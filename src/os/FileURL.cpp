/*
 * Turns file URLs into paths and paths into file URLs. pathOfFileURL removes the scheme and any
 * authority, then decodes each valid percent escape. fileURL escapes every byte that keptAsIs
 * rejects as %XX, using uppercase hex digits.
 */
#include "os/FileURL.h"

namespace halvane::os {
namespace {

// -1 marks any character that is not a hex digit.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool keptAsIs(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string pathOfFileURL(std::string_view url) {
    std::string_view rest = url;
    if (rest.starts_with("file://")) {
        rest.remove_prefix(7);
        // An authority ("localhost") before the path.
        if (auto slash = rest.find('/'); slash != std::string_view::npos) rest.remove_prefix(slash);
        else rest = {};
    }
    std::string path;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        int high = 0, low = 0;
        // An escape needs two hex digits after the '%', so "%2" at the end or "%zz" stays literal;
        // "%20" decodes to 2*16+0 = 32, a space.
        if (rest[i] == '%' && i + 2 < rest.size() && (high = hexDigit(rest[i + 1])) >= 0 &&
            (low = hexDigit(rest[i + 2])) >= 0) {
            path += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            path += rest[i];
        }
    }
    return path;
}

std::string fileURL(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (unsigned char c : path) {
        if (keptAsIs(c)) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            // A space, 0x20, becomes "%20"; bytes at or above 0x80 are escaped the same way.
            url += kHex[c >> 4];
            url += kHex[c & 0xF];
        }
    }
    return url;
}

}  // namespace halvane::os
