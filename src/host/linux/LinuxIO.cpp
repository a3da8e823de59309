#include "host/linux/LinuxIO.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "host/linux/HostModules.h"
#include "host/linux/SysfsConnectors.h"
#include "os/Messages.h"


namespace halvane::host {
namespace fs = std::filesystem;

// An open /dev/i2c-N, the AV service of one output. Named, not file-local: the
// state holds it, and a unity batch would make a file-local type local to a
// header.
struct I2CLink {
    int fd = -1;
    std::string device;
    int bus = -1;
    long slave = -1;  // the address the file descriptor talks to now
    ~I2CLink() {
        if (fd >= 0) ::close(fd);
    }
};

namespace {

constexpr CGError kCGErrorFailure = 1000;
constexpr kern_return_t kSuccess = 0;
constexpr kern_return_t kIOReturnError = static_cast<kern_return_t>(0xe00002bc);
constexpr kern_return_t kIOReturnUnsupported = static_cast<kern_return_t>(0xe00002c7);
constexpr kern_return_t kIOReturnNotResponding = static_cast<kern_return_t>(0xe00002ed);

// Service handles: the framebuffer and the AV service of output i.
constexpr io_service_t kFramebufferBase = 0x1000;
constexpr io_service_t kAVProxyBase = 0x2000;
constexpr std::size_t kMaxOutputs = 0x1000;

constexpr std::uint32_t kEDIDChip = 0x50;
constexpr std::uint32_t kDDCChip = 0x37;
constexpr std::size_t kEDIDBlock = 128;

// Messages about the machine's setup go to standard error once per subject
// and process: the user has to act on them, and the tool keeps going without
// the bus.
void tellOnce(const std::string& subject, const std::string& line) {
    static std::mutex mutex;
    static std::set<std::string> told;
    std::lock_guard lock(mutex);
    if (!told.insert(subject).second) return;
    std::fprintf(stderr, "halvanectl: %s\n", line.c_str());
    std::fflush(stderr);
}


bool selectSlave(I2CLink& link, std::uint32_t chip) {
    if (link.slave == static_cast<long>(chip)) return true;
    if (::ioctl(link.fd, I2C_SLAVE, static_cast<unsigned long>(chip)) < 0) {
        // A kernel driver may have claimed the EDID EEPROM; reading it beside
        // that driver does no harm.
        if (errno != EBUSY || chip != kEDIDChip ||
            ::ioctl(link.fd, I2C_SLAVE_FORCE, static_cast<unsigned long>(chip)) < 0)
            return false;
    }
    link.slave = chip;
    return true;
}

bool writeAll(int fd, const std::uint8_t* bytes, std::size_t length) {
    auto written = ::write(fd, bytes, length);
    return written >= 0 && static_cast<std::size_t>(written) == length;
}

bool readAll(int fd, std::uint8_t* bytes, std::size_t length) {
    auto got = ::read(fd, bytes, length);
    return got >= 0 && static_cast<std::size_t>(got) == length;
}

// An EDID's identity as the platform's registry writes it: the manufacturer
// word big-endian, the product code little-endian.
os::PropertyDictionary productAttributes(const os::Bytes& edid) {
    os::PropertyDictionary product;
    if (edid.size() < kEDIDBlock) return product;
    product.emplace("LegacyManufacturerID", std::int64_t{edid[8] << 8 | edid[9]});
    product.emplace("ProductID", std::int64_t{edid[10] | edid[11] << 8});
    return product;
}

// Asks systemd-logind to set a backlight for the caller's session, which it
// does for the session's active user without root (through the logind
// module, linux/HostModules.h). Empty on success, else why not.
std::string logindSetBrightness(const std::string& device, long level) {
    std::string error;
    using SetBrightness = bool(const char*, long, char*, std::size_t);
    auto* set = moduleFunction<SetBrightness>("logind", "halvane_module_set_brightness", error);
    if (set == nullptr) return error;
    char why[512] = "";
    return set(device.c_str(), level, why, sizeof why) ? std::string() : std::string(why);
}

// Whether the system bus answers, for logind (through its module).
bool systemBusAnswers() {
    std::string error;
    auto* answers = moduleFunction<bool()>("logind", "halvane_module_system_bus", error);
    return answers != nullptr && answers();
}

// Where the bus locks live: the user's runtime folder, else a folder of the
// user's own under /tmp. Processes of one user share them; the kernel keeps
// nothing of the kind for i2c-dev.
fs::path busLockFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    fs::path folder = runtime != nullptr && *runtime == '/' ? fs::path(runtime) / "halvane"
                                                            : fs::path("/tmp") / ("halvane-" + std::to_string(::getuid()));
    ::mkdir(folder.c_str(), 0700);
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) return {};
    return folder;
}

