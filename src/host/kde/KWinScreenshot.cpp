// CaptureScreen(s name, a{sv} options, h pipe) → a{sv}: KWin answers with the
// image's width, height, stride and QImage format, then writes its pixels into
// the pipe and closes it.
#include "host/kde/KWinScreenshot.h"

#include <fcntl.h>
#include <poll.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "host/linux/SessionBus.h"
#include "os/Messages.h"

namespace halvane::host {
namespace {

// The bus name, object path and interface that CaptureScreen is called on; kwinScreenshotReadiness
// checks only that kService has an owner.
constexpr const char* kService = "org.kde.KWin";
constexpr const char* kPath = "/org/kde/KWin/ScreenShot2";
constexpr const char* kInterface = "org.kde.KWin.ScreenShot2";

// QImage's formats, as KWin names the pixels it writes.
constexpr std::uint32_t kRGB32 = 4, kARGB32 = 5, kARGB32Premultiplied = 6, kRGBX8888 = 16, kRGBA8888 = 17,
                        kRGBA8888Premultiplied = 18;

// The largest image believed: 32768 pixels a side, and how long the pixels
// may take to arrive once KWin has answered.
constexpr std::uint32_t kMaxSide = 32768;
constexpr int kPixelsTimeoutMilliseconds = 10000;
// How long KWin may take to answer the call.
constexpr int kAnswerTimeoutMilliseconds = 10000;

// Reads `wanted` bytes from the pipe, and no more; fewer when the writer
// closes it early or stalls for longer than the timeout (`stalled`).
os::Bytes readPixels(int fd, std::size_t wanted, bool& stalled) {
    // The buffer is sized for the whole image at the start and trimmed to what arrived at the end,
    // so a short result means the pipe closed, poll failed or a wait ran out.
    os::Bytes bytes(wanted);
    std::size_t have = 0;
    stalled = false;
    while (have < wanted) {
        // Each wait gets the full timeout again, so the bound applies to each gap between chunks
        // and not to the whole transfer: a 1920x1080 image with stride 7680 needs 8294400 bytes,
        // which may arrive over many reads.
        pollfd ready{fd, POLLIN, 0};
        int polled = ::poll(&ready, 1, kPixelsTimeoutMilliseconds);
        if (polled < 0 && errno == EINTR) continue;
        // Only a poll timeout marks a stall; a poll error other than EINTR ends the loop with
        // stalled false, and the caller then reports the image as cut short.
        stalled = polled == 0;
        if (polled <= 0) break;
        auto got = ::read(fd, bytes.data() + have, wanted - have);
        if (got < 0 && errno == EINTR) continue;
        // Zero means the writer closed its end; both that and a read error stop the loop with what
        // was read so far.
        if (got <= 0) break;
        have += static_cast<std::size_t>(got);
    }
    bytes.resize(have);
    return bytes;
}

// Gives 0 when the key is missing or is not a uint32, and the size and format checks in
// kwinCaptureScreen then reject that 0.
std::uint32_t number(GVariant* results, const char* key) {
    guint32 value = 0;
    if (g_variant_lookup(results, key, "u", &value)) return value;
    return 0;
}

}  // namespace

// Creates a pipe and hands its write end to KWin with the call. It then checks the answered
// geometry and format, drains the read end, and repacks the rows into tightly packed RGBA.
std::variant<os::Image, std::string> kwinCaptureScreen(const std::string& name, bool showsCursor) {
    std::string error;
    GDBusConnection* bus = sessionBus(error);
    if (bus == nullptr) return error;
    int pipe[2];
    // O_CLOEXEC keeps both ends out of child processes; a child's copy of the write end would hold
    // the pipe open after KWin closes it.
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        g_object_unref(bus);
        return std::string("pipe: ") + std::strerror(errno);
    }
    GUnixFDList* fds = g_unix_fd_list_new();
    // GIO keeps its own duplicate of the descriptor, so the local write end is closed at once.
    // After that only KWin's copy keeps the pipe open, and its close gives the reader end-of-file.
    g_unix_fd_list_append(fds, pipe[1], nullptr);
    ::close(pipe[1]);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "native-resolution", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&options, "{sv}", "include-cursor", g_variant_new_boolean(showsCursor));
    GError* raw = nullptr;
    // The handle 0 in the arguments is the index of the write end in fds, and g_variant_new
    // consumes the builder. The reply carries only the dimensions; the pixels follow on the pipe.
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, kService, kPath, kInterface, "CaptureScreen", g_variant_new("(sa{sv}h)", name.c_str(), &options, 0),
        G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, kAnswerTimeoutMilliseconds, fds, nullptr, nullptr, &raw);
    g_object_unref(fds);
    g_object_unref(bus);
    if (reply == nullptr) {
        ::close(pipe[0]);
        // kwinCaptureFailure turns a null error into a generic message, which is why raw is freed
        // only when it was set.
        auto reason = kwinCaptureFailure(raw);
        if (raw != nullptr) g_error_free(raw);
        return reason;
    }
    GVariant* results = nullptr;
    // The @ form gives a separate reference to the dictionary, and it is released before the
    // reply.
    g_variant_get(reply, "(@a{sv})", &results);
    auto width = number(results, "width"), height = number(results, "height"), stride = number(results, "stride"),
         format = number(results, "format");
    g_variant_unref(results);
    g_variant_unref(reply);
    bool bgra = format == kRGB32 || format == kARGB32 || format == kARGB32Premultiplied;
    bool rgba = format == kRGBX8888 || format == kRGBA8888 || format == kRGBA8888Premultiplied;
    // The stride must hold at least four bytes per pixel and at most kMaxSide*8 = 262144; for
    // example, width 1920 needs a stride of 7680 or more. A missing key reads as 0 and fails here,
    // and a missing format is reported as format 0.
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide || stride < width * 4 ||
        stride > kMaxSide * 8 || (!bgra && !rgba)) {
        ::close(pipe[0]);
        return os::localized("KWin 的截图格式无法读取（格式 " + std::to_string(format) + "）",
                             "KWin's screenshot came in a format this machine cannot read (QImage format " +
                                 std::to_string(format) + ")");
    }
    bool stalled = false;
    // The size is stride times height, computed in size_t because 262144*32768 does not fit in 32
    // bits. It includes the padding at the end of each row.
    auto raw_ = readPixels(pipe[0], static_cast<std::size_t>(stride) * height, stalled);
    ::close(pipe[0]);
    // The stall is checked before the size, so a transfer that timed out is reported as a timeout
    // and not as a short image.
    if (stalled)
        return os::localized("等待 KWin 的截图像素超时（" + std::to_string(kPixelsTimeoutMilliseconds / 1000) + " 秒）",
                             "timed out after " + std::to_string(kPixelsTimeoutMilliseconds / 1000) +
                                 " s waiting for the pixels of KWin's screenshot");
    if (raw_.size() < static_cast<std::size_t>(stride) * height)
        return os::localized("KWin 的截图不完整", "KWin's screenshot was cut short");
    os::Image image;
    image.width = width;
    image.height = height;
    // The output has no row padding: each row is width*4 bytes, while the input rows are stride
    // bytes apart.
    image.rgba.resize(static_cast<std::size_t>(width) * height * 4);
    auto* to = image.rgba.data();
    for (std::uint32_t y = 0; y < height; ++y) {
        const auto* row = raw_.data() + static_cast<std::size_t>(y) * stride;
        for (std::uint32_t x = 0; x < width; ++x, to += 4) {
            const auto* p = row + x * 4;
            // For the three bgra formats, the bytes at offsets 0 and 2 swap places to put red
            // first, and green stays where it is. Alpha is set to 0xFF below, so the premultiplied
            // and straight variants come out the same.
            to[0] = bgra ? p[2] : p[0];
            to[1] = p[1];
            to[2] = bgra ? p[0] : p[2];
            to[3] = 0xFF;
        }
    }
    return image;
}

