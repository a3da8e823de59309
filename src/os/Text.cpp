/*
 * Cleans, checks and escapes UTF-8 text for storage, terminals, logs, XML and file names. decodeAt
 * reads one scalar and rejects malformed, overlong, surrogate and out-of-range sequences. walk
 * drives it over a whole string and hands each invalid byte or valid scalar to one of two
 * callbacks, which every public function but decodedUTF8 supplies. decodedUTF8 scans on its own,
 * so that a truncated or broken sequence yields one replacement rather than one per byte.
 * escapeControlCharacters copies runs of printable ASCII directly and passes only the other
 * stretches to escapeSpecial.
 */
#include "os/Text.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <cstdio>

namespace halvane::os {
namespace {

// The three bytes of U+FFFD's UTF-8 form, appended in place of each byte or character that cannot
// be kept.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// One decoded code point and the number of bytes it took (1 to 4), so that callers can step past
// it and slice out its original bytes.
struct Scalar {
    char32_t value;
    std::size_t length;
};

// The scalar that starts at `i`, or nothing when the bytes there are not a
// valid UTF-8 sequence.
std::optional<Scalar> decodeAt(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) return Scalar{lead, 1};
    std::size_t length;
    char32_t value;
    char32_t minimum;
    // The lead byte fixes the length and the smallest value that length may encode; C0 and C1
    // leads pass the two-byte mask but decode below 0x80, so they are rejected as overlong at the
    // end.
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        // A continuation byte (0x80-0xBF) or a lead from F8 up cannot start a sequence.
        return std::nullopt;
    }
    // A sequence cut off by the end of the text is invalid; the subtraction cannot wrap because
    // walk only passes i below the size.
    if (text.size() - i < length) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    // For example, C0 80 decodes to 0, which is below 0x80 and so overlong; ED A0 80 gives 0xD800,
    // a surrogate; and F4 90 80 80 gives 0x110000, which lies beyond Unicode.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    return Scalar{value, length};
}

// Formats one value with a printf pattern; eight bytes hold the longest result used here, a
// backslash, u, four digits and the terminator.
std::string hexEscape(const char* form, unsigned value) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, form, value);
    return buffer;
}

bool isC0OrDelete(char32_t c) { return c < 0x20 || c == 0x7F; }
bool isC1(char32_t c) { return c >= 0x80 && c <= 0x9F; }

// Walks the text scalar by scalar; `invalid` gets each byte that starts no
// valid sequence, `scalar` each valid scalar with its bytes.
template <typename Invalid, typename Valid>
void walk(std::string_view text, Invalid invalid, Valid scalar) {
    // Invalid input advances one byte at a time, so a broken sequence of n bytes gets n invalid
    // callbacks, while a valid scalar advances by its full length.
    for (std::size_t i = 0; i < text.size();) {
        if (auto s = decodeAt(text, i)) {
            scalar(s->value, text.substr(i, s->length));
            i += s->length;
        } else {
            invalid(static_cast<unsigned char>(text[i]));
            ++i;
        }
    }
}

}  // namespace

std::string validUTF8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Valid scalars are copied byte for byte, so valid input comes back identical; E2 82 at the
    // end of the text becomes two U+FFFD, one for each byte.
    walk(
        text, [&](unsigned char) { out += kReplacement; }, [&](char32_t, std::string_view bytes) { out += bytes; });
    return out;
}

std::string decodedUTF8(std::string_view bytes) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        unsigned char lead = byte(i);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        // The sequence's length and the range its second byte must fall in
        // (narrower after E0, ED, F0 and F4: no overlong forms, surrogates
        // or scalars above U+10FFFF).
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF) length = 3, low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
        else if (lead >= 0xF0 && lead <= 0xF4) length = 4, low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
        // valid counts the bytes accepted so far; a byte that can start no sequence (length 0) has
        // none, yet it still advances by one at the end.
        std::size_t valid = length ? 1 : 0;
        // Stops at the first byte outside the allowed range or at the end of the text; that byte
        // is not consumed, so the next round looks at it again as a possible lead.
        while (valid < length && i + valid < bytes.size()) {
            unsigned char b = byte(i + valid);
            bool fits = valid == 1 ? b >= low && b <= high : b >= 0x80 && b <= 0xBF;
            if (!fits) break;
            ++valid;
        }
        if (length && valid == length) out.append(bytes.substr(i, length));
        else out += kReplacement;
        // E2 82 at the end gives valid 2, so one U+FFFD and a step of two; E0 80 fails on its
        // second byte (below A0), so E0 alone becomes one U+FFFD and 80 another on the next round.
        i += std::max<std::size_t>(valid, 1);
    }
    return out;
}

