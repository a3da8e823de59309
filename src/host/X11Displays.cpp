/*
 * Fills the display interface with fixed answers. `connect` returns no instance and sets an error
 * text. Display lists are absent, outputs and screens are empty, identifiers and flags are 0,
 * modes and dictionaries are null, and each configuration, mode, rotation and transfer call fails
 * with one code. Access checks are false, and sharing and capture return the text "unavailable" in
 * place of a result.
 */
#include "host/X11Displays.h"

namespace halvane::host {
namespace {
constexpr CGError kCGErrorFailure = 1000;
}

struct X11Displays::State {};

// Callers must check for null and can show `error`; no display state is opened.
std::unique_ptr<X11Displays> X11Displays::connect(os::Clock&, std::string& error) {
    error = "the X11 machine is not available in this build";
    return nullptr;
}

// Takes ownership of the given State; the object keeps nothing else.
X11Displays::X11Displays(std::unique_ptr<State> state) : state_(std::move(state)) {}
X11Displays::~X11Displays() = default;
// The fallback is discarded and never called.
void X11Displays::setEDIDFallback(std::function<std::optional<os::Bytes>(const Output&)>) {}
std::vector<Output> X11Displays::outputs() { return {}; }
// Absent rather than empty: the list query itself fails, as does `activeDisplayList`.
std::optional<std::vector<os::DisplayID>> X11Displays::onlineDisplayList(std::uint32_t) { return std::nullopt; }
std::optional<std::vector<os::DisplayID>> X11Displays::activeDisplayList(std::uint32_t) { return std::nullopt; }
// 0 is the answer for every display identifier query here, including `mirrorsDisplay`.
os::DisplayID X11Displays::mainDisplayID() { return 0; }
// These integer flags answer 0, i.e. not built in, not main, not asleep.
std::int32_t X11Displays::isBuiltin(os::DisplayID) { return 0; }
std::int32_t X11Displays::isMain(os::DisplayID) { return 0; }
std::int32_t X11Displays::isAsleep(os::DisplayID) { return 0; }
std::uint32_t X11Displays::vendorNumber(os::DisplayID) { return 0; }
std::uint32_t X11Displays::modelNumber(os::DisplayID) { return 0; }
std::uint32_t X11Displays::serialNumber(os::DisplayID) { return 0; }
std::uint32_t X11Displays::unitNumber(os::DisplayID) { return 0; }
os::Rect X11Displays::bounds(os::DisplayID) { return {}; }
double X11Displays::rotation(os::DisplayID) { return 0; }
os::DisplayID X11Displays::mirrorsDisplay(os::DisplayID) { return 0; }
std::vector<os::PublicModeRef> X11Displays::allModes(os::DisplayID) { return {}; }
os::PublicModeRef X11Displays::currentMode(os::DisplayID) { return nullptr; }
// Configuration cannot begin, so the reference stays unset, and the configure, complete and cancel
// calls fail as well.
CGError X11Displays::beginConfiguration(CGDisplayConfigRef*) { return kCGErrorFailure; }
CGError X11Displays::configureMode(CGDisplayConfigRef, os::DisplayID, const os::PublicMode&) { return kCGErrorFailure; }
CGError X11Displays::configureOrigin(CGDisplayConfigRef, os::DisplayID, std::int32_t, std::int32_t) { return kCGErrorFailure; }
CGError X11Displays::configureMirror(CGDisplayConfigRef, os::DisplayID, os::DisplayID) { return kCGErrorFailure; }
CGError X11Displays::completeConfiguration(CGDisplayConfigRef, std::uint32_t) { return kCGErrorFailure; }
CGError X11Displays::cancelConfiguration(CGDisplayConfigRef) { return kCGErrorFailure; }
std::optional<std::string> X11Displays::displayUUID(os::DisplayID) { return std::nullopt; }
std::optional<std::string> X11Displays::colorSpaceName(os::DisplayID) { return std::nullopt; }
std::optional<os::TransferFormula> X11Displays::transferFormula(os::DisplayID) { return std::nullopt; }
CGError X11Displays::setTransferFormula(os::DisplayID, const os::TransferFormula&) { return kCGErrorFailure; }
// Nothing to restore.
void X11Displays::restoreColorSyncSettings() {}
// The callback is dropped, so no reconfiguration is ever reported.
void X11Displays::registerReconfigurationCallback(ReconfigurationCallback) {}
std::vector<os::Screen> X11Displays::screens() { return {}; }
// Both the check and the request deny screen access.
bool X11Displays::preflightAccess() { return false; }
bool X11Displays::requestAccess() { return false; }
// The variant holds the error text instead of the list; `capture` does the same in place of an
// image.
std::variant<std::vector<os::ShareableDisplay>, std::string> X11Displays::shareableDisplays() { return std::string("unavailable"); }
std::variant<os::Image, std::string> X11Displays::capture(const os::CaptureRequest&) { return std::string("unavailable"); }
// The mode count, descriptions and current mode number are never written; each call only returns
// the failure.
CGError X11Displays::modeCount(CGDirectDisplayID, std::int32_t*) { return kCGErrorFailure; }
CGError X11Displays::modeDescription(CGDirectDisplayID, std::int32_t, void*, std::int32_t) { return kCGErrorFailure; }
CGError X11Displays::currentModeNumber(CGDirectDisplayID, std::int32_t*) { return kCGErrorFailure; }
CGError X11Displays::configurePrivateMode(CGDisplayConfigRef, CGDirectDisplayID, std::int32_t) { return kCGErrorFailure; }
CGError X11Displays::configureEnabled(CGDisplayConfigRef, CGDirectDisplayID, bool) { return kCGErrorFailure; }
CGError X11Displays::setRotation(CGDirectDisplayID, std::int32_t) { return kCGErrorFailure; }
// A null dictionary; callers must test for it.
HVDictionaryRef X11Displays::createInfoDictionary(CGDirectDisplayID) { return nullptr; }

}  // namespace halvane::host
