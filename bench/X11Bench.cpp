// `list` on the real X11 machine beside `xrandr --query` on the same server
// and beside `list` on the rig: the real binary run against an Xorg dummy
// server with three outputs (two with EDIDs when the test data is there) and
// against the default rig, each in a scratch home folder, one run of each in
// turn. Prints the medians and each ratio beside its goal, "ok" or "MISSED".
//
//   halvane_x11_bench [--runs N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "Median.h"
#include "support/Cli.h"
#include "support/Process.h"
#include "support/XServer.h"

namespace {

using namespace halvane::test;
std::vector<std::uint8_t> edid(const std::string& name) {
    std::ifstream in(std::string(HALVANE_SOURCE_DIR) + "/../shared/data/edid/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 21;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));

    std::string why;
    auto server = XServer::startDummy(why);
    if (!server) {
        std::fprintf(stderr, "no X server: %s\n", why.c_str());
        return 1;
    }
    server->arrangeDummyOutputs(3, standardModelines());
    if (auto bytes = edid("dell-s2721dgf.bin"); !bytes.empty()) server->setEDID("DUMMY0", bytes);
    if (auto bytes = edid("philips-243v7.bin"); !bytes.empty()) server->setEDID("DUMMY1", bytes);

    CliHome rigHome, x11Home;
    const std::map<std::string, std::string> x11{{"HALVANE_MACHINE", "x11"}, {"DISPLAY", server->display()}};
    x11Home.run({"list"}, x11);  // the first run settles the defaults and the log folder
    rigHome.run({"list"});
    auto m = halvane::bench::medianMilliseconds(
        runs, {[&] { return runProgram({"xrandr", "--query"}, {{"DISPLAY", server->display()}}); },
               [&] { return x11Home.run({"list"}, x11); }, [&] { return rigHome.run({"list"}); }});
    double xrandr = m[0].wall, list = m[1].wall, rig = m[2].wall;
    auto verdict = [](double ratio, double goal) { return ratio <= goal ? "ok" : "MISSED"; };
    std::printf("list on an Xorg dummy server with 3 outputs, median of %d runs side by side\n\n", runs);
    std::printf("| program | wall | processor | ratio | goal | |\n|---|---|---|---|---|---|\n");
    std::printf("| xrandr --query | %.2f ms | %.2f ms | | | |\n", xrandr, m[0].processor);
    std::printf("| halvanectl list (x11) | %.2f ms | %.2f ms | %.2f× xrandr | ≤ 1.2× | %s |\n", list, m[1].processor,
                list / xrandr, verdict(list / xrandr, 1.2));
    std::printf("| halvanectl list (default rig) | %.2f ms | %.2f ms | x11 at %.2f× the rig | ≤ 1.5× | %s |\n", rig,
                m[2].processor, list / rig, verdict(list / rig, 1.5));
    return 0;
}
