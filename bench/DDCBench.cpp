// DDC/CI transactions against simulated monitors in real time. The protocol's
// own waits are the floor; each benchmark reports its time as a ratio to the
// sum of the waits the protocol mandates for it ("vs_floor"; 1.00 is perfect).
//
// Two monitors answer: an exact one, and a jittery one whose own timing varies
// by ±2 ms per request. The command paths (`brightness <id> 40`, `input <id>
// hdmi1`, `volume <id> 30` as a new process runs them, on a monitor whose
// capabilities and timing are already kept) report the median of their runs
// against the floor and beside its goal, "ok" or "MISSED", and fail when a run
// failed or a write was dropped by the monitor.
//
// The same command paths run cold too: on a monitor with no kept
// capabilities string (its learnt timing kept), as the first run of each
// command on a monitor met for the first time.
//
// With --i2c-dev the same transactions go over the Linux machine's i2c-dev
// path (LinuxIO: open, ioctl, write, read on /dev/i2c-5 and /dev/i2c-6),
// inside the i2c-dev test harness whose monitors answer there; the benchmark
// runs itself under the harness. There it also runs the two-process case: a
// `brightness` and an `input` process started together on one monitor, over
// and over, sharing the bus through its lock file; their runs against the sum
// of their floors (one bus carries both).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/ddc/DDC.h"
#include "core/ddc/DDCMonitorCache.h"
#include "core/ddc/DDCRegistry.h"
#include "core/ddc/InputEngine.h"
#include "core/displays/DisplayRegistry.h"
#include "core/displays/IOKitBridge.h"
#include "core/picture/AudioEngine.h"
#include "core/picture/BrightnessEngine.h"
#include "os/Machine.h"
#include "sim/RigMachine.h"
#ifdef HALVANE_I2C_HARNESS
#include "support/RigWithLinuxIO.h"
#endif

extern char** environ;

