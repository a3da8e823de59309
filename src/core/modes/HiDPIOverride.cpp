/*
 * Builds display override property lists that add scaled sizes for one display, and installs or
 * removes them with administrator rights. `plan` takes the given sizes, or sizes suggested from
 * the native pixel size. It turns each into a big-endian entry at twice its points, encodes the
 * dictionary, and keeps the result only when decoding gives back the same value. `install` writes
 * the plan's bytes to a new uniquely named temporary file, has osascript run a copy-and-chown
 * command as administrator, then deletes the file; `remove` runs `rm` the same way. Quoting is
 * layered: `shellQuoted` protects each path inside the shell command, and `administratorScript`
 * escapes the whole command for the AppleScript string.
 */
#include "core/modes/HiDPIOverride.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "core/reports/DetailsEngine.h"
#include "core/services/L10n.h"
#include "core/services/Log.h"
#include "os/Files.h"
#include "os/Machine.h"
#include "os/PropertyListFile.h"
#include "os/Text.h"

namespace halvane::HiDPIOverride {
namespace {

// The fractions of the native pixel size that `suggestedSizes` offers, largest first.
constexpr double kFactors[] = {0.75, 0.6667, 0.5, 0.4167, 0.3333};
constexpr double kLargestSize = 2147483648.0;  // 2^31 points: twice it still fits 32 bits
constexpr std::string_view kOsascript = "/usr/bin/osascript";

bool usable(const Size& size) {
    // Rejects NaN, infinities, negatives and anything at or above 2^31, so `doubledPixels` cannot
    // overflow: 2147483647.9 points truncates to 2147483647 and doubles to 4294967294.
    auto fits = [](double v) { return std::isfinite(v) && v >= 0 && v < kLargestSize; };
    return fits(size.first) && fits(size.second);
}

// The fraction is dropped before doubling: 1279.6 points gives 1279, then 2558 pixels.
std::uint32_t doubledPixels(double points) { return 2 * static_cast<std::uint32_t>(std::trunc(points)); }

// A fresh random UUID in its usual upper-case, hyphenated text form.
std::string freshUUID() {
    std::random_device source;
    std::uint8_t bytes[16];
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(source() & 0xFF);
    // Sets the version nibble to 4 and the variant bits to binary 10, as a random UUID under RFC
    // 4122 requires.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    std::string text;
    for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout, 36 characters in all,
        // which the leftover filter in `install` counts on.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += fmt::format("{:02X}", bytes[i]);
    }
    return text;
}

// Creates `file` (it must not exist yet) with `bytes`; the reason on failure.
std::optional<std::string> writeNewFile(const std::filesystem::path& file, const os::Bytes& bytes) {
    // O_EXCL makes the open fail when anything already exists at the path, so an existing file is
    // never written into.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return std::string(std::strerror(errno));
    std::size_t written = 0;
    while (written < bytes.size()) {
        auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
        // An interrupted write is retried from the same offset.
        if (n < 0 && errno == EINTR) continue;
        // On an error or a write of zero bytes, the partial file is closed and unlinked. The
        // reason is taken before those calls can change errno.
        if (n <= 0) {
            std::string why = std::strerror(errno);
            ::close(fd);
            ::unlink(file.c_str());
            return why;
        }
        written += static_cast<std::size_t>(n);
    }
    // A failing close also counts as a failed write, and the file is removed.
    if (::close(fd) != 0) {
        std::string why = std::strerror(errno);
        ::unlink(file.c_str());
        return why;
    }
    return std::nullopt;
}

// The bytes as UTF-8 (invalid sequences become U+FFFD), without the white
// space and line breaks around them.
std::string repairedAndTrimmed(const std::string& bytes) {
    return std::string(os::trimmedWhiteSpace(os::decodedUTF8(bytes)));
}

// Runs a shell command through the system's administrator dialog.
InstallResult runAuthorized(const std::string& shellCommand) {
    auto result = os::machine().workspace().run(std::string(kOsascript), {"-e", administratorScript(shellCommand)});
    // No result means the script runner could not be started at all, as opposed to running and
    // failing.
    if (!result)
        return InstallResult::failed(L10n::t("无法启动 /usr/bin/osascript", "Could not start /usr/bin/osascript"));
    if (result->status == 0) {
        Log::info("display override written");
        return InstallResult::installed();
    }
    // The script runner's error text is repaired and trimmed first, because `isCancellation` looks
    // only at how the text ends.
    auto message = repairedAndTrimmed(result->standardError);
    if (isCancellation(message)) return InstallResult::cancelled();
    return InstallResult::failed(message);
}

}  // namespace

bool isCancellation(std::string_view message) {
    // The script runner ends its error with the error number in parentheses;
    // "-128" anywhere else (a product ID in a path) means nothing.
    return message.ends_with("(-128)");
}

std::string Plan::directory() const {
    // "/a/b/c" gives "/a/b"; a path with no slash gives an empty string.
    auto slash = installPath.rfind('/');
    return slash == std::string::npos ? std::string() : installPath.substr(0, slash);
}

std::vector<Size> suggestedSizes(Size nativePixels) {
    std::vector<Size> sizes;
    for (double factor : kFactors)
        sizes.emplace_back(2 * std::round(nativePixels.first * factor / 2),
                           2 * std::round(nativePixels.second * factor / 2));
    return sizes;
}

