#include "core/ddc/DDCCapabilities.h"

#include <cctype>
#include <charconv>

namespace halvane {
namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The text inside the first "name(" ... matching ")"; absent when the name is
// missing or the parentheses never balance.
std::optional<std::string_view> section(std::string_view name, std::string_view raw) {
    auto start = raw.find(std::string(name) + "(");
    if (start == std::string_view::npos) return std::nullopt;
    auto open = start + name.size() + 1;
    int depth = 1;
    for (auto i = open; i < raw.size(); ++i) {
        if (raw[i] == '(') ++depth;
        else if (raw[i] == ')' && --depth == 0) return raw.substr(open, i - open);
    }
    return std::nullopt;
}

std::optional<std::uint8_t> hexByte(std::string_view piece) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value, 16);
    if (error != std::errc() || end != piece.data() + piece.size() || value > 0xFF) return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The index just past the ")" that closes the group opening at `open`; the end
// of the text when it never closes.
std::size_t pastGroup(std::string_view text, std::size_t open) {
    int depth = 0;
    for (auto i = open; i < text.size(); ++i) {
        if (text[i] == '(') ++depth;
        else if (text[i] == ')' && --depth == 0) return i + 1;
    }
    return text.size();
}

// The top-level pieces of a value group. Monitors write values with or without
// spaces: a piece of even length is a run of two-digit values; one of odd
// length is read whole and kept if it fits 8 bits. A nested group describes
// the value before it and is skipped with everything in it.
std::vector<std::uint8_t> valueList(std::string_view group) {
    std::vector<std::uint8_t> values;
    std::size_t i = 0;
    while (i < group.size()) {
        if (group[i] == '(') {
            i = pastGroup(group, i);
            continue;
        }
        if (isSpace(group[i]) || group[i] == ')') {
            ++i;
            continue;
        }
        auto start = i;
        while (i < group.size() && !isSpace(group[i]) && group[i] != '(' && group[i] != ')') ++i;
        auto piece = group.substr(start, i - start);
        if (piece.size() % 2 == 1) {
            if (auto value = hexByte(piece)) values.push_back(*value);
            continue;
        }
        for (std::size_t k = 0; k < piece.size(); k += 2)
            if (auto value = hexByte(piece.substr(k, 2))) values.push_back(*value);
    }
    return values;
}

}  // namespace

std::optional<DDCCapabilities> DDCCapabilities::parse(std::string_view raw) {
    if (raw.find("vcp(") == std::string_view::npos) return std::nullopt;
    auto vcp = section("vcp", raw);
    if (!vcp) return std::nullopt;
    DDCCapabilities caps;
    caps.raw = std::string(raw);
    if (auto model = section("model", raw)) caps.model = std::string(*model);
    if (auto version = section("mccs_ver", raw)) caps.mccsVersion = std::string(*version);

    // Codes come spaced or run together ("02041012"); a run of even length is
    // consecutive two-digit codes, the last of which owns a group that follows,
    // whitespace or not. A run of odd length is no code, and a group with no
    // code before it is skipped whole: its values never become codes.
    std::string_view text = *vcp;
    std::optional<std::uint8_t> owner;  // the code a group here would belong to
    bool ownerIsCode = false;           // false: a group here belongs to no code
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '(') {
            auto close = pastGroup(text, i);
            if (ownerIsCode) caps.enumeratedValues[*owner] = valueList(text.substr(i + 1, close - i - 2));
            ownerIsCode = false;
            i = close;
            continue;
        }
        if (isSpace(c)) {
            ++i;
            continue;
        }
        if (!isHex(c)) {
            ownerIsCode = false;
            ++i;
            continue;
        }
        auto start = i;
        while (i < text.size() && isHex(text[i])) ++i;
        auto token = text.substr(start, i - start);
        ownerIsCode = token.size() % 2 == 0;
        if (!ownerIsCode) continue;
        for (std::size_t k = 0; k < token.size(); k += 2) {
            owner = hexByte(token.substr(k, 2));
            caps.supported.insert(*owner);
        }
    }
    return caps;
}

std::vector<std::uint8_t> DDCCapabilities::inputSources() const {
    auto it = enumeratedValues.find(static_cast<std::uint8_t>(VCP::inputSource));
    return it == enumeratedValues.end() ? std::vector<std::uint8_t>{} : it->second;
}

}  // namespace halvane