namespace {

using namespace halvane;
using namespace std::chrono_literals;

const std::string kCaps =
    "(prot(monitor)type(LCD)model(Studio27-4K)cmds(01 02 03 07 0C E3 F3)vcp(02 04 05 08 10 12 14(05 06 08 0B) 16 "
    "18 1A 52 60(0F 10 11 12 1B) 62 8D(01 02) AC AE B2 B6 C6 C8 CA(01 02) D6(01 04 05) DF)mccs_ver(2.1))";

// A base EDID block: the header, a manufacturer and product, and a serial
// number that tells the two monitors apart.
std::string edidHex(int serial) {
    std::string hex = "00ffffffffffff00" "4c2d" "f00f";
    hex += fmt::format("{:02x}000000", serial);
    while (hex.size() < 256) hex += "00";
    return hex;
}

// The monitors: strict timing, brightness, inputs and volume, the
// capabilities above; the second one's timing varies by ±2 ms.
sim::Json monitor(int serial, unsigned jitterMicroseconds) {
    sim::Json m = {{"strictTiming", true},
                   {"vcp", {{"10", {50, 100}}, {"60", {15, 0}}, {"62", {20, 100}}}},
                   {"capabilities", kCaps},
                   {"edid", edidHex(serial)}};
    if (jitterMicroseconds > 0) m["jitterMicroseconds"] = jitterMicroseconds;
    return m;
}
const sim::Json kExact = monitor(1, 0);
const sim::Json kJittery = monitor(2, 2000);

constexpr const char* kInsideHarness = "HALVANE_I2C_BENCH_INSIDE";
constexpr const char* kHarnessTrace = "HALVANE_I2C_BENCH_TRACE";
// In a process of the two-process case: its command, display and pipes.
constexpr const char* kTwoProcessCommand = "HALVANE_I2C_BENCH_COMMAND";

#ifdef HALVANE_I2C_HARNESS
// The Linux machine's view: the rig's displays 2 and 3 on DP-1 and DP-2.
class TwoOutputs final : public host::OutputList {
public:
    std::vector<host::Output> outputs() override {
        return {host::Output{2, "DP-1", false, {}}, host::Output{3, "DP-2", false, {}}};
    }
};
#endif

struct Bench {
    Bench() {
        char folder[] = "/tmp/halvane-bench-XXXXXX";
        dir = ::mkdtemp(folder);
        // The log, the defaults suite and the caches go to the scratch folder, not the user's home.
        ::setenv("HOME", dir.c_str(), 1);
        // A panel on the system path and one monitor behind each external link.
        // DDC/CI as on the Linux machines: kept capabilities, learnt timing.
        sim::Json rig = {{"system", {{"linuxDDC", true}}},
                         {"displays",
                          {{{"id", 1}, {"builtin", true}, {"systemBrightness", 0.5}},
                           {{"id", 2}, {"vendor", 10}, {"model", 20}, {"serial", 1}},
                           {{"id", 3}, {"vendor", 10}, {"model", 20}, {"serial", 2}}}},
                         {"monitors", {kExact, kJittery}},
                         {"trace", "trace.txt"}};
        std::ofstream(dir / "rig.json") << rig.dump();
        trace = dir / "trace.txt";
        machine = std::make_unique<sim::RigMachine>(sim::RigFile::open(dir / "rig.json"), HALVANE_SIM_LIBDIR);
        os::install(machine.get());
#ifdef HALVANE_I2C_HARNESS
        if (std::getenv(kInsideHarness) != nullptr) {
            io = std::make_unique<host::LinuxIO>(outputs, machine->clock());
            overIO = std::make_unique<test::RigWithLinuxIO>(*machine, *io);
            // The monitors answer in the harness, which traces them.
            if (const char* harnessTrace = std::getenv(kHarnessTrace)) trace = harnessTrace;
        }
#endif
        auto links = IOKitBridge::externalAVServices();
        service = DDCService::create(links.at(0));
        for (auto link : links) os::machine().ioRegistry().release(link);
    }
    std::filesystem::path dir;
    std::filesystem::path trace;
    std::unique_ptr<sim::RigMachine> machine;
#ifdef HALVANE_I2C_HARNESS
    TwoOutputs outputs;
    std::unique_ptr<host::LinuxIO> io;
    std::unique_ptr<test::RigWithLinuxIO> overIO;
#endif
    std::shared_ptr<DDCService> service;
};

Bench& bench() {
    static Bench b;
    return b;
}

// Set requests that a monitor dropped because they came too soon: a drop
// right after a Set VCP Feature request on the wire.
std::size_t lostWrites(const std::filesystem::path& trace) {
    std::ifstream in(trace);
    std::size_t lost = 0;
    std::string line, previous;
    while (std::getline(in, line)) {
        if (line.find("dropped a request sent too soon") != std::string::npos &&
            previous.find("data=0x51 [84 03") != std::string::npos)
            ++lost;
        previous = line;
    }
    return lost;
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

enum class Command { brightness, input, volume };

DisplayInfo displayNumber(DisplayID id) {
    for (auto& d : DisplayRegistry::shared().onlineDisplays())
        if (d.id == id) return d;
    return {};
}

// One command as a new process runs it: nothing known but what is kept
// between runs. False when it failed.
bool runCommand(Command command, const DisplayInfo& display, int run) {
    DDCRegistry::shared().invalidate();
    switch (command) {
        case Command::brightness: {
            BrightnessEngine engine;
            return engine.channel(display) == BrightnessChannel::ddc && engine.setBrightness(run % 2 ? 0.4 : 0.6, display);
        }
        // Selecting an input needs no capabilities.
        case Command::input: return InputEngine::select(run % 2 ? InputSource::hdmi1 : InputSource::displayPort1, display);
        case Command::volume: return AudioEngine::shared().setVolume(run % 2 ? 0.3 : 0.5, display);
    }
    return false;
}

// A brightness or volume command reads the monitor's maximum (40 ms) and
// writes, which holds off the next transaction for 30 ms; an input command
// only writes.
std::chrono::nanoseconds floorOf(Command command) { return command == Command::input ? 30ms : 70ms; }

// A ratio against the floor beside its goal, "ok" or "MISSED"; a run that
// failed or a write the monitor dropped is a miss whatever the time.
void report(benchmark::State& state, const char* name, double ratio, double floorSeconds, double goal, int failed,
            std::size_t lost) {
    state.counters["floor_ms"] = floorSeconds * 1000;
    state.counters[name] = ratio;
    state.counters["goal"] = goal;
    state.counters["failed"] = failed;
    state.counters["lost_writes"] = static_cast<double>(lost);
    state.SetLabel(ratio <= goal && failed == 0 && lost == 0 ? "ok" : "MISSED");
}

std::vector<std::uint8_t> edidOf(DisplayID id) {
    auto hex = (id == 2 ? kExact : kJittery)["edid"].get<std::string>();
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

enum class Kept { everything, timingOnly };

// Runs the command back to back: the first runs (untimed) make the monitor
// known, then each run's time is taken from its start to the next one's. Run
// cold, each run finds no kept capabilities string (dropping it is not timed).
void commandPath(benchmark::State& state, Command command, DisplayID id, double goal, Kept kept = Kept::everything) {
    auto& b = bench();
    auto display = displayNumber(id);
    auto edid = edidOf(id);
    // Warm: the monitor's whole string is kept, as a `caps` leaves it.
    if (kept == Kept::everything) DDCRegistry::shared().capabilitiesText(display, /*refresh=*/true);
    int failed = 0;
    for (int run = 0; run < 20; ++run) failed += runCommand(command, display, run) ? 0 : 1;
    auto lostBefore = lostWrites(b.trace);
    failed = 0;
    // Dropping the kept string is not timed: it falls within the spacing the
    // run before leaves, which the next run waits out anyway.
    auto cold = [&] {
        if (kept == Kept::timingOnly) DDCMonitorCache::storeCapabilities(edid, std::nullopt);
    };
    std::vector<std::chrono::steady_clock::time_point> starts;
    int run = 0;
    for (auto _ : state) {
        cold();
        starts.push_back(std::chrono::steady_clock::now());
        failed += runCommand(command, display, run++) ? 0 : 1;
    }
    // The last run's time ends when the next transaction may start.
    cold();
    starts.push_back(std::chrono::steady_clock::now());
    failed += runCommand(command, display, run) ? 0 : 1;
    std::vector<double> ratios;
    auto floor = std::chrono::duration<double>(floorOf(command)).count();
    for (std::size_t i = 1; i < starts.size(); ++i)
        ratios.push_back(std::chrono::duration<double>(starts[i] - starts[i - 1]).count() / floor);
    std::sort(ratios.begin(), ratios.end());
    report(state, "median_vs_floor", ratios[ratios.size() / 2], floor, goal, failed, lostWrites(b.trace) - lostBefore);
}

// The goals: within 2 % of the floor on an exact monitor, 10 % on a jittery one.
constexpr double kExactGoal = 1.02;
constexpr double kJitteryGoal = 1.10;

// The two-process case: `brightness` and `input` processes started together
// on one monitor, each running its command kTwoProcessRuns times as new
// processes would. They share one bus, so their floor is the sum of both
// commands' floors; the time runs from the start both wait for until the
// next transaction may start after the last of their runs.
constexpr int kTwoProcessRuns = 20;

// One process of the two-process case: it makes the monitor known (its
// capabilities and timing kept), says it is ready on `ready`, waits until
// `start` is closed, runs its command and ends with the number of runs that
// failed as its status.
int twoProcessChild(const std::string& which, DisplayID id, int ready, int start) {
    auto command = which == "input" ? Command::input : Command::brightness;
    bench();
    auto display = displayNumber(id);
    DDCRegistry::shared().capabilitiesText(display, /*refresh=*/true);
    int failed = 0;
    for (int run = 0; run < 3; ++run) failed += runCommand(command, display, run) ? 0 : 1;
    char byte = 1;
    if (failed > 0 || ::write(ready, &byte, 1) != 1) return 100;
    ::close(ready);
    while (::read(start, &byte, 1) > 0) {
    }
    for (int run = 0; run < kTwoProcessRuns; ++run) failed += runCommand(command, display, run) ? 0 : 1;
    return failed;
}

void twoProcesses(benchmark::State& state, DisplayID id, double goal) {
#ifdef HALVANE_I2C_HARNESS
    if (std::getenv(kInsideHarness) == nullptr) {
        state.SkipWithError("runs with --i2c-dev: processes share a bus through the Linux machine's lock");
        return;
    }
    auto& b = bench();
    auto display = displayNumber(id);
    int failed = 0;
    std::size_t lost = 0;
    std::chrono::duration<double> elapsed{};
    for (auto _ : state) {
        // The children get the pipes' ends they use, and only those.
        int ready[2], start[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(start, O_CLOEXEC) != 0 ||
            ::fcntl(ready[1], F_SETFD, 0) != 0 || ::fcntl(start[0], F_SETFD, 0) != 0) {
            state.SkipWithError("cannot make pipes");
            return;
        }
        auto self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::vector<pid_t> children;
        for (const char* which : {"brightness", "input"}) {
            std::vector<std::string> env;
            for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
            env.push_back(fmt::format("{}={} {} {} {}", kTwoProcessCommand, which, id, ready[1], start[0]));
            std::vector<char*> envp;
            for (auto& entry : env) envp.push_back(entry.data());
            envp.push_back(nullptr);
            std::vector<char*> argv = {self.data(), nullptr};
            pid_t pid = -1;
            if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) == 0) children.push_back(pid);
        }
        ::close(ready[1]);
        ::close(start[0]);
        // Both ready (each reads the monitor's capabilities first), then both started at once.
        char byte = 0;
        int readies = 0;
        while (readies < 2 && ::read(ready[0], &byte, 1) == 1) ++readies;
        ::close(ready[0]);
        auto lostBefore = lostWrites(b.trace);
        auto started = std::chrono::steady_clock::now();
        ::close(start[1]);
        for (auto pid : children) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            failed += WIFEXITED(status) ? WEXITSTATUS(status) : 100;
        }
        failed += static_cast<int>(2 - children.size()) * 100 + (readies < 2 ? 100 : 0);
        // The time ends when the next transaction may start: this process's
        // write waits out the bus's spacing from their last transaction.
        failed += runCommand(Command::input, display, 0) ? 0 : 1;
        elapsed += std::chrono::steady_clock::now() - started;
        lost += lostWrites(b.trace) - lostBefore;
    }
    auto floor = std::chrono::duration<double>(kTwoProcessRuns * (floorOf(Command::brightness) + floorOf(Command::input)));
    report(state, "vs_floor", elapsed.count() / static_cast<double>(state.iterations()) / floor.count(), floor.count(),
           goal, failed, lost);
#else
    (void)id;
    (void)goal;
    state.SkipWithError("built without the i2c-dev harness");
#endif
}

