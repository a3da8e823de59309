/*
 * Captures one display through the installed machine's screen-capture service and turns the image
 * into PNG bytes, which are either written to a fresh file or placed on the pasteboard. capture
 * checks access first, finds the display by ID among the shareable ones and asks for its current
 * mode's pixel size. pngData opens libpng at runtime on first use and encodes the image in two
 * passes. save encodes the image, names the file after the display and the local time, and creates
 * it with exclusive creation.
 */
#include "core/capture/CaptureEngine.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>

#include <fmt/format.h>
#include <png.h>

#include "core/services/L10n.h"
#include "core/services/Log.h"
#include "os/Machine.h"
#include "os/Text.h"

namespace halvane {

std::string CaptureError::errorDescription() const {
    // Only captureFailed and writeFailed append their message; the other kinds have fixed text.
    // The final return covers a kind value outside the enumerators.
    switch (kind) {
        case Kind::captureFailed: return L10n::t("截图失败：", "Capture failed: ") + message;
        case Kind::writeFailed: return L10n::t("保存失败：", "Could not save: ") + message;
        case Kind::noPermission:
            return L10n::t("需要「屏幕录制」权限。已打开系统设置，勾选 Halvane 后重试。",
                           "Screen Recording permission is required. System Settings has been opened — tick "
                           "Halvane, then try again.");
        case Kind::displayUnavailable: return L10n::t("这块屏当前无法截取。", "This display cannot be captured right now.");
    }
    return {};
}

namespace CaptureEngine {
namespace {

// Clamps a signed mode size into the unsigned request range: -5 becomes 0, and 5000000000 becomes
// 4294967295.
std::uint32_t pixels(std::int64_t value) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, 0, std::numeric_limits<std::uint32_t>::max()));
}

std::filesystem::path desktopOrHome() {
    auto home = os::machine().system().homeDirectory();
    std::error_code ec;
    // If the check fails, ec is set and the result is false, so an unreadable Desktop also falls
    // back to home.
    if (std::filesystem::is_directory(home / "Desktop", ec)) return home / "Desktop";
    return home;
}

// Writes a new file: created exclusively, so nothing planted at a predictable
// name (a link, another capture) is followed or overwritten; on a clash the
// next free name, "… 2.png", "… 3.png", is taken. The file written, or the
// system's description of the failure.
std::variant<std::filesystem::path, std::string> writeNewFile(const std::filesystem::path& wanted, const os::Bytes& data) {
    constexpr int kMaxAttempts = 100;
    auto file = wanted;
    int fd = -1;
    // Attempt 1 uses the wanted name and attempt 2 makes "<stem> 2.png". Only EEXIST moves on to
    // the next attempt; any other open error stops at once. After 100 clashes, the failure names
    // the last file tried.
    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
        if (attempt > 1)
            file = wanted.parent_path() / fmt::format("{} {}{}", wanted.stem().string(), attempt, wanted.extension().string());
        fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) return fmt::format("{}: {}", file.string(), std::strerror(errno));
    std::optional<std::string> failure;
    // Short writes continue from `done`, and EINTR is retried. A zero return counts as EIO, so the
    // loop cannot spin forever.
    for (std::size_t done = 0; done < data.size();) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failure = fmt::format("{}: {}", file.string(), std::strerror(n < 0 ? errno : EIO));
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // A close error is kept only when no write error came before it, so the first cause is the one
    // reported.
    if (::close(fd) != 0 && !failure) failure = fmt::format("{}: {}", file.string(), std::strerror(errno));
    if (failure) {
        ::unlink(file.c_str());  // ours alone: it was created above
        return *failure;
    }
    return file;
}

}  // namespace

bool hasPermission() { return os::machine().screenCapture().preflightAccess(); }

void requestPermission() {
    // The privacy pane opens only when requestAccess reports that access was not granted.
    if (os::machine().screenCapture().requestAccess()) return;
    os::machine().workspace().openURL(std::string(kPrivacyPaneURL));
}

std::variant<os::Image, CaptureError> capture(const DisplayInfo& display) {
    auto& screenCapture = os::machine().screenCapture();
    // Without access, capture also prompts as a side effect before it returns noPermission.
    if (!screenCapture.preflightAccess()) {
        requestPermission();
        return CaptureError::noPermission();
    }
    auto content = screenCapture.shareableDisplays();
    if (auto* error = std::get_if<std::string>(&content)) return CaptureError::captureFailed(*error);
    const auto& displays = std::get<std::vector<os::ShareableDisplay>>(content);
    auto shareable = std::find_if(displays.begin(), displays.end(),
                                  [&](const os::ShareableDisplay& d) { return d.displayID == display.id; });
    if (shareable == displays.end()) return CaptureError::displayUnavailable();

    // Uses the shareable display's size first. A current mode's pixel size replaces it, clamped to
    // the unsigned range.
    os::CaptureRequest request{display.id, shareable->width, shareable->height, false};
    if (display.currentMode) {
        request.width = pixels(display.currentMode->pixelWidth);
        request.height = pixels(display.currentMode->pixelHeight);
    }
    auto image = screenCapture.capture(request);
    if (auto* error = std::get_if<std::string>(&image)) return CaptureError::captureFailed(*error);
    return std::get<os::Image>(std::move(image));
}

