// The rig loader, and the simulator's services over every rig it accepts:
// a rig is outside input too, and each number in it reaches a conversion.
#include <fstream>
#include <span>
#include <string_view>

#include "FuzzMachine.h"
#include "os/PropertyValue.h"
#include "sim/RigFile.h"
#include "sim/RigServices.h"

using namespace halvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // Rigs the parser rejects end the run here; only accepted rigs go on to the simulator
    // services.
    try {
        (void)sim::RigFile::parse(text, "fuzz");
    } catch (const sim::RigError&) {
        return 0;
    }
    // The accepted text goes through a file so RigFile::open is exercised too; the path is built
    // once, and trunc drops any longer rig left by the previous run.
    static const auto path = fuzz::scratchHome() / "fuzzed-rig.json";
    std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
    auto rig = sim::RigFile::open(path);
    sim::RigDisplays displays(rig, fuzz::clock());
    sim::RigIO io(rig, fuzz::clock());
    // 32 bounds the list asked for; an empty optional makes the loop below run zero times.
    auto ids = displays.onlineDisplayList(32);
    (void)displays.activeDisplayList(32);
    (void)displays.screens();
    for (auto id : ids.value_or(std::vector<os::DisplayID>{})) {
        (void)displays.vendorNumber(id);
        (void)displays.serialNumber(id);
        (void)displays.bounds(id);
        (void)displays.rotation(id);
        (void)displays.mirrorsDisplay(id);
        (void)displays.allModes(id);
        (void)displays.currentMode(id);
        (void)displays.displayUUID(id);
        (void)displays.colorSpaceName(id);
        (void)displays.transferFormula(id);
        float brightness = 0;
        (void)displays.getBrightness(id, &brightness);
        std::int32_t count = 0, current = 0;
        (void)displays.currentModeNumber(id, &current);
        // Mode records are read only when the count query succeeds, and at most 64 of them, so a
        // huge count in the rig cannot stretch a single run.
        if (displays.modeCount(id, &count) == 0)
            for (std::int32_t i = 0; i < count && i < 64; ++i) {
                // 212 bytes is the mode record size; modeDescription is told it through sizeof.
                std::uint8_t record[212];
                (void)displays.modeDescription(id, i, record, sizeof record);
            }
        delete displays.createInfoDictionary(id);
        io_service_t service = 0;
        (void)io.serviceForDisplay(id, &service);
        (void)io.requestProbe(service, 0);
        (void)io.property(service, "DisplayAttributes");
    }
    // Each monitor answers a Get VCP Feature request and a Capabilities Request.
    if (auto services = io.matchingServices("DCPAVServiceProxy"))
        for (auto service : *services) {
            (void)io.property(service, "Location");
            auto link = io.createAVService(service);
            // Each request ends in its checksum, the XOR of 0x6E, 0x51 and every request byte
            // before it, so both packets are well-formed DDC/CI requests; the first asks for code
            // 0x10.
            const std::uint8_t getVCP[] = {0x82, 0x01, 0x10, 0x6E ^ 0x51 ^ 0x82 ^ 0x01 ^ 0x10};
            const std::uint8_t caps[] = {0x83, 0xF3, 0x00, 0x00, 0x6E ^ 0x51 ^ 0x83 ^ 0xF3};
            std::uint8_t reply[64];
            for (const auto& request : {std::span<const std::uint8_t>(getVCP), std::span<const std::uint8_t>(caps)}) {
                // The clock moves only when slept on, so these sleeps are what put 100 ms of
                // simulated time between each write and the read after it.
                fuzz::clock().sleep(std::chrono::milliseconds(100));
                (void)io.writeI2C(link, 0x37, 0x51, request.data(), static_cast<std::uint32_t>(request.size()));
                fuzz::clock().sleep(std::chrono::milliseconds(100));
                (void)io.readI2C(link, 0x37, 0x51, reply, sizeof reply);
            }
            (void)io.readI2C(link, 0x50, 0, reply, sizeof reply);
            io.releaseAVService(link);
            io.release(service);
        }
    return 0;
}
