// DDC/CI transactions against a simulated monitor in real time. The protocol's
// own waits are the floor; each benchmark reports its time as a ratio to the
// sum of the waits the protocol mandates for it ("vs_floor"; 1.00 is perfect).
//
// With --i2c-dev the same transactions go over the Linux machine's i2c-dev
// path (LinuxIO: open, ioctl, write, read on /dev/i2c-5), inside the i2c-dev
// test harness whose strict-timing monitor answers there; the benchmark runs
// itself under the harness.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/ddc/DDC.h"
#include "core/ddc/DDCRegistry.h"
#include "core/displays/DisplayRegistry.h"
#include "core/displays/IOKitBridge.h"
#include "core/picture/BrightnessEngine.h"
#include "os/Machine.h"
#include "sim/RigMachine.h"
#ifdef HALVANE_I2C_HARNESS
#include "support/RigWithLinuxIO.h"
#endif

namespace {

using namespace halvane;
using namespace std::chrono_literals;

const std::string kCaps =
    "(prot(monitor)type(LCD)model(Studio27-4K)cmds(01 02 03 07 0C E3 F3)vcp(02 04 05 08 10 12 14(05 06 08 0B) 16 "
    "18 1A 52 60(0F 10 11 12 1B) 62 8D(01 02) AC AE B2 B6 C6 C8 CA(01 02) D6(01 04 05) DF)mccs_ver(2.1))";

// The monitor: strict timing, brightness and inputs, the capabilities above.
sim::Json studioMonitor() {
    return {{"strictTiming", true}, {"vcp", {{"10", {50, 100}}, {"60", {15, 0}}}}, {"capabilities", kCaps}};
}

constexpr const char* kInsideHarness = "HALVANE_I2C_BENCH_INSIDE";

#ifdef HALVANE_I2C_HARNESS
// The Linux machine's view: one output, the rig's display 2, on DP-1.
class OneOutput final : public host::OutputList {
public:
    std::vector<host::Output> outputs() override { return {host::Output{2, "DP-1", false, {}}}; }
};
#endif

struct Bench {
    Bench() {
        char folder[] = "/tmp/halvane-bench-XXXXXX";
        std::filesystem::path dir = ::mkdtemp(folder);
        // The log and the defaults suite go to the scratch folder, not the user's home.
        ::setenv("HOME", dir.c_str(), 1);
        // A panel on the system path and one monitor behind the first external link.
        sim::Json rig = {{"displays",
                          {{{"id", 1}, {"builtin", true}, {"systemBrightness", 0.5}},
                           {{"id", 2}, {"vendor", 10}, {"model", 20}, {"serial", 1}}}},
                         {"monitors", {studioMonitor()}}};
        std::ofstream(dir / "rig.json") << rig.dump();
        machine = std::make_unique<sim::RigMachine>(sim::RigFile::open(dir / "rig.json"), HALVANE_SIM_LIBDIR);
        os::install(machine.get());
#ifdef HALVANE_I2C_HARNESS
        if (std::getenv(kInsideHarness) != nullptr) {
            io = std::make_unique<host::LinuxIO>(outputs, machine->clock());
            overIO = std::make_unique<test::RigWithLinuxIO>(*machine, *io);
        }
#endif
        auto links = IOKitBridge::externalAVServices();
        service = DDCService::create(links.at(0));
        os::machine().ioRegistry().release(links.at(0));
    }
    std::unique_ptr<sim::RigMachine> machine;
#ifdef HALVANE_I2C_HARNESS
    OneOutput outputs;
    std::unique_ptr<host::LinuxIO> io;
    std::unique_ptr<test::RigWithLinuxIO> overIO;
#endif
    std::shared_ptr<DDCService> service;
};

Bench& bench() {
    static Bench b;
    return b;
}

// Runs the transaction for every iteration and reports the mean time per
// transaction against the protocol's floor.
template <class Transaction>
void measure(benchmark::State& state, std::chrono::nanoseconds floorPerIteration, Transaction transaction) {
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) transaction();
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    auto floor = std::chrono::duration<double>(floorPerIteration).count();
    state.counters["floor_ms"] = floor * 1000;
    state.counters["vs_floor"] = elapsed.count() / static_cast<double>(state.iterations()) / floor;
}

