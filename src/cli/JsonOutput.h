#pragma once
// The machine-readable form of what the commands report ("--json"): one JSON
// document on standard output, "schema" and "command" first, then what the
// command found or changed. docs/json.md describes every document.
//
// Values are the engines' own, never their localised labels: numbers as
// numbers, levels as 0-100, codes as integers with their hexadecimal form
// beside them, absent values left out. The one translated text a document
// may carry is a member called "message".
//
// Only the command units include this header; the rest of the front end
// knows nothing of JSON beyond `jsonOutput()` (Entry.h).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/ddc/DDC.h"
#include "core/displays/DisplayModel.h"

namespace halvane::cli::json {

// Members keep the order in which they are set, so documents read as the
// text output does.
using Value = nlohmann::ordered_json;

// {"schema": 1, "command": <the command's word>}.
Value document();
// Prints the document as one line on standard output. Text from outside is
// carried as it is, made valid UTF-8 the way stored names are; DEL and the C1
// controls are written as \u escapes, as JSON writes the C0 ones.
void emit(const Value& document);
// Stops with status 1: the message on standard error, and on standard output
// the document with {"error": {"code", "message"}} and the extra members given.
[[noreturn]] void fail(std::string_view code, const std::string& message, const Value& details = Value::object());

// The short form of a display: "id", "name", "key".
Value display(const DisplayInfo& display);
// The whole record of `list`: the short form and every fact of the display.
Value displayRecord(const DisplayInfo& display);
// {"kind": "wired"|"builtIn"|"airPlay"|"virtual"|"unknown"}, with "transport".
Value connection(const ConnectionType& connection);
// {"x", "y", "width", "height"} in points.
Value rect(const os::Rect& rect);
// Every fact of a mode that is the same in both languages.
Value mode(const DisplayMode& mode);
// A fraction 0..1 as a level 0-100, to two decimals.
double level(double fraction);
// "0x" and the value in lower-case hexadecimal, at least `digits` digits.
std::string hex(std::uint64_t value, int digits = 2);
// {"code": n, "codeHex": "0x.."}, with "label" for a known input source.
Value inputCode(std::uint16_t code);

// Reads the feature over the display's DDC/CI link into "level" (0-100), with
// the monitor's own "current" and "maximum" beside it; nothing when the
// monitor does not answer.
void setDDCReading(Value& object, const DisplayInfo& display, VCP vcp);

// Sets the member only when the value is there.
template <class T>
void setIf(Value& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}
// The same for a level.
inline void setLevel(Value& object, const char* key, const std::optional<double>& fraction) {
    if (fraction) object[key] = level(*fraction);
}

}  // namespace halvane::cli::json
