// How `list` scales with the size of the machine, and what the tool costs to
// start. Runs the real binary against generated rigs of D displays × M modes,
// each in a scratch home folder, and reports:
//   - `list`'s median wall time and its cost per mode, for each rig;
//   - the median time of a process that only loads (reads, parses and checks)
//     the same rig file once, so the tool's own work shows beside the
//     simulator's;
//   - `help` and `list` on the default rig beside an empty C++ program (the
//     C++ standard library and nothing else): what the tool costs to start
//     against what any C++ program costs.
//
//   halvane_scale_bench [--quick] [--runs N] [--keep]
//   halvane_scale_bench --load RIG    (what the benchmark runs to load a rig)
//
// --quick measures the small rigs only; --runs sets the minimum number of runs
// per measurement (more are taken while the total stays under half a second);
// --keep leaves the scratch folder (rigs included) in place.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sim/RigFile.h"

extern char** environ;

namespace {

using namespace halvane;
using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;

// One run: wall time, and the processor time (user + system) it used.
struct Sample {
    double wall = 0, cpu = 0;
};

struct Options {
    int runs = 7;
    bool quick = false;
    bool keep = false;
};

// A desk of `displays` external monitors, each with `modes` private modes:
// sizes from 640 wide upward, several refresh rates, every other size also in
// HiDPI, so the mode engine has real sorting and curating to do.
sim::Json generatedRig(int displays, int modes) {
    sim::Json list = sim::Json::array();
    for (int d = 0; d < displays; ++d) {
        sim::Json table = sim::Json::array();
        for (int n = 0; n < modes; ++n) {
            int size = n / 6, variant = n % 6;
            int w = 640 + 32 * size, h = w * 9 / 16;
            bool hiDPI = variant >= 3;
            static constexpr int kRates[] = {60, 50, 30};
            table.push_back({{"n", n}, {"w", w}, {"h", h}, {"pw", hiDPI ? 2 * w : w}, {"ph", hiDPI ? 2 * h : h},
                             {"hz", kRates[variant % 3]}, {"flags", n == 0 ? "0x7" : "0x3"},
                             {"dpi", hiDPI ? 218 : 109}});
        }
        auto id = static_cast<unsigned>(d + 1);
        auto name = fmt::format("Bench Monitor {}", id);
        list.push_back({{"id", id},
                        {"main", d == 0},
                        {"vendor", 7000 + d},
                        {"model", 100 + d},
                        {"serial", 50000 + d},
                        {"unit", d},
                        {"bounds", {{"x", 1920 * d}, {"y", 0}, {"width", 1920}, {"height", 1080}}},
                        {"rotation", 0},
                        {"screen", {{"name", name}, {"backingScale", 2.0}}},
                        {"coreDisplay", {{"DisplayProductName", {{"en_US", name}}}, {"kDisplayTransportType", 3}}},
                        {"modes", std::move(table)},
                        {"currentMode", modes / 2}});
    }
    return {{"format", 1}, {"system", {{"osVersion", "15.3.1"}}}, {"displays", std::move(list)}};
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    auto n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Medians of several measurements taken in turn (A B C A B C ...), so that a
// slow spell of a shared machine weighs on all of them alike.
std::vector<Sample> medians(const std::vector<std::function<Sample()>>& measurements, int minimumRuns) {
    std::vector<std::vector<double>> walls(measurements.size()), cpus(measurements.size());
    for (auto& m : measurements) m();  // warm the page cache and the loader
    double total = 0;
    for (int run = 0; run < minimumRuns || (total < 500 && run < 40); ++run)
        for (std::size_t i = 0; i < measurements.size(); ++i) {
            auto sample = measurements[i]();
            walls[i].push_back(sample.wall);
            if (sample.cpu > 0) cpus[i].push_back(sample.cpu);
            total += sample.wall;
        }
    std::vector<Sample> result;
    for (std::size_t i = 0; i < measurements.size(); ++i)
        result.push_back({median(std::move(walls[i])), median(std::move(cpus[i]))});
    return result;
}

class Runner {
public:
    Runner(std::filesystem::path home) : home_(std::move(home)) {}

    // Runs the program to the end with standard output to `output` (or
    // nowhere); returns the wall and processor time in milliseconds. Exits
    // when it fails.
    Sample run(const std::string& program, const std::vector<std::string>& arguments,
               const std::filesystem::path& rig, const std::filesystem::path& output = "/dev/null",
               std::vector<std::string> environment = {}) const {
        environment.push_back("HOME=" + home_.string());
        environment.push_back("HALVANE_RIG=" + rig.string());
        environment.push_back("HALVANE_MACHINE=rig");
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "HOME=", 5) != 0 && std::strncmp(*e, "HALVANE_RIG=", 12) != 0 &&
                std::strncmp(*e, "HALVANE_MACHINE=", 16) != 0)
                environment.emplace_back(*e);
        std::vector<char*> envp, argv = {const_cast<char*>(program.c_str())};
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        for (auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        auto start = Clock::now();
        pid_t pid = 0;
        int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        rusage usage{};
        if (error == 0) ::wait4(pid, &status, 0, &usage);
        double elapsed = Milliseconds(Clock::now() - start).count();
        auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
        if (error != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "%s %s failed (%s)\n", program.c_str(), arguments.empty() ? "" : arguments[0].c_str(),
                         error != 0 ? std::strerror(error) : "exit status");
            std::exit(2);
        }
        return {elapsed, ms(usage.ru_utime) + ms(usage.ru_stime)};
    }

private:
    std::filesystem::path home_;
};