std::string_view trimmedWhiteSpace(std::string_view text) {
    auto isWhiteSpace = [](char32_t c) {
        return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
               (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
               c == 0x3000;
    };
    // start and end bound the bytes from the first to the last non-white scalar; invalid bytes are
    // skipped by the callback, so outside that span they are trimmed too. The result is a view
    // into text and is usable only while text lives.
    std::size_t start = 0, end = 0;
    bool seenOther = false;
    walk(
        text, [&](unsigned char) {}, [&](char32_t c, std::string_view bytes) {
            std::size_t at = static_cast<std::size_t>(bytes.data() - text.data());
            if (isWhiteSpace(c)) return;
            if (!seenOther) start = at, seenOther = true;
            end = at + bytes.size();
        });
    // Text that is all white space, or empty, gives an empty view.
    return seenOther ? text.substr(start, end - start) : std::string_view();
}

bool holdsControlCharacters(std::string_view text) {
    bool found = false;
    // Invalid bytes count as no control character, and tab is the only control allowed.
    walk(
        text, [](unsigned char) {},
        [&](char32_t c, std::string_view) { found = found || (c != '\t' && (isC0OrDelete(c) || isC1(c))); });
    return found;
}

// Everything but printable ASCII, escaped where it is a control character
// other than tab.
static void escapeSpecial(std::string_view text, std::string& shown) {
    // Called only with stretches that hold no printable ASCII, though it handles any text.
    walk(
        text, [&](unsigned char b) { shown += hexEscape("\\x%02x", b); },
        [&](char32_t c, std::string_view bytes) {
            if (c == '\n') shown += "\\n";
            else if (c == '\r') shown += "\\r";
            else if (c == '\t') shown += bytes;  // a tab neither ends a line nor drives a terminal
            else if (isC0OrDelete(c)) shown += hexEscape("\\x%02x", static_cast<unsigned>(c));
            else if (isC1(c)) shown += hexEscape("\\u%04x", static_cast<unsigned>(c));
            else shown += bytes;
        });
}

std::string escapeControlCharacters(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    // Printable ASCII, most of any text, is copied in runs; the rest is walked
    // character by character. No ASCII byte is part of a longer sequence, so
    // the runs never split one.
    auto printable = [](char c) { return c >= 0x20 && c < 0x7F; };
    while (!text.empty()) {
        auto run = static_cast<std::size_t>(std::find_if_not(text.begin(), text.end(), printable) - text.begin());
        shown.append(text.substr(0, run));
        text.remove_prefix(run);
        // Tab, the controls and every byte from 0x80 up fall outside printable, so each UTF-8
        // sequence goes whole to escapeSpecial; for example, ab ESC [ gives ab, then a backslash
        // with x1b, then [.
        auto rest = static_cast<std::size_t>(std::find_if(text.begin(), text.end(), printable) - text.begin());
        escapeSpecial(text.substr(0, rest), shown);
        text.remove_prefix(rest);
    }
    return shown;
}

std::string validXMLText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    walk(
        text, [&](unsigned char) { out += kReplacement; },
        [&](char32_t c, std::string_view bytes) {
            // XML 1.0 accepts DEL and the C1 controls, so only the C0 controls other than tab, LF
            // and CR, plus U+FFFE and U+FFFF, are replaced.
            bool allowed = c >= 0x20 ? c != 0xFFFE && c != 0xFFFF : c == '\t' || c == '\n' || c == '\r';
            if (allowed) out += bytes;
            else out += kReplacement;
        });
    return out;
}

std::string fileNamePart(std::string_view text, std::size_t maxBytes) {
    std::string out;
    // Once a piece fails to fit, full stays set and every later piece is dropped, even a smaller
    // one, so the result is always a prefix of the converted text; with maxBytes 4, abcé gives abc
    // because é needs two bytes.
    bool full = false;
    auto add = [&](std::string_view piece) {
        if (full || out.size() + piece.size() > maxBytes) {
            full = true;
            return;
        }
        out += piece;
    };
    walk(
        text, [&](unsigned char) { add(kReplacement); },
        [&](char32_t c, std::string_view bytes) {
            // Each replacement is a single byte except U+FFFD, which takes three bytes of the
            // budget.
            if (c == '/' || c == ':') add("-");
            else if (isC0OrDelete(c) || isC1(c)) add("_");
            else add(bytes);
        });
    return out;
}

}  // namespace halvane::os
