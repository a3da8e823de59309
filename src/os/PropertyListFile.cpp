#include "os/PropertyListFile.h"

#include <plist/plist.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "os/Files.h"
#include "os/Messages.h"
#include "os/PropertyListScreen.h"
#include "os/System.h"
#include "os/Text.h"

namespace halvane::os {
namespace {

struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// libplist keeps integers as unsigned 64-bit words and marks the ones above
// the signed range; only its reader sets that mark, so such a node is made by
// reading it.
plist_t unsignedNode(std::uint64_t value) {
    auto xml = "<plist version=\"1.0\"><integer>" + std::to_string(value) + "</integer></plist>";
    plist_t node = nullptr;
    plist_from_xml(xml.c_str(), static_cast<std::uint32_t>(xml.size()), &node);
    return node != nullptr ? node : plist_new_uint(value);
}

// Whether an integer node with the top bit set holds a value above the signed
// range rather than a negative one: libplist tells the two apart only when it
// compares nodes.
bool holdsUnsigned(plist_t node, std::uint64_t bits) {
    PlistPtr signedForm(plist_new_uint(bits));
    return plist_compare_node_value(node, signedForm.get()) == 0;
}

// libplist holds a date as a double of seconds since 2001-01-01, but its
// setters and getters take 32-bit seconds (1932 to 2069), and its getter
// converts a value outside them with undefined behaviour. The exact double
// passes through its binary form instead: a one-object binary list whose
// object, right after the 8-byte header, is the date marker 0x33 and the
// big-endian double.
constexpr std::size_t kDateObject = 8;
constexpr unsigned char kDateMarker = 0x33;

// Dates the XML form holds so that every reader takes them back: four-digit
// years from 1000-01-01T00:00:00Z to 9999-12-31T23:59:59Z (libplist writes
// years without leading zeros and cannot write years beyond 9999 at all).
constexpr double secondsSinceReferenceDate(std::chrono::sys_days day) {
    using namespace std::chrono;
    return static_cast<double>((day - sys_days(year(2001) / January / 1)).count()) * 86400.0;
}
constexpr double kEarliestDate = secondsSinceReferenceDate(std::chrono::sys_days(std::chrono::year(1000) / 1 / 1));
constexpr double kLatestDate =
    secondsSinceReferenceDate(std::chrono::sys_days(std::chrono::year(10000) / 1 / 1)) - 1.0;

plist_t dateNode(double seconds) {
    // A date the XML form cannot hold becomes the nearest one it can. (The
    // form keeps whole seconds: libplist cuts the fraction off.)
    seconds = std::isnan(seconds) ? 0.0 : std::clamp(seconds, kEarliestDate, kLatestDate);
    std::uint64_t bits = 0;
    std::memcpy(&bits, &seconds, sizeof bits);
    unsigned char list[8 + 9 + 1 + 32] = {'b', 'p', 'l', 'i', 's', 't', '0', '0', kDateMarker};
    for (int i = 0; i < 8; ++i) list[kDateObject + 1 + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    unsigned char* offsets = list + kDateObject + 9;
    offsets[0] = kDateObject;          // the one entry of the offset table
    unsigned char* trailer = offsets + 1;
    trailer[6] = 1;                    // offset size
    trailer[7] = 1;                    // object reference size
    trailer[15] = 1;                   // one object; the top object is object 0
    trailer[31] = kDateObject + 9;     // where the offset table starts
    plist_t node = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(list), sizeof list, &node);
    return node != nullptr ? node : plist_new_date(0, 0);
}

// The exact seconds a date node holds (any double, even one no XML date can
// show); absent when they cannot be read.
std::optional<double> dateSeconds(plist_t node) {
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(node, &bytes, &length);
    std::unique_ptr<char, decltype(&std::free)> owner(bytes, &std::free);
    if (bytes == nullptr || length < kDateObject + 9 ||
        static_cast<unsigned char>(bytes[kDateObject]) != kDateMarker)
        return std::nullopt;
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = bits << 8 | static_cast<unsigned char>(bytes[kDateObject + 1 + i]);
    double seconds = 0;
    std::memcpy(&seconds, &bits, sizeof seconds);
    return seconds;
}

// Negative values round-trip through the two's-complement bit pattern.
// Strings and keys are written as valid XML text, so that whatever a user or
// a device named never makes the file unreadable to another reader.
plist_t toPlist(const PropertyValue& value) {
    return std::visit(
        [](const auto& v) -> plist_t {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return plist_new_string(validXMLText(v).c_str());
            } else if constexpr (std::is_same_v<T, bool>) {
                return plist_new_bool(v ? 1 : 0);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return plist_new_uint(static_cast<std::uint64_t>(v));
            } else if constexpr (std::is_same_v<T, double>) {
                return plist_new_real(v);
            } else if constexpr (std::is_same_v<T, Bytes>) {
                return plist_new_data(reinterpret_cast<const char*>(v.data()), v.size());
            } else if constexpr (std::is_same_v<T, PropertyUnsigned>) {
                return unsignedNode(v.value);
            } else if constexpr (std::is_same_v<T, PropertyDate>) {
                return dateNode(v.secondsSinceReferenceDate);
            } else if constexpr (std::is_same_v<T, PropertyArray>) {
                plist_t array = plist_new_array();
                for (const auto& item : v) plist_array_append_item(array, toPlist(item));
                return array;
            } else {
                plist_t dict = plist_new_dict();
                for (const auto& [key, item] : v) plist_dict_set_item(dict, validXMLText(key).c_str(), toPlist(item));
                return dict;
            }
        },
        value.storage());
}

std::optional<PropertyValue> fromPlist(plist_t node, int depth = 0) {
    if (node == nullptr || depth > kMaxNesting) return std::nullopt;
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            std::uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return PropertyValue(b != 0);
        }
        case PLIST_UINT: {
            std::uint64_t u = 0;
            plist_get_uint_val(node, &u);
            if (u > static_cast<std::uint64_t>(INT64_MAX) && holdsUnsigned(node, u))
                return PropertyValue(PropertyUnsigned{u});
            return PropertyValue(static_cast<std::int64_t>(u));
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return PropertyValue(d);
        }
        case PLIST_STRING: {
            // Read through the pointer: libplist's copying reader asserts on a NUL
            // inside the string; such a string makes the whole list unreadable.
            std::uint64_t length = 0;
            const char* s = plist_get_string_ptr(node, &length);
            if (s == nullptr || std::strlen(s) != length) return std::nullopt;
            return PropertyValue(std::string(s, length));
        }
        case PLIST_DATA: {
            char* bytes = nullptr;
            std::uint64_t length = 0;
            plist_get_data_val(node, &bytes, &length);
            Bytes data(reinterpret_cast<std::uint8_t*>(bytes), reinterpret_cast<std::uint8_t*>(bytes) + length);
            std::free(bytes);
            return PropertyValue(std::move(data));
        }
        case PLIST_DATE: {
            auto seconds = dateSeconds(node);
            if (!seconds) return std::nullopt;
            return PropertyValue(PropertyDate{*seconds});
        }
        case PLIST_ARRAY: {
            PropertyArray array;
            for (std::uint32_t i = 0, n = plist_array_get_size(node); i < n; ++i) {
                auto item = fromPlist(plist_array_get_item(node, i), depth + 1);
                if (!item) return std::nullopt;
                array.push_back(std::move(*item));
            }
            return PropertyValue(std::move(array));
        }
        case PLIST_DICT: {
            PropertyDictionary dict;
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            for (;;) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, it, &key, &item);
                if (key == nullptr) break;
                std::string name = key;
                std::free(key);
                auto decoded = fromPlist(item, depth + 1);
                if (!decoded) {
                    std::free(it);
                    return std::nullopt;
                }
                dict.insert_or_assign(std::move(name), std::move(*decoded));
            }
            std::free(it);
            return PropertyValue(std::move(dict));
        }
        default:
            return std::nullopt;
    }
}