// A read waits 40 ms for the reply; back to back, settling adds nothing.
void BM_VCPRead(benchmark::State& state) {
    auto& b = bench();
    measure(state, 40ms, [&] { benchmark::DoNotOptimize(b.service->read(VCP::brightness)); });
}

// A write has no wait of its own; back to back, each starts 30 ms after the last.
void BM_VCPWrite(benchmark::State& state) {
    auto& b = bench();
    std::uint16_t value = 0;
    measure(state, 30ms, [&] { benchmark::DoNotOptimize(b.service->write(VCP::brightness, ++value % 100)); });
}

// Each chunk waits 60 ms for its reply and 20 ms after it; the closing empty
// chunk waits 60 ms.
void BM_Capabilities(benchmark::State& state) {
    auto& b = bench();
    auto chunks = static_cast<int>((kCaps.size() + 31) / 32);
    measure(state, chunks * 80ms + 60ms, [&] { benchmark::DoNotOptimize(b.service->capabilities()); });
}

// `brightness <ddc display> 40` as the command runs it in a new process: the
// channel decision (the system path refuses, the capabilities string lists
// brightness), a read for the monitor's maximum, and the write. The floor is
// the capabilities transaction, the read's 40 ms, and the 30 ms the write
// holds off the next transaction.
void BM_BrightnessCommandPath(benchmark::State& state) {
    bench();
    auto chunks = static_cast<int>((kCaps.size() + 31) / 32);
    auto display = DisplayRegistry::shared().onlineDisplays().at(1);
    bool ok = true;
    measure(state, chunks * 80ms + 60ms + 40ms + 30ms, [&] {
        DDCRegistry::shared().invalidate();
        BrightnessEngine engine;
        ok = ok && engine.channel(display) == BrightnessChannel::ddc && engine.setBrightness(0.4, display);
    });
    if (!ok) state.SkipWithError("the brightness path did not go over DDC");
}

BENCHMARK(BM_VCPRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_VCPWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Capabilities)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_BrightnessCommandPath)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    auto i2cDev = std::find_if(args.begin(), args.end(), [](const char* a) { return std::string(a) == "--i2c-dev"; });
    if (i2cDev != args.end()) {
        args.erase(i2cDev);
#ifdef HALVANE_I2C_HARNESS
        if (std::getenv(kInsideHarness) == nullptr) {
            // Run again inside the harness, with the monitor on DP-1's /dev/i2c-5.
            char folder[] = "/tmp/halvane-i2c-bench-XXXXXX";
            std::filesystem::path dir = ::mkdtemp(folder);
            sim::Json scenario = {{"connectors", {{{"name", "card0-DP-1"}, {"bus", 5}, {"monitor", studioMonitor()}}}}};
            std::ofstream(dir / "scenario.json") << scenario.dump();
            ::setenv(kInsideHarness, "1", 1);
            std::vector<std::string> words = {HALVANE_I2C_HARNESS, (dir / "scenario.json").string(),
                                              (dir / "trace.txt").string(), "--",
                                              std::filesystem::read_symlink("/proc/self/exe").string()};
            for (std::size_t i = 1; i < args.size(); ++i) words.emplace_back(args[i]);
            std::vector<char*> command;
            for (auto& word : words) command.push_back(word.data());
            command.push_back(nullptr);
            ::execv(command[0], command.data());
            std::perror("halvane_bench: cannot run the i2c-dev harness");
            return 1;
        }
#else
        std::fprintf(stderr, "halvane_bench: built without the i2c-dev harness (tests are off)\n");
        return 1;
#endif
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