// An exclusive flock on the bus's lock file, which holds when the bus's last
// request was written (nanoseconds of the monotonic clock) and the sender's
// margin for the monitor (microseconds), in decimal: "<ns> <us>\n". A file
// of one number (written before the margin was shared) has no margin.
class BusHold final : public os::AVLinkHold {
public:
    explicit BusHold(int fd) : fd_(fd) {}
    ~BusHold() override { ::close(fd_); }
    os::AVLinkRecord record() override {
        char text[64] = {};
        auto got = ::pread(fd_, text, sizeof text - 1, 0);
        return got > 0 ? parseBusRecord(std::string_view(text, static_cast<std::size_t>(got))) : os::AVLinkRecord{};
    }
    void requestSent(std::chrono::nanoseconds at, std::chrono::microseconds margin) override {
        auto text = std::to_string(at.count()) + " " + std::to_string(margin.count()) + "\n";
        if (::ftruncate(fd_, 0) == 0) (void)!::pwrite(fd_, text.data(), text.size(), 0);
    }

private:
    int fd_;
};

}  // namespace

os::AVLinkRecord parseBusRecord(std::string_view text) {
    os::AVLinkRecord record;
    auto number = [&](std::string_view& rest) -> std::optional<long long> {
        long long value = 0;
        auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
        if (error != std::errc() || value < 0) return std::nullopt;
        rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
        return value;
    };
    auto rest = text;
    auto at = number(rest);
    if (!at) return record;
    record.lastRequest = std::chrono::nanoseconds(*at);
    if (rest.empty() || rest.front() != ' ') return record;
    rest.remove_prefix(1);
    if (auto margin = number(rest); margin && (rest.empty() || rest.front() == '\n'))
        record.margin = std::chrono::microseconds(*margin);
    return record;
}

struct LinuxIO::State {
    State(OutputList& list, os::Clock& c, fs::path r) : outputs(list), clock(c), root(std::move(r)) {}

    struct Link {
        Output output;
        std::optional<Connector> connector;
    };
    // The output's EDID property, else its connector's EDID file.
    static const os::Bytes& edidOf(const Link& link) {
        return link.output.edid.empty() && link.connector ? link.connector->edid : link.output.edid;
    }

    OutputList& outputs;
    os::Clock& clock;
    fs::path root;
    std::mutex mutex;
    std::vector<Link> links;
    bool discovered = false;
    bool anyConnector = false;  // the kernel shows DRM connectors
    // What probing found for a connector with an EDID: probed once per process.
    std::map<std::pair<std::string, os::Bytes>, std::optional<int>> probed;
    std::map<IOAVServiceRef, std::unique_ptr<I2CLink>> open;

    fs::path deviceOf(int bus) const { return root / "dev" / ("i2c-" + std::to_string(bus)); }

    void discover() {
        auto list = outputs.outputs();
        auto connectors = drmConnectors(root);
        auto pairs = pairOutputs(list, connectors);
        anyConnector = !connectors.empty();
        std::set<int> claimed;
        for (const auto& connector : connectors)
            if (connector.bus) claimed.insert(*connector.bus);
        links.clear();
        for (std::size_t i = 0; i < list.size() && i < kMaxOutputs; ++i) {
            Link link{list[i], std::nullopt};
            if (pairs[i]) {
                link.connector = connectors[*pairs[i]];
                if (!link.connector->bus && !link.output.builtin) {
                    auto key = std::make_pair(link.connector->card + "-" + link.connector->name, link.connector->edid);
                    auto known = probed.find(key);
                    if (known == probed.end()) known = probed.emplace(key, probeBus(*link.connector, claimed)).first;
                    else if (known->second) claimed.insert(*known->second);
                    link.connector->bus = known->second;
                }
            }
            links.push_back(std::move(link));
        }
        discovered = true;
    }

    void ensureDiscovered() {
        if (!discovered) discover();
    }