enum class ReadOutcome { ok, missing, unreadable, failed };

struct SuiteRead {
    ReadOutcome outcome = ReadOutcome::failed;
    std::string why;  // for failed: what kept the file from being read
};

// Reads and decodes the suite's file.
SuiteRead readSuite(const std::filesystem::path& file, PropertyDictionary& out) {
    auto contents = readRegularFile(file, kMaxPropertyListBytes);
    switch (contents.status) {
        case ReadStatus::ok: break;
        case ReadStatus::missing: return {ReadOutcome::missing, {}};
        case ReadStatus::notRegular: return {ReadOutcome::failed, "is not a regular file"};
        case ReadStatus::tooLarge:
            return {ReadOutcome::failed, "is larger than " + std::to_string(kMaxPropertyListBytes) + " bytes"};
        case ReadStatus::failed: return {ReadOutcome::failed, "could not be read"};
    }
    if (contents.bytes.empty()) return {ReadOutcome::unreadable, {}};
    auto root = decodePropertyList(contents.bytes);
    if (!root || !root->is<PropertyDictionary>()) return {ReadOutcome::unreadable, {}};
    out = std::move(*root->get<PropertyDictionary>());
    return {ReadOutcome::ok, {}};
}

}  // namespace

std::string encodePropertyList(const PropertyValue& root) {
    PlistPtr node(toPlist(root));
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(node.get(), &xml, &length);
    std::string text(xml != nullptr ? xml : "", xml != nullptr ? length : 0);
    std::free(xml);
    return text;
}

