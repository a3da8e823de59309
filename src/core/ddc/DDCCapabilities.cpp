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

std::vector<std::uint8_t> valueList(std::string_view group) {
    std::vector<std::uint8_t> values;
    std::size_t i = 0;
    while (i < group.size()) {
        while (i < group.size() && std::isspace(static_cast<unsigned char>(group[i]))) ++i;
        auto start = i;
        while (i < group.size() && !std::isspace(static_cast<unsigned char>(group[i]))) ++i;
        if (i > start)
            if (auto value = hexByte(group.substr(start, i - start))) values.push_back(*value);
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

    std::string_view text = *vcp;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!isHex(text[i])) {
            ++i;
            continue;
        }
        auto start = i;
        while (i < text.size() && isHex(text[i])) ++i;
        auto token = text.substr(start, i - start);
        std::optional<std::uint8_t> code;
        if (token.size() == 2) {
            code = hexByte(token);
            caps.supported.insert(*code);
        }
        if (i < text.size() && text[i] == '(') {
            auto close = text.find(')', i + 1);
            if (close == std::string_view::npos) close = text.size();
            if (code) caps.enumeratedValues[*code] = valueList(text.substr(i + 1, close - i - 1));
            i = close + 1;
        }
    }
    return caps;
}

std::vector<std::uint8_t> DDCCapabilities::inputSources() const {
    auto it = enumeratedValues.find(static_cast<std::uint8_t>(VCP::inputSource));
    return it == enumeratedValues.end() ? std::vector<std::uint8_t>{} : it->second;
}

}  // namespace halvane