std::string kwinCaptureFailure(GError* error) {
    if (error == nullptr) return os::localized("KWin 的截图服务失败", "KWin's screenshot service failed");
    // The error's D-Bus name, when the error came from the other side (read
    // before the reason, which strips it from the message).
    std::string name;
    // This is non-null only for errors the peer sent; local errors leave name empty.
    if (gchar* remote = g_dbus_error_get_remote_error(error)) {
        name = remote;
        g_free(remote);
    }
    auto reason = reasonOf(error);
    auto lower = [](std::string text) {
        for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    // Any of these means nothing on the bus answers for that service, object, interface or method,
    // so the message says the service is absent.
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE))
        return os::localized("会话总线上没有 KWin 的截图服务（org.kde.KWin.ScreenShot2）：" + reason,
                             "KWin's screenshot service (org.kde.KWin.ScreenShot2) is not on the session bus: " + reason);
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY)) {
        // The bound reported is the call timeout: 10000 ms, shown as 10 s.
        auto seconds = std::to_string(kAnswerTimeoutMilliseconds / 1000);
        return os::localized("等待 KWin 的截图服务（org.kde.KWin.ScreenShot2）回答超时（" + seconds + " 秒）：" + reason,
                             "timed out after " + seconds + " s waiting for KWin's screenshot service (org.kde.KWin.ScreenShot2): " +
                                 reason);
    }
    // Refused for want of authorization: only as KWin or the bus says it.
    auto said = lower(name + " " + reason);
    // The text match runs over the lowercased remote error name and reason together. A name ending
    // in AccessDenied and a reason that mentions authorization both count; anything else falls
    // through to the error as it came.
    bool unauthorized = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED) ||
                        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_AUTH_FAILED) ||
                        said.find("authoriz") != std::string::npos || said.find("accessdenied") != std::string::npos;
    // When the peer sent an error name, it goes before the reason, so the report names the error
    // KWin sent.
    auto named = name.empty() ? reason : name + ": " + reason;
    if (unauthorized)
        return os::localized("KWin 的截图服务拒绝了请求，本程序未获授权：" + named +
                                 "（它只为在 desktop 文件中声明 X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2 的程序截图）",
                             "KWin's screenshot service refused: this program is not authorized (" + named +
                                 "); it serves only programs whose desktop file declares "
                                 "X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2");
    return os::localized("KWin 的截图服务失败：" + named, "KWin's screenshot service failed: " + named);
}

// Asks the bus daemon, with a 2 s bound, whether org.kde.KWin has an owner. It does not test the
// interface or whether this program is authorized.
std::pair<bool, std::string> kwinScreenshotReadiness() {
    std::string error;
    GDBusConnection* bus = sessionBus(error);
    if (bus == nullptr) return {false, error};
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                  "NameHasOwner", g_variant_new("(s)", kService), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &raw);
    g_object_unref(bus);
    gboolean owned = FALSE;
    // A failed call leaves owned FALSE, so any bus error reads as KWin being absent, and the error
    // itself is discarded.
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    if (raw != nullptr) g_error_free(raw);
    if (!owned) return {false, "org.kde.KWin is not on the session bus"};
    return {true, "org.kde.KWin.ScreenShot2 (for programs named in a desktop file with X-KDE-DBUS-Restricted-Interfaces)"};
}

}  // namespace halvane::host
