#include "host/linux/SysfsConnectors.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>

namespace halvane::host {
namespace fs = std::filesystem;

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A whole run of decimal digits as a number; none for an empty run, another
// character or a number beyond an int.
std::optional<int> numberOf(std::string_view digits) {
    int number = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || !isDigit(digits.front()))
        return std::nullopt;
    return number;
}

// "i2c-7" → 7.
std::optional<int> adapterNumber(std::string_view name) {
    if (!name.starts_with("i2c-")) return std::nullopt;
    return numberOf(name.substr(4));
}

bool isPanel(std::string_view name) {
    return name.starts_with("eDP") || name.starts_with("LVDS") || name.starts_with("DSI");
}

// The I2C adapter a connector's monitor answers on. In order: the connector's
// "ddc" link (what the driver declares); an i2c-N adapter that sits inside the
// connector's folder (the DP AUX channel's adapter); an adapter in
// /sys/bus/i2c/devices whose name ends in the connector's name.
std::optional<int> busOf(const fs::path& folder, const std::string& connector, const fs::path& root) {
    std::error_code ec;
    if (auto target = fs::read_symlink(folder / "ddc", ec); !ec)
        if (auto number = adapterNumber(target.filename().string())) return number;
    std::vector<int> inside;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (auto number = adapterNumber(entry.path().filename().string())) inside.push_back(*number);
    if (!inside.empty()) return *std::min_element(inside.begin(), inside.end());
    std::optional<int> named;
    for (const auto& entry : i2cAdapters(root)) {
        auto number = adapterNumber(entry.path().filename().string());
        auto name = readAttribute(entry.path() / "name");
        if (!number || !name) continue;
        if (name->size() >= connector.size() && name->ends_with(connector) &&
            (name->size() == connector.size() || !std::isalnum(static_cast<unsigned char>(
                                                      (*name)[name->size() - connector.size() - 1]))))
            if (!named || *number < *named) named = number;
    }
    return named;
}

struct OutputName {
    std::string type;
    int number = 0;
    bool hasNumber = false;
};

// "HDMI-A-1" → {"HDMI-A", 1}; "DP1" → {"DP", 1}; "eDP" → {"eDP", none}: letters,
// perhaps a dash and one more letter, then perhaps a dash and the number.
std::optional<OutputName> splitName(std::string_view name) {
    std::size_t letters = 0;
    while (letters < name.size() && isLetter(name[letters])) ++letters;
    if (letters == 0) return std::nullopt;
    auto split = [&](std::size_t typeLength) -> std::optional<OutputName> {
        auto rest = name.substr(typeLength);
        if (rest.starts_with('-')) rest.remove_prefix(1);
        OutputName parts{std::string(name.substr(0, typeLength))};
        if (rest.empty()) return parts;
        auto number = numberOf(rest);
        if (!number) return std::nullopt;
        parts.number = *number;
        parts.hasNumber = true;
        return parts;
    };
    // "HDMI-A-1" holds the one-letter suffix in the type; "DP-1" does not.
    if (letters + 1 < name.size() && name[letters] == '-' && isLetter(name[letters + 1]))
        if (auto parts = split(letters + 2)) return parts;
    return split(letters);
}

}  // namespace

std::vector<fs::directory_entry> i2cAdapters(const fs::path& root) {
    std::vector<fs::directory_entry> adapters;
    std::error_code ec;
    for (const char* folder : {"sys/bus/i2c/devices", "sys/class/i2c-dev"})
        for (const auto& entry : fs::directory_iterator(root / folder, ec))
            if (adapterNumber(entry.path().filename().string())) adapters.push_back(entry);
    return adapters;
}

std::optional<std::string> readAttribute(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

os::Bytes readBinary(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    return os::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<Connector> drmConnectors(const fs::path& root) {
    std::vector<Connector> connectors;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root / "sys/class/drm", ec)) {
        // "card0-HDMI-A-1": the card, a dash, the connector's name.
        auto full = entry.path().filename().string();
        auto digits = std::string_view(full).substr(std::min<std::size_t>(4, full.size()));
        auto dash = std::min(digits.find_first_not_of("0123456789"), digits.size());
        if (!full.starts_with("card") || dash == 0 || digits.substr(dash, 1) != "-" || dash + 1 == digits.size() ||
            digits.find_first_of("\r\n") != std::string_view::npos)
            continue;
        Connector connector;
        connector.card = full.substr(0, 4 + dash);
        connector.name = std::string(digits.substr(dash + 1));
        connector.folder = entry.path();
        connector.connected = readAttribute(entry.path() / "status").value_or("") == "connected";
        connector.builtin = isPanel(connector.name);
        connector.edid = readBinary(entry.path() / "edid");
        connector.bus = busOf(entry.path(), connector.name, root);
        connectors.push_back(std::move(connector));
    }
    std::sort(connectors.begin(), connectors.end(),
              [](const Connector& a, const Connector& b) { return a.folder.filename() < b.folder.filename(); });
    return connectors;
}

