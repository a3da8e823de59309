// `list` on the real X11 machine beside `list` on the rig: the real binary run
// against an Xorg dummy server with three outputs (two with EDIDs when the test
// data is there) and against the default rig, each in a scratch home folder.
// Prints both medians and their ratio; the goal is a ratio of at most 3.
//
//   halvane_x11_bench [--runs N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Median.h"
#include "support/Cli.h"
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
    auto rig = halvane::bench::medianMilliseconds(runs, [&] { return rigHome.run({"list"}); });
    auto x11 = halvane::bench::medianMilliseconds(
        runs, [&] { return x11Home.run({"list"}, {{"HALVANE_MACHINE", "x11"}, {"DISPLAY", server->display()}}); });
    std::printf("list, median of %d runs\n", runs);
    std::printf("  rig (default rig)          %8.2f ms\n", rig);
    std::printf("  x11 (Xorg dummy, 3 outputs) %7.2f ms\n", x11);
    std::printf("  ratio x11 / rig            %8.2f  (goal: at most 3)\n", x11 / rig);
    return 0;
}