// The command paths, warm and cold, on the exact monitor (display 2) and the
// jittery one (display 3).
void registerCommandPaths() {
    struct Path {
        const char* name;
        Command command;
    } paths[] = {{"Brightness", Command::brightness}, {"Input", Command::input}, {"Volume", Command::volume}};
    for (auto kept : {Kept::everything, Kept::timingOnly})
        for (DisplayID id : {2, 3})
            for (const auto& path : paths) {
                auto name = fmt::format("BM_{}CommandPath{}{}", path.name, kept == Kept::timingOnly ? "Cold" : "",
                                        id == 3 ? "Jittery" : "");
                auto goal = id == 3 ? kJitteryGoal : kExactGoal;
                benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
                    commandPath(state, path.command, id, goal, kept);
                })->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);
            }
}

void BM_TwoProcessesBrightnessAndInput(benchmark::State& state) { twoProcesses(state, 2, kExactGoal); }
void BM_TwoProcessesBrightnessAndInputJittery(benchmark::State& state) { twoProcesses(state, 3, kJitteryGoal); }

BENCHMARK(BM_VCPRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_VCPWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Capabilities)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_TwoProcessesBrightnessAndInput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TwoProcessesBrightnessAndInputJittery)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    // A process of the two-process case: "<command> <display> <ready fd> <start fd>".
    if (const char* child = std::getenv(kTwoProcessCommand)) {
        char which[16] = {};
        int id = 0, ready = -1, start = -1;
        if (std::sscanf(child, "%15s %d %d %d", which, &id, &ready, &start) != 4) return 100;
        return twoProcessChild(which, static_cast<DisplayID>(id), ready, start);
    }
    std::vector<char*> args(argv, argv + argc);
    // --slack-us N: how early (µs) the harness's monitors take a request, for
    // the harness's own delivery of each transfer (default 1000).
    unsigned slack = 1000;
    if (auto option = std::find_if(args.begin(), args.end(), [](const char* a) { return std::string(a) == "--slack-us"; });
        option != args.end() && option + 1 != args.end()) {
        slack = static_cast<unsigned>(std::strtoul(*(option + 1), nullptr, 10));
        args.erase(option, option + 2);
    }
    auto i2cDev = std::find_if(args.begin(), args.end(), [](const char* a) { return std::string(a) == "--i2c-dev"; });
    if (i2cDev != args.end()) {
        args.erase(i2cDev);
#ifdef HALVANE_I2C_HARNESS
        if (std::getenv(kInsideHarness) == nullptr) {
            // Run again inside the harness, with the monitors on DP-1's /dev/i2c-5 and DP-2's /dev/i2c-6.
            char folder[] = "/tmp/halvane-i2c-bench-XXXXXX";
            std::filesystem::path dir = ::mkdtemp(folder);
            // A slack (1 ms unless --slack-us says otherwise) on both monitors
            // for the harness's own delivery of each transfer
            // (docs/rig-format.md), so that its latency is not counted as a
            // request sent too soon.
            auto exact = kExact, jittery = kJittery;
            exact["slackMicroseconds"] = jittery["slackMicroseconds"] = slack;
            sim::Json scenario = {
                {"connectors",
                 {{{"name", "card0-DP-1"}, {"bus", 5}, {"edid", kExact["edid"]}, {"monitor", exact}},
                  {{"name", "card0-DP-2"}, {"bus", 6}, {"edid", kJittery["edid"]}, {"monitor", jittery}}}}};
            std::ofstream(dir / "scenario.json") << scenario.dump();
            // The buses' lock files in a folder of this run's own.
            ::mkdir((dir / "runtime").c_str(), 0700);
            ::setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
            ::setenv(kInsideHarness, "1", 1);
            ::setenv(kHarnessTrace, (dir / "trace.txt").c_str(), 1);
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
    registerCommandPaths();
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