std::optional<PropertyValue> decodePropertyList(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > kMaxPropertyListBytes || !safeToParse(bytes)) return std::nullopt;
    plist_t node = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &node);
    PlistPtr owner(node);
    return fromPlist(node);
}

PropertyDictionary PropertyListDefaults::snapshot() {
    PropertyDictionary dict;
    if (readSuite(file_, dict).outcome != ReadOutcome::ok) dict.clear();
    return dict;
}

DefaultsUpdate PropertyListDefaults::updateUnlessRefused(const RefusableChange& change) {
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    FileLock lock(file_);
    if (!lock.held()) return {false, lock.problem()};
    DefaultsUpdate result{true, {}};
    PropertyDictionary dict;
    auto read = readSuite(file_, dict);
    switch (read.outcome) {
        case ReadOutcome::ok:
        case ReadOutcome::missing:
            break;
        case ReadOutcome::failed:
            return {false, "the defaults suite at " + file_.string() + " " + read.why + "; nothing was written"};
        case ReadOutcome::unreadable: {
            // Keep what cannot be decoded instead of writing over it.
            auto kept = file_;
            kept += ".unreadable-" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        std::chrono::system_clock::now().time_since_epoch())
                                                        .count());
            if (std::rename(file_.c_str(), kept.c_str()) != 0)
                return {false, "the defaults suite at " + file_.string() +
                                   " is unreadable and could not be set aside; nothing was written"};
            result.problem = "the defaults suite at " + file_.string() + " was unreadable; kept it as " +
                             kept.string() + " and started afresh";
            break;
        }
    }
    if (auto refusal = change(dict); !refusal.empty()) return {false, refusal};
    // What a reader would turn away is never written: the suite would then read
    // as empty, and its next write would start afresh.
    auto encoded = encodePropertyList(PropertyValue(std::move(dict)));
    if (encoded.size() > kMaxPropertyListBytes)
        return {false, localized("设置将占 " + std::to_string(encoded.size()) + " 字节，超过设置文件 " + file_.string() +
                                     " 能读回的 " + std::to_string(kMaxPropertyListBytes) + " 字节；什么也没有保存",
                                 "the settings would take " + std::to_string(encoded.size()) + " bytes, more than the " +
                                     std::to_string(kMaxPropertyListBytes) + " the suite at " + file_.string() +
                                     " can be read back with; nothing was stored")};
    if (!safeToParse(encoded))
        return {false, localized("设置写出后将无法读回；什么也没有保存",
                                 "the settings could not be read back as they would be written; nothing was stored")};
    // A suite the user made private stays private; a new one is the user's alone.
    if (!writeAtomically(file_, encoded, WriteMode::replace, 0600))
        return {false, localized("无法写入设置文件 " + file_.string() + "：" + std::strerror(errno),
                                 "could not write the defaults suite at " + file_.string() + ": " + std::strerror(errno))};
    return result;
}

bool PropertyListDefaults::removePersistentDomain() {
    std::error_code ec;
    {
        FileLock lock(file_);
        if (!lock.held()) return false;
        std::filesystem::remove(file_, ec);
        if (ec) return false;
    }
    auto lockFile = file_;
    lockFile += ".lock";
    std::filesystem::remove(lockFile, ec);
    return !ec;
}

std::optional<std::filesystem::path> preferencesFile(const std::filesystem::path& folder, const std::string& name) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!std::filesystem::is_directory(folder, ec) || ::access(folder.c_str(), W_OK) != 0) return std::nullopt;
    return folder / (name + ".plist");
}

PreferenceDomains::PreferenceDomains(std::function<std::filesystem::path()> folder) : folder_(std::move(folder)) {}

std::filesystem::path PreferenceDomains::folder() {
    return folder_ ? folder_() : homeDirectoryFromEnvironment() / "Library" / "Preferences";
}

UserDefaults* PreferenceDomains::suite(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (auto it = suites_.find(name); it != suites_.end()) return it->second.get();
    auto file = preferencesFile(folder(), name);
    auto& slot = suites_[name];
    if (file) slot = std::make_unique<PropertyListDefaults>(*file);
    return slot.get();
}

UserDefaults& PreferenceDomains::standard() {
    std::lock_guard lock(mutex_);
    if (!standard_)
        standard_ = std::make_unique<PropertyListDefaults>(folder() / "halvanectl.plist");
    return *standard_;
}

}  // namespace halvane::os