    // The adapter of a connector whose driver names none: an adapter of the
    // same graphics card, claimed by no other connector, whose EEPROM at 0x50
    // holds the connector's EDID. Adapters elsewhere (the SMBus with its memory
    // EEPROMs) are never touched.
    std::optional<int> probeBus(const Connector& connector, std::set<int>& claimed) {
        if (connector.edid.size() < kEDIDBlock || !connector.connected) return std::nullopt;
        std::error_code ec;
        auto card = fs::canonical(root / "sys/class/drm" / connector.card / "device", ec);
        if (ec) return std::nullopt;
        static const std::string prefix = "i2c-";
        std::vector<std::pair<int, fs::path>> adapters;
        for (const auto& entry : i2cAdapters(root)) {
            auto name = entry.path().filename().string();
            if (!name.starts_with(prefix) || name.size() == prefix.size() ||
                !std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
                continue;
            std::error_code pathError;
            auto where = fs::canonical(entry.path(), pathError);
            auto relative = where.lexically_relative(card);
            if (pathError || relative.empty() || *relative.begin() == "..") continue;
            adapters.emplace_back(std::stoi(name.substr(prefix.size())), entry.path());
        }
        std::sort(adapters.begin(), adapters.end());
        adapters.erase(std::unique(adapters.begin(), adapters.end(),
                                   [](const auto& a, const auto& b) { return a.first == b.first; }),
                       adapters.end());
        for (const auto& [bus, path] : adapters) {
            if (claimed.contains(bus)) continue;
            I2CLink link;
            link.fd = ::open(deviceOf(bus).c_str(), O_RDWR | O_CLOEXEC);
            if (link.fd < 0) continue;
            std::uint8_t offset = 0;
            std::array<std::uint8_t, kEDIDBlock> block{};
            if (selectSlave(link, kEDIDChip) && writeAll(link.fd, &offset, 1) &&
                readAll(link.fd, block.data(), block.size()) &&
                std::equal(block.begin(), block.end(), connector.edid.begin())) {
                claimed.insert(bus);
                return bus;
            }
        }
        return std::nullopt;
    }

    const Link* linkOfService(io_service_t service, io_service_t base) {
        ensureDiscovered();
        if (service < base || service - base >= links.size()) return nullptr;
        return &links[service - base];
    }

    std::optional<std::size_t> indexOfDisplay(CGDirectDisplayID display) {
        discover();  // the display may be new
        for (std::size_t i = 0; i < links.size(); ++i)
            if (links[i].output.display == display) return i;
        return std::nullopt;
    }

    static void reportModuleMissing() {
        tellOnce("i2c-dev", os::localized("没有 DDC/CI：内核模块 i2c-dev 没有加载，所以没有 /dev/i2c-*"
                                          "（用 \"modprobe i2c-dev\" 加载，或写进 /etc/modules-load.d）",
                                          "no DDC/CI: the i2c-dev kernel module is not loaded, so /dev/i2c-* does not exist "
                                          "(load it with \"modprobe i2c-dev\", or list it in /etc/modules-load.d)"));
    }

    void reportOpenFailure(const Link& link, const fs::path& device, int error) {
        auto name = device.string();
        if (error == ENOENT && !i2cDevLoaded(root)) {
            reportModuleMissing();
            return;
        }
        std::string why;
        if (error == EACCES || error == EPERM)
            why = os::localized("没有权限；用户需要对它有读写权限（加入 \"i2c\" 组后重新登录，或用 udev 规则授权）",
                                "permission denied; the user needs read and write access to it (join group \"i2c\" and "
                                "log in again, or give it a udev rule)");
        else
            why = std::strerror(error);
        tellOnce(name, os::localized(link.output.name + " 没有 DDC/CI：无法打开 " + name + "：" + why,
                                     "no DDC/CI on " + link.output.name + ": cannot open " + name + ": " + why));
    }

    // The backlight of a built-in panel shown on `display`.
    std::optional<fs::path> backlightOf(CGDirectDisplayID display) {
        auto index = indexOfDisplay(display);
        if (!index) return std::nullopt;
        const auto& link = links[*index];
        if (!link.output.builtin) return std::nullopt;
        std::optional<Connector> panel = link.connector;
        if (!panel) {
            // An output the pairing missed: the machine's only panel connector.
            auto connectors = drmConnectors(root);
            std::vector<Connector> panels;
            std::copy_if(connectors.begin(), connectors.end(), std::back_inserter(panels),
                         [](const Connector& c) { return c.builtin; });
            if (panels.size() != 1) return std::nullopt;
            panel = panels.front();
        }
        return backlightFor(*panel, root);
    }
};

LinuxIO::LinuxIO(OutputList& outputs, os::Clock& clock) : LinuxIO(outputs, clock, "/") {}
LinuxIO::LinuxIO(OutputList& outputs, os::Clock& clock, const fs::path& root)
    : state_(std::make_unique<State>(outputs, clock, root)) {}
LinuxIO::~LinuxIO() = default;

std::optional<std::vector<io_service_t>> LinuxIO::matchingServices(std::string_view className) {
    std::lock_guard lock(state_->mutex);
    std::vector<io_service_t> services;
    io_service_t base = 0;
    if (className == "DCPAVServiceProxy") base = kAVProxyBase;
    else if (className == "IOFramebuffer") base = kFramebufferBase;
    else return services;
    state_->discover();
    for (std::size_t i = 0; i < state_->links.size(); ++i) services.push_back(base + static_cast<io_service_t>(i));
    return services;
}

std::optional<os::PropertyValue> LinuxIO::property(io_service_t service, std::string_view key) {
    std::lock_guard lock(state_->mutex);
    if (service >= kAVProxyBase) {
        const auto* link = state_->linkOfService(service, kAVProxyBase);
        if (link == nullptr) return std::nullopt;
        // The built-in panel has no DDC/CI.
        if (key == "Location") return os::PropertyValue(link->output.builtin ? "Internal" : "External");
        if (key == "DRMConnector" && link->connector)
            return os::PropertyValue(link->connector->card + "-" + link->connector->name);
        if (key == "I2CDevice" && link->connector && link->connector->bus)
            return os::PropertyValue(state_->deviceOf(*link->connector->bus).string());
        // The display's EDID, whether or not a bus reaches the monitor.
        if (key == "EDID" && !State::edidOf(*link).empty()) return os::PropertyValue(State::edidOf(*link));
        return std::nullopt;
    }
    const auto* link = state_->linkOfService(service, kFramebufferBase);
    if (link == nullptr) return std::nullopt;
    const auto& edid = State::edidOf(*link);
    if (key == "DisplayAttributes" && edid.size() >= kEDIDBlock)
        return os::PropertyValue(os::PropertyDictionary{{"ProductAttributes", productAttributes(edid)}});
    if (key == "EDID" && !edid.empty()) return os::PropertyValue(edid);
    return std::nullopt;
}

io_service_t LinuxIO::entryFromPath(std::string_view) { return 0; }
// Service handles name outputs; there is nothing to count.
void LinuxIO::retain(io_service_t) {}
void LinuxIO::release(io_service_t) {}

void LinuxIO::releaseAVService(IOAVServiceRef service) {
    std::lock_guard lock(state_->mutex);
    state_->open.erase(service);
}

os::AVLinkTurn LinuxIO::holdAVLink(IOAVServiceRef service, std::chrono::milliseconds patience) {
    int bus = -1;
    std::string device;
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->open.find(service);
        if (it == state_->open.end() || it->second->bus < 0) return {};
        bus = it->second->bus;
        device = it->second->device;
    }
    auto folder = busLockFolder();
    if (folder.empty()) return {};
    auto path = folder / ("i2c-" + std::to_string(bus) + ".lock");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Without a lock file the bus is used as before: alone in this process.
    if (fd < 0) return {};
    auto deadline = state_->clock.uptime() + patience;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {std::make_unique<BusHold>(fd), std::nullopt};
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            ::close(fd);
            return {};
        }
        if (state_->clock.uptime() >= deadline) break;
        state_->clock.sleep(std::chrono::milliseconds(5));
    }
    ::close(fd);
    auto seconds = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(patience).count());
    return {nullptr, os::localized("DDC/CI 总线 " + device + " 被另一个进程占用超过 " + seconds + " 秒（锁文件 " +
                                       path.string() + "），这次没有和显示器通信",
                                   "the DDC/CI bus " + device + " was held by another process for more than " + seconds +
                                       " s (lock " + path.string() + "); nothing was sent to the monitor")};
}

