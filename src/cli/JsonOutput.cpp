/*
 * Builds the JSON documents of the command-line front end and writes them out. A command starts
 * from document(), adds members with the record builders below, and passes the result to emit.
 * emit copies the document, repairs every string and key to valid UTF-8, and serialises it on one
 * line. It then escapes DEL and the C1 controls and writes the text to standard output. fail takes
 * the same path with an "error" member, then ends the process with status 1.
 */
#include "cli/JsonOutput.h"

#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "cli/Entry.h"
#include "core/ddc/DDCRegistry.h"
#include "core/ddc/InputEngine.h"
#include "os/Text.h"

namespace halvane::cli::json {
namespace {

// The value written as "schema" at the head of every document made by document().
constexpr int kSchema = 1;

// Every string, keys included, as valid UTF-8: the document can always be
// written, and outside text reads as the stores keep it.
void makeValid(Value& value) {
    if (value.is_string()) {
        value = os::validUTF8(value.get_ref<const std::string&>());
    } else if (value.is_object()) {
        // Object keys cannot be changed in place, so the object is rebuilt: each value is
        // repaired, then moved under its repaired key. Two keys that become equal after repair end
        // as one member, holding the later value, at the first one's position.
        Value valid = Value::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            makeValid(it.value());
            valid[os::validUTF8(it.key())] = std::move(it.value());
        }
        value = std::move(valid);
    } else if (value.is_array()) {
        for (auto& element : value) makeValid(element);
    }
}

// DEL and the C1 controls can only stand inside strings of valid JSON text;
// written as escapes they reach no terminal that shows the document.
std::string withControlsEscaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte == 0x7F) {
            out += "\\u007f";
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

Value document() {
    Value doc = Value::object();
    doc["schema"] = kSchema;
    // A document made while no command word is set carries no "command" member.
    if (!commandName().empty()) doc["command"] = commandName();
    return doc;
}

void emit(const Value& document) {
    // Repair works on a copy, so the caller's document is left as it was.
    Value valid = document;
    makeValid(valid);
    // Indent -1 gives one line. ensure_ascii false keeps non-ASCII text as raw UTF-8, which is
    // what lets the C1 scan find the C2 pairs. The replace handler covers any invalid sequence
    // still left. JSON syntax outside strings is ASCII, so every escaped byte is string content.
    auto text = withControlsEscaped(valid.dump(-1, ' ', false, Value::error_handler_t::replace));
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
}

[[noreturn]] void fail(std::string_view code, const std::string& message, const Value& details) {
    print(message);  // standard error, for the person watching
    auto doc = document();
    Value error = Value::object();
    error["code"] = code;
    error["message"] = message;
    // Members of details are copied after code and message, so a details member named "code" or
    // "message" replaces them.
    for (auto it = details.begin(); it != details.end(); ++it) error[it.key()] = it.value();
    doc["error"] = std::move(error);
    emit(doc);
    exitWith(1);
}

Value display(const DisplayInfo& display) {
    return Value{{"id", display.id}, {"name", display.name}, {"key", display.persistentKey()}};
}

Value connection(const ConnectionType& connection) {
    auto kind = [&] {
        switch (connection.kind) {
            case ConnectionType::Kind::wired: return "wired";
            case ConnectionType::Kind::builtIn: return "builtIn";
            case ConnectionType::Kind::airPlay: return "airPlay";
            case ConnectionType::Kind::virtualDevice: return "virtual";
            case ConnectionType::Kind::unknown: break;
        }
        return "unknown";
    }();
    Value value = {{"kind", kind}};
    setIf(value, "transport", connection.transport);
    return value;
}

Value rect(const os::Rect& rect) {
    return {{"x", rect.x}, {"y", rect.y}, {"width", rect.width}, {"height", rect.height}};
}

Value displayRecord(const DisplayInfo& d) {
    auto value = display(d);
    value["builtin"] = d.isBuiltin;
    value["main"] = d.isMain;
    value["mirrored"] = d.isMirrored();
    // mirrorOf, connector, twin and currentMode appear only when they apply, so absent facts are
    // left out rather than written as null.
    if (d.isMirrored()) value["mirrorOf"] = d.mirrorSource;
    value["vendor"] = d.vendor;
    value["model"] = d.model;
    value["serial"] = d.serial;
    value["unit"] = d.unitNumber;
    if (!d.connector.empty()) value["connector"] = d.connector;
    if (d.isTwin()) value["twin"] = d.twinLabel;
    value["connection"] = connection(d.connection);
    value["bounds"] = rect(d.bounds);
    value["rotation"] = static_cast<int>(d.rotation);
    value["scale"] = d.backingScale;
    if (d.currentMode) value["currentMode"] = mode(*d.currentMode);
    return value;
}

Value mode(const DisplayMode& mode) {
    // A whole scale is written from scaleFactor(), any other from scale(); a refresh rate of zero
    // or below is left out.
    Value value = {{"id", mode.id},
                   {"width", mode.width},
                   {"height", mode.height},
                   {"pixelWidth", mode.pixelWidth},
                   {"pixelHeight", mode.pixelHeight},
                   {"hiDPI", mode.isHiDPI()},
                   {"scale", mode.hasWholeScale() ? Value(mode.scaleFactor()) : Value(mode.scale())}};
    if (mode.refreshRate > 0) value["refreshRate"] = mode.refreshRate;
    setIf(value, "dpi", mode.dpi);
    value["native"] = mode.isNative();
    value["stretched"] = mode.isStretched();
    value["usableForDesktop"] = mode.usableForDesktop;
    return value;
}

void setDDCReading(Value& object, const DisplayInfo& display, VCP vcp) {
    auto ddc = DDCRegistry::shared().service(display);
    auto reading = ddc ? ddc->read(vcp) : std::nullopt;
    // No DDC service for the display, or no answer to the read, leaves the object untouched.
    if (!reading) return;
    object["level"] = level(reading->percent());
    object["current"] = reading->current;
    object["maximum"] = reading->maximum;
}

// Rounds to hundredths of a percent: 0.12345 gives 1234.5, which std::round takes half away from
// zero to 1235, then 12.35.
double level(double fraction) { return std::round(fraction * 10000) / 100; }

// The digit count is a nested width and acts as a minimum: hex(10) is "0x0a", hex(300) is "0x12c".
std::string hex(std::uint64_t value, int digits) { return fmt::format("0x{:0{}x}", value, digits); }

Value inputCode(std::uint16_t code) {
    Value value = {{"code", code}, {"codeHex", hex(code)}};
    if (auto source = InputSources::fromRawValue(code)) value["label"] = InputSources::label(*source);
    return value;
}

}  // namespace halvane::cli::json