bool outputNameMatches(std::string_view randr, std::string_view drm) {
    auto output = splitName(randr);
    auto connector = splitName(drm);
    if (!output || !connector || !connector->hasNumber) return false;
    // The kernel's type names for the driver's. amdgpu counts each type from 0
    // and writes "HDMI-A" and "DisplayPort" ("HDMI-A-0" is the kernel's
    // "HDMI-A-1"); modesetting counts from 1 and writes "HDMI" and "DP".
    std::string type = output->type;
    bool countsFromZero = output->hasNumber && output->number == 0;
    if (type == "HDMI") {
        type = "HDMI-A";
    } else if (type == "HDMI-A") {
        countsFromZero = true;
    } else if (type == "DisplayPort") {
        type = "DP";
        countsFromZero = true;
    }
    if (type != connector->type) return false;
    // A name without a number ("eDP") is the only one of its kind.
    if (!output->hasNumber) return connector->number == 1;
    return output->number + (countsFromZero ? 1 : 0) == connector->number;
}

std::vector<std::optional<std::size_t>> pairOutputs(const std::vector<Output>& outputs,
                                                    const std::vector<Connector>& connectors) {
    std::vector<std::optional<std::size_t>> pairs(outputs.size());
    std::vector<bool> taken(connectors.size(), false);
    // An EDID pairs an output with a connector only when it is the one output
    // and the one connector with those bytes: two units of one model may send
    // the same EDID, and then only the names tell which bus is whose.
    auto outputsWith = [&](const os::Bytes& edid) {
        return std::count_if(outputs.begin(), outputs.end(), [&](const Output& o) { return o.edid == edid; });
    };
    auto connectorsWith = [&](const os::Bytes& edid) {
        return std::count_if(connectors.begin(), connectors.end(),
                             [&](const Connector& c) { return c.connected && c.edid == edid; });
    };
    for (std::size_t o = 0; o < outputs.size(); ++o) {
        if (outputs[o].edid.empty() || outputsWith(outputs[o].edid) != 1 || connectorsWith(outputs[o].edid) != 1)
            continue;
        for (std::size_t c = 0; c < connectors.size(); ++c) {
            if (taken[c] || !connectors[c].connected || connectors[c].edid != outputs[o].edid) continue;
            pairs[o] = c;
            taken[c] = true;
            break;
        }
    }
    for (std::size_t o = 0; o < outputs.size(); ++o) {
        if (pairs[o]) continue;
        for (std::size_t c = 0; c < connectors.size(); ++c) {
            if (taken[c] || !outputNameMatches(outputs[o].name, connectors[c].name)) continue;
            pairs[o] = c;
            taken[c] = true;
            break;
        }
    }
    return pairs;
}

bool i2cDevLoaded(const fs::path& root) {
    std::error_code ec;
    return fs::is_directory(root / "sys/class/i2c-dev", ec) || fs::is_directory(root / "sys/module/i2c_dev", ec);
}

std::optional<fs::path> backlightFor(const Connector& panel, const fs::path& root) {
    std::error_code ec;
    std::vector<fs::path> devices;
    for (const auto& entry : fs::directory_iterator(root / "sys/class/backlight", ec)) devices.push_back(entry.path());
    std::sort(devices.begin(), devices.end());
    auto panelFolder = fs::canonical(panel.folder, ec);
    for (const auto& device : devices) {
        std::error_code linkError;
        auto parent = fs::canonical(device / "device", linkError);
        if (!linkError && !ec && parent == panelFolder) return device;
    }
    for (const char* type : {"firmware", "platform", "raw"})
        for (const auto& device : devices)
            if (readAttribute(device / "type").value_or("") == type) return device;
    return std::nullopt;
}

}  // namespace halvane::host