IOAVServiceRef LinuxIO::createAVService(io_service_t service) {
    std::lock_guard lock(state_->mutex);
    const auto* link = state_->linkOfService(service, kAVProxyBase);
    if (link == nullptr || link->output.builtin) return nullptr;
    if (!link->connector || !link->connector->bus) {
        // Without i2c-dev no bus can be probed either.
        if (state_->anyConnector && !i2cDevLoaded(state_->root)) state_->reportModuleMissing();
        return nullptr;
    }
    auto device = state_->deviceOf(*link->connector->bus);
    auto i2c = std::make_unique<I2CLink>();
    i2c->device = device.string();
    i2c->bus = *link->connector->bus;
    i2c->fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (i2c->fd < 0) {
        state_->reportOpenFailure(*link, device, errno);
        return nullptr;
    }
    auto handle = reinterpret_cast<IOAVServiceRef>(i2c.get());
    state_->open.emplace(handle, std::move(i2c));
    return handle;
}

kern_return_t LinuxIO::writeI2C(IOAVServiceRef service, std::uint32_t chip, std::uint32_t dataAddress,
                                const void* bytes, std::uint32_t length) {
    std::lock_guard lock(state_->mutex);
    auto it = state_->open.find(service);
    if (it == state_->open.end() || (bytes == nullptr && length > 0)) return kIOReturnError;
    auto& link = *it->second;
    if (!selectSlave(link, chip)) return kIOReturnNotResponding;
    // The data address goes on the wire ahead of the bytes.
    std::vector<std::uint8_t> message;
    message.reserve(length + 1u);
    message.push_back(static_cast<std::uint8_t>(dataAddress));
    auto data = static_cast<const std::uint8_t*>(bytes);
    message.insert(message.end(), data, data + length);
    return writeAll(link.fd, message.data(), message.size()) ? kSuccess : kIOReturnNotResponding;
}

