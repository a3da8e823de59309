// `list` on the GNOME machine beside the same question asked with `gdbus call`
// (GetCurrentState), both as new processes against a headless GNOME compositor
// with two virtual monitors that the benchmark starts. Prints both medians and
// their ratio; the goal is a ratio of at most 2.
//
//   halvane_gnome_bench [--runs N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Median.h"
#include "support/Cli.h"
#include "support/MutterServer.h"
#include "support/Process.h"

using namespace halvane::test;
using halvane::bench::medianMilliseconds;

int main(int argc, char** argv) {
    int runs = 21;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));

    std::string why;
    auto server = MutterServer::start(why);
    if (!server) {
        std::fprintf(stderr, "no compositor: %s\n", why.c_str());
        return 1;
    }
    CliHome home;
    auto env = server->environment();
    auto gdbus = medianMilliseconds(runs, [&] {
        return runProgram({"gdbus", "call", "--session", "--dest", "org.gnome.Mutter.DisplayConfig", "--object-path",
                           "/org/gnome/Mutter/DisplayConfig", "--method",
                           "org.gnome.Mutter.DisplayConfig.GetCurrentState"},
                          env);
    });
    env["HALVANE_MACHINE"] = "gnome";
    auto list = medianMilliseconds(runs, [&] { return home.run({"list"}, env); });
    std::printf("list, median of %d runs\n", runs);
    std::printf("  gdbus call GetCurrentState  %8.2f ms\n", gdbus);
    std::printf("  halvanectl list (gnome)     %8.2f ms\n", list);
    std::printf("  ratio list / gdbus          %8.2f  (goal: at most 2)\n", list / gdbus);
    return 0;
}