// The shared libraries a program loads at start, by name, as the dynamic
// loader lists them when asked to trace instead of run.
std::set<std::string> librariesOf(const Runner& runner, const std::string& program, const std::filesystem::path& rig,
                                  const std::filesystem::path& scratch) {
    auto listing = scratch / "libraries.txt";
    runner.run(program, {"list"}, rig, listing, {"LD_TRACE_LOADED_OBJECTS=1"});
    std::set<std::string> names;
    std::ifstream in(listing);
    for (std::string line; std::getline(in, line);) {
        auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        names.insert(line.substr(start, line.find(' ', start) - start));
    }
    return names;
}

std::size_t lineCount(const std::filesystem::path& file) {
    std::ifstream in(file);
    return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
}

}  // namespace

int main(int argc, char** argv) {
    // Run by the benchmark itself: read, parse and check one rig file, as the
    // tool does when it starts, and nothing else.
    if (argc == 3 && std::string_view(argv[1]) == "--load") {
        try {
            return sim::RigFile::open(argv[2]).doc().is_object() ? 0 : 1;
        } catch (const sim::RigError& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
    }
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--quick") options.quick = true;
        else if (arg == "--keep") options.keep = true;
        else if (arg == "--runs" && i + 1 < argc) options.runs = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: %s [--quick] [--runs N] [--keep]\n", argv[0]);
            return 2;
        }
    }
    char pattern[] = "/tmp/halvane-scale-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 2;
    std::filesystem::path scratch = pattern;
    std::filesystem::create_directories(scratch / "home");
    Runner runner(scratch / "home");
    const std::string tool = HALVANE_CLI, empty = HALVANE_EMPTY_PROGRAM;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();

    std::printf("list on generated rigs (median of the whole command: wall time, and processor time in brackets; "
                "load = a process that only reads, parses and checks the rig file once)\n\n");
    std::printf("| displays × modes | rig size | list | per mode | load | list / load |\n");
    std::printf("|---|---|---|---|---|---|\n");
    struct Row {
        int displays, modes;
        Sample list, load;
    };
    std::vector<Row> rows;
    for (int displays : {1, 8, 32})
        for (int modes : {18, 300, 3000}) {
            if (options.quick && displays * modes > 3000) continue;
            auto rig = scratch / fmt::format("rig-{}x{}.json", displays, modes);
            std::ofstream(rig) << generatedRig(displays, modes).dump() << '\n';
            // Every display listed: two lines each, and one more for its current mode.
            auto output = scratch / "list.txt";
            runner.run(tool, {"list"}, rig, output);
            if (lineCount(output) != static_cast<std::size_t>(3 * displays)) {
                std::fprintf(stderr, "list on %s printed %zu lines, expected %d\n", rig.c_str(), lineCount(output),
                             3 * displays);
                return 2;
            }
            int runs = displays * modes >= 96000 ? std::min(options.runs, 3) : options.runs;
            auto m = medians({[&] { return runner.run(tool, {"list"}, rig); }, [&] { return runner.run(self, {"--load", rig.string()}, rig); }}, runs);
            const auto& list = m[0];
            const auto& load = m[1];
            rows.push_back({displays, modes, list, load});
            std::printf("| %d × %d | %.2f MB | %.2f ms (%.2f) | %.2f µs (%.2f) | %.2f ms (%.2f) | %.2f |\n", displays,
                        modes, static_cast<double>(std::filesystem::file_size(rig)) / 1e6, list.wall, list.cpu,
                        list.wall * 1000 / (displays * modes), list.cpu * 1000 / (displays * modes), load.wall,
                        load.cpu, list.wall / load.wall);
            std::fflush(stdout);
        }
    auto row = [&](int d, int m) -> const Row* {
        for (const auto& r : rows)
            if (r.displays == d && r.modes == m) return &r;
        return nullptr;
    };
    if (auto *small = row(1, 300), *large = row(32, 300); small != nullptr && large != nullptr) {
        double growth = (large->list.wall / (32 * 300)) / (small->list.wall / 300);
        std::printf("\n32 × 300 against 1 × 300, per mode: %.2f× (linear: at most 1.5×) %s\n", growth,
                    growth <= 1.5 ? "ok" : "MISSED");
        std::printf("32 × 300 list against loading its rig: %.2f× (at most 2×) %s\n",
                    large->list.wall / large->load.wall, large->list.wall <= 2 * large->load.wall ? "ok" : "MISSED");
    }

    // Start-up on the default rig, side by side with an empty program.
    auto defaultRig = scratch / "default-rig.json";
    std::ofstream(defaultRig) << sim::defaultRigText();
    runner.run(tool, {"list"}, defaultRig);  // the first run settles the defaults and the log folder
    auto libraries = librariesOf(runner, tool, defaultRig, scratch);
    auto emptyLibraries = librariesOf(runner, empty, defaultRig, scratch);
    auto m = medians({[&] { return runner.run(empty, {}, defaultRig); },
                      [&] { return runner.run(tool, {"help"}, defaultRig); },
                      [&] { return runner.run(tool, {"list"}, defaultRig); }},
                     std::max(options.runs, 30));
    std::printf("\nstart-up on the default rig (median; the empty program loads %zu libraries, halvanectl %zu:",
                emptyLibraries.size(), libraries.size());
    for (const auto& name : libraries)
        if (!emptyLibraries.contains(name)) std::printf(" %s", name.c_str());
    std::printf(")\n\n| program | wall | over empty | ratio | goal | | processor |\n|---|---|---|---|---|---|---|\n");
    const char* names[] = {"empty C++ program", "halvanectl help", "halvanectl list"};
    const double goals[] = {1.0, 1.5, 2.0};
    for (std::size_t i = 0; i < 3; ++i) {
        double ratio = m[i].wall / m[0].wall;
        std::printf("| %s | %.2f ms | %+.2f ms | %.2f× | ≤ %.1f× | %s | %.2f ms |\n", names[i], m[i].wall,
                    m[i].wall - m[0].wall, ratio, goals[i], i == 0 ? "" : ratio <= goals[i] ? "ok" : "MISSED", m[i].cpu);
    }

    if (options.keep) std::printf("\nrigs kept in %s\n", scratch.c_str());
    else std::filesystem::remove_all(scratch);
    return 0;
}