kern_return_t LinuxIO::readI2C(IOAVServiceRef service, std::uint32_t chip, std::uint32_t offset, void* bytes,
                               std::uint32_t length) {
    std::lock_guard lock(state_->mutex);
    auto it = state_->open.find(service);
    if (it == state_->open.end() || (bytes == nullptr && length > 0)) return kIOReturnError;
    auto& link = *it->second;
    if (!selectSlave(link, chip)) return kIOReturnNotResponding;
    // A DDC/CI reply is read straight away (its "offset" is the host's address,
    // which a read does not send); a memory such as the EDID EEPROM is given
    // the offset first.
    if (chip != kDDCChip) {
        auto at = static_cast<std::uint8_t>(offset);
        if (!writeAll(link.fd, &at, 1)) return kIOReturnNotResponding;
    }
    return readAll(link.fd, static_cast<std::uint8_t*>(bytes), length) ? kSuccess : kIOReturnNotResponding;
}

CGError LinuxIO::serviceForDisplay(CGDirectDisplayID display, io_service_t* service) {
    std::lock_guard lock(state_->mutex);
    auto index = state_->indexOfDisplay(display);
    if (!index || service == nullptr) return kCGErrorFailure;
    *service = kFramebufferBase + static_cast<io_service_t>(*index);
    return 0;
}

io_service_t LinuxIO::displayIOServicePort(CGDirectDisplayID display) {
    std::lock_guard lock(state_->mutex);
    auto index = state_->indexOfDisplay(display);
    return index ? kFramebufferBase + static_cast<io_service_t>(*index) : 0;
}

// Rotation is the X server's business (RandR); no framebuffer takes a probe.
kern_return_t LinuxIO::requestProbe(io_service_t, std::uint32_t) { return kIOReturnUnsupported; }

bool LinuxIO::canChangeBrightness(CGDirectDisplayID display) {
    std::lock_guard lock(state_->mutex);
    auto device = state_->backlightOf(display);
    if (!device) return false;
    auto maximum = readAttribute(*device / "max_brightness");
    return maximum && std::atol(maximum->c_str()) > 0;
}

CGError LinuxIO::getBrightness(CGDirectDisplayID display, float* brightness) {
    std::lock_guard lock(state_->mutex);
    auto device = state_->backlightOf(display);
    if (!device || brightness == nullptr) return kCGErrorFailure;
    auto current = readAttribute(*device / "brightness");
    auto maximum = readAttribute(*device / "max_brightness");
    if (!current || !maximum) return kCGErrorFailure;
    auto top = std::atol(maximum->c_str());
    if (top <= 0) return kCGErrorFailure;
    *brightness = std::clamp(static_cast<float>(std::atol(current->c_str())) / static_cast<float>(top), 0.0f, 1.0f);
    return 0;
}