namespace {

// libpng is opened when a capture is first encoded: no other command needs it.
#define HV_PNG_NUMBER2(n) #n
// Two levels, so the version macros expand to their values before # turns them into text.
#define HV_PNG_NUMBER(n) HV_PNG_NUMBER2(n)
struct PNGWriter {
    decltype(&png_image_write_to_memory) write = nullptr;
    decltype(&png_image_free) free = nullptr;
};

const PNGWriter* pngWriter() {
    // The library is opened once, when the static is first initialised. A failure is cached as
    // null too, so it is logged once and never tried again, and the handle is never closed.
    static const PNGWriter* opened = []() -> const PNGWriter* {
        static PNGWriter writer;
        const char* name = "libpng" HV_PNG_NUMBER(PNG_LIBPNG_VER_DLLNUM) ".so." HV_PNG_NUMBER(PNG_LIBPNG_VER_SONUM);
        void* library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (library != nullptr) {
            writer.write = reinterpret_cast<decltype(writer.write)>(::dlsym(library, "png_image_write_to_memory"));
            writer.free = reinterpret_cast<decltype(writer.free)>(::dlsym(library, "png_image_free"));
        }
        if (writer.write != nullptr && writer.free != nullptr) return &writer;
        Log::error(std::string("could not open ") + name + " to encode a capture");
        return nullptr;
    }();
    return opened;
}

}  // namespace

std::optional<os::Bytes> pngData(const os::Image& image) {
    const PNGWriter* png16 = pngWriter();
    if (png16 == nullptr) return std::nullopt;
    // Rejects widths whose stride (width × 4) would overflow png_int_32, and buffers whose size
    // differs from width × height × 4. For example, a 2×3 image needs exactly 24 bytes.
    if (image.width == 0 || image.height == 0 || image.width > std::numeric_limits<std::int32_t>::max() / 4 ||
        image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4)
        return std::nullopt;
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = PNG_FORMAT_RGBA;
    const auto stride = static_cast<png_int_32>(image.width * 4);
    png_alloc_size_t size = 0;
    // The first call, with a null buffer, only reports the size needed. The second fills a buffer
    // of that size, and the resize trims it to the bytes actually written.
    if (!png16->write(&png, nullptr, &size, 0, image.rgba.data(), stride, nullptr)) {
        png16->free(&png);
        return std::nullopt;
    }
    os::Bytes data(size);
    if (!png16->write(&png, data.data(), &size, 0, image.rgba.data(), stride, nullptr)) {
        png16->free(&png);
        return std::nullopt;
    }
    data.resize(size);
    return data;
}

bool copyToPasteboard(const os::Image& image) {
    auto data = pngData(image);
    return data && os::machine().workspace().setPasteboard("public.png", *data);
}

std::string fileName(const std::string& displayName, std::chrono::system_clock::time_point time) {
    auto name = os::fileNamePart(displayName);
    // The time is floored to whole seconds and then converted to local time. tm_year counts from
    // 1900 and tm_mon from 0, which is why 1900 and 1 are added.
    auto seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
    std::tm local{};
    localtime_r(&seconds, &local);
    return fmt::format("{}{} {:04}-{:02}-{:02} at {:02}.{:02}.{:02}{}", kFileNamePrefix, name, local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, kFileExtension);
}

std::variant<std::filesystem::path, CaptureError> save(const os::Image& image, const DisplayInfo& display,
                                                       const std::optional<std::filesystem::path>& directory) {
    // The image is encoded before any name or folder is chosen, so an encoding failure leaves
    // nothing on disk.
    auto data = pngData(image);
    if (!data) return CaptureError::writeFailed(std::string(kEncodingFailure));
    auto name = fileName(display.name, os::machine().clock().now());
    std::error_code ec;
    auto folder = directory ? std::filesystem::absolute(*directory, ec).lexically_normal() : desktopOrHome();
    // ec can only be set by absolute(), which runs only when a directory was given. In that case
    // the directory is used as given.
    if (ec) folder = *directory;
    auto written = writeNewFile(folder / name, *data);
    if (auto* failure = std::get_if<std::string>(&written)) return CaptureError::writeFailed(*failure);
    auto file = std::get<std::filesystem::path>(written);
    Log::info("captured " + display.name + " → " + file.filename().string());
    return file;
}

}  // namespace CaptureEngine
}  // namespace halvane
