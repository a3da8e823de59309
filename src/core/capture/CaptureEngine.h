#pragma once
// Takes a still image of one display and writes it as a PNG file, by default
// to the user's Desktop; checks and requests the screen-recording permission.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/displays/DisplayModel.h"
#include "os/ScreenCapture.h"

namespace halvane {

struct CaptureError {
    enum class Kind { captureFailed, writeFailed, noPermission, displayUnavailable };
    Kind kind = Kind::captureFailed;
    std::string message;  // for captureFailed and writeFailed

    static CaptureError captureFailed(std::string message) { return {Kind::captureFailed, std::move(message)}; }
    static CaptureError writeFailed(std::string message) { return {Kind::writeFailed, std::move(message)}; }
    static CaptureError noPermission() { return {Kind::noPermission, {}}; }
    static CaptureError displayUnavailable() { return {Kind::displayUnavailable, {}}; }

    // The text users see, in the current language.
    std::string errorDescription() const;
    friend bool operator==(const CaptureError&, const CaptureError&) = default;
};

namespace CaptureEngine {

// System Settings, on the screen-recording list of the privacy pane.
inline constexpr std::string_view kPrivacyPaneURL =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
inline constexpr std::string_view kFileNamePrefix = "Halvane ";
inline constexpr std::string_view kFileExtension = ".png";
inline constexpr std::string_view kEncodingFailure = "PNG encoding";

// Whether the process may capture the screen; never prompts.
bool hasPermission();
// Asks for the permission; when it is not granted, opens the privacy pane.
void requestPermission();

// The whole display, at its current mode's pixel size (the size the system
// reports for it when it has no current mode), without the cursor.
std::variant<os::Image, CaptureError> capture(const DisplayInfo& display);

// Writes the image as "Halvane <name> <date>.png" into `directory`, or onto the
// Desktop (the home folder when there is none); the file's location.
std::variant<std::filesystem::path, CaptureError> save(const os::Image& image, const DisplayInfo& display,
                                                       const std::optional<std::filesystem::path>& directory);

// The image as PNG; absent when it cannot be encoded.
std::optional<os::Bytes> pngData(const os::Image& image);
// Replaces the pasteboard's contents with the image as PNG.
bool copyToPasteboard(const os::Image& image);

// "Halvane " + the name in its file-name form ("/" and ":" as "-", control
// characters as "_", at most 128 bytes) + " " + the local time as
// "yyyy-MM-dd 'at' HH.mm.ss" + ".png".
std::string fileName(const std::string& displayName, std::chrono::system_clock::time_point time);

}  // namespace CaptureEngine
}  // namespace halvane