CGError LinuxIO::setBrightness(CGDirectDisplayID display, float brightness) {
    std::lock_guard lock(state_->mutex);
    auto device = state_->backlightOf(display);
    if (!device || !std::isfinite(brightness)) return kCGErrorFailure;
    auto maximum = readAttribute(*device / "max_brightness");
    auto top = maximum ? std::atol(maximum->c_str()) : 0;
    if (top <= 0) return kCGErrorFailure;
    auto level = std::lround(std::clamp(brightness, 0.0f, 1.0f) * static_cast<float>(top));
    auto file = *device / "brightness";
    int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    bool written = false;
    int error = 0;
    if (fd >= 0) {
        auto text = std::to_string(level);
        written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        error = errno;
        ::close(fd);
    } else {
        error = errno;
    }
    if (written) return 0;
    if (error == EACCES || error == EPERM || error == EROFS) {
        // The session's own way in, without root.
        auto refused = logindSetBrightness(device->filename().string(), level);
        if (refused.empty()) return 0;
        tellOnce(file.string(),
                 os::localized("无法设置内建屏的亮度：没有写 " + file.string() + " 的权限，logind 的 SetBrightness 也失败了（" +
                                   refused + "）；用 udev 规则给 \"video\" 组写权限，或以 root 运行",
                               "cannot set the built-in panel's brightness: no permission to write " + file.string() +
                                   " and logind's SetBrightness failed (" + refused +
                                   "); give group \"video\" write access with a udev rule, or run as root"));
    } else {
        tellOnce(file.string(), os::localized("无法通过 " + file.string() + " 设置内建屏的亮度：",
                                              "cannot set the built-in panel's brightness through " + file.string() + ": ") +
                                    std::strerror(error));
    }
    return kCGErrorFailure;
}

std::vector<os::ReadinessCheck> LinuxIO::readiness(bool outputsReachable) {
    std::lock_guard lock(state_->mutex);
    std::vector<os::ReadinessCheck> checks;
    const auto& root = state_->root;
    bool loaded = i2cDevLoaded(root);
    checks.push_back({"i2c-dev module", loaded,
                      loaded ? "loaded"
                             : "not loaded: load it with \"modprobe i2c-dev\" (the package lists it in "
                               "/etc/modules-load.d)"});

    std::vector<std::string> buses, refused;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root / "dev", ec))
        if (entry.path().filename().string().starts_with("i2c-")) buses.push_back(entry.path().string());
    std::sort(buses.begin(), buses.end());
    for (const auto& bus : buses)
        if (::access(bus.c_str(), R_OK | W_OK) != 0) refused.push_back(bus);
    std::string refusedList;
    for (const auto& bus : refused) refusedList += (refusedList.empty() ? "" : ", ") + bus;
    if (buses.empty())
        checks.push_back({"I2C buses", false, "no /dev/i2c-* devices: no monitor can be reached over DDC/CI"});
    else if (refused.empty())
        checks.push_back({"I2C buses", true, std::to_string(buses.size()) + " readable and writable by you"});
    else
        checks.push_back({"I2C buses", false,
                          "no access to " + refusedList +
                              ": log in again after installing the package (its udev rule gives the seat's user "
                              "access), or join the group that owns them"});
    if (!outputsReachable) return checks;

    state_->discover();
    std::optional<fs::path> backlight;
    bool panel = false;
    for (const auto& link : state_->links)
        if (link.output.builtin) {
            panel = true;
            backlight = state_->backlightOf(link.output.display);
            break;
        }
    if (!panel) {
        checks.push_back({"Backlight", true, "no built-in panel"});
    } else if (!backlight) {
        checks.push_back({"Backlight", false, "the built-in panel has no backlight device in /sys/class/backlight"});
    } else if (::access((*backlight / "brightness").c_str(), W_OK) == 0) {
        checks.push_back({"Backlight", true, backlight->filename().string() + ", writable"});
    } else {
        bool logind = systemBusAnswers();
        checks.push_back({"Backlight", logind,
                          backlight->filename().string() +
                              (logind ? ", through logind's SetBrightness" : ": not writable, and no system bus for logind")});
    }
    return checks;
}

std::optional<os::Bytes> LinuxIO::connectorEDID(const Output& output) {
    // No lock: the window server asks while it lists its outputs, which this
    // class may be doing under its lock.
    for (const auto& connector : drmConnectors(state_->root))
        if (!connector.edid.empty() && outputNameMatches(output.name, connector.name)) return connector.edid;
    return std::nullopt;
}

}  // namespace halvane::host