os::Bytes entry(std::uint32_t pixelWidth, std::uint32_t pixelHeight) {
    os::Bytes bytes;
    // Each word is written most significant byte first, so pixel width 2560 becomes 00 00 0A 00,
    // and an entry is always 16 bytes.
    for (std::uint32_t word : {pixelWidth, pixelHeight, 0x00000001u, 0x00200000u})
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(word >> shift));
    return bytes;
}

std::string installPath(std::uint32_t vendorID, std::uint32_t productID) {
    // The IDs are written in lower-case hex without leading zeros, so vendor 0x10AC gives
    // "DisplayVendorID-10ac".
    return fmt::format("{}DisplayVendorID-{:x}/DisplayProductID-{:x}", kOverridesFolder, vendorID, productID);
}

std::optional<Plan> plan(const DisplayInfo& display, const std::optional<std::vector<Size>>& sizes) {
    auto native = DetailsEngine::nativePixelSize(display);
    if (!native) return std::nullopt;
    Plan p;
    p.displayName = display.name;
    p.vendorID = display.vendor;
    p.productID = display.model;
    // Sizes that are passed in, even an empty list, replace the suggestions; an empty list yields
    // a file with no entries.
    p.logicalSizes = sizes ? *sizes : suggestedSizes(*native);
    p.installPath = installPath(p.vendorID, p.productID);

    os::PropertyArray entries;
    for (const auto& size : p.logicalSizes) {
        // One unusable size rejects the whole plan instead of being skipped.
        if (!usable(size)) {
            Log::error(fmt::format("HiDPI override: unusable size {} x {}", size.first, size.second));
            return std::nullopt;
        }
        // Points are doubled into pixels, so 1280 × 720 points becomes an entry for 2560 × 1440.
        entries.emplace_back(entry(doubledPixels(size.first), doubledPixels(size.second)));
    }
    os::PropertyDictionary file{
        // The name as XML can hold it, so that the file reads back as written.
        {"DisplayProductName", os::validXMLText(p.displayName + " (HiDPI)")},
        {"DisplayVendorID", p.vendorID},
        {"DisplayProductID", p.productID},
        {"scale-resolutions", std::move(entries)},
    };
    os::PropertyValue root(std::move(file));
    auto xml = os::encodePropertyList(root);
    // A file that does not read back as written (a name XML cannot carry) is not installed.
    if (xml.empty() || os::decodePropertyList(xml) != root) {
        Log::error("HiDPI override: the property list could not be written for " + p.displayName);
        return std::nullopt;
    }
    p.plist.assign(xml.begin(), xml.end());
    return p;
}

std::optional<std::string> unavailable() { return os::machine().windowServer().overrideFilesUnused(); }

bool isInstalled(const DisplayInfo& display) {
    // Checks only that a file exists at the planned path. A display with no native pixel size has
    // no plan and reads as not installed.
    auto p = plan(display);
    return p && os::machine().system().fileExists(p->installPath);
}

std::string shellQuoted(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        // A quote inside closes the quoting, adds an escaped quote and reopens it: it's becomes
        // 'it'\''s'.
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return quoted + "'";
}

std::string installCommand(const Plan& plan, const std::string& temporaryFile) {
    auto target = shellQuoted(plan.installPath);
    // The && chain stops at the first failing step, so chown runs only after the copy succeeds.
    return fmt::format("/bin/mkdir -p {} && /bin/cp {} {} && /usr/sbin/chown root:wheel {}",
                       shellQuoted(plan.directory()), shellQuoted(temporaryFile), target, target);
}

std::string removeCommand(const Plan& plan) { return "/bin/rm -f " + shellQuoted(plan.installPath); }

std::string administratorScript(std::string_view shellCommand) {
    std::string escaped;
    for (char c : shellCommand) {
        // Only backslashes and double quotes need escaping inside the AppleScript string; each
        // character is handled once, so a backslash added here is never escaped again.
        if (c == '\\') escaped += "\\\\";
        else if (c == '"') escaped += "\\\"";
        else escaped += c;
    }
    return "do shell script \"" + escaped + "\" with administrator privileges";
}

InstallResult install(const Plan& plan) {
    std::error_code ec;
    // The overload that takes an error code reports failure as a result instead of throwing.
    auto folder = std::filesystem::temp_directory_path(ec);
    if (ec) return InstallResult::failed(ec.message());
    // The copies of installs that died before removing theirs.
    os::removeLeftovers(folder, [](std::string_view name) {
        return name.size() == std::string_view("halvane-override-.plist").size() + 36 &&
               name.starts_with("halvane-override-") && name.ends_with(".plist");
    });
    auto temporary = folder / ("halvane-override-" + freshUUID() + ".plist");
    // A failed write stops before any administrator dialog is shown.
    if (auto why = writeNewFile(temporary, plan.plist)) return InstallResult::failed(*why);
    auto result = runAuthorized(installCommand(plan, temporary.string()));
    // The temporary copy is removed whether or not the privileged command succeeded, and the
    // outcome of the removal does not change the result.
    std::filesystem::remove(temporary, ec);
    return result;
}

// `rm -f` succeeds when the file is already gone.
InstallResult remove(const Plan& plan) { return runAuthorized(removeCommand(plan)); }

}  // namespace halvane::HiDPIOverride
