// Rotation on a nested Xephyr server, whose single output turns through RandR
// (the dummy driver's outputs cannot turn).
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "support/Cli.h"
#include "support/XServer.h"

namespace halvane::test {
namespace {

std::string defaultLine(const XServer& server) {
    auto query = server.xrandr({"--query"});
    std::istringstream in(query.out);
    for (std::string l; std::getline(in, l);)
        if (l.starts_with("default ")) return l;
    return {};
}

TEST(X11Rotation, RotateTurnsTheOutputAndSwapsItsBounds) {
    std::string why;
    auto host = XServer::startDummy(why);
    ASSERT_TRUE(host) << why;
    // Some Xephyr builds fall over on any rotation, whoever asks for it; such a
    // server cannot show whether rotate works.
    {
        auto probe = XServer::startXephyr(*host, 1024, 768, why);
        ASSERT_TRUE(probe) << why;
        probe->xrandr({"--output", "default", "--rotate", "left"});
        if (probe->xrandr({"--query"}).status != 0)
            GTEST_SKIP() << "this Xephyr stops on any rotation (xrandr --rotate alone brings it down)";
    }
    auto nested = XServer::startXephyr(*host, 1024, 768, why);
    ASSERT_TRUE(nested) << why;
    CliHome home;
    std::map<std::string, std::string> env = {{"HALVANE_MACHINE", "x11"}, {"DISPLAY", nested->display()}};
    auto list = home.run({"list"}, env);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(list.out, match, std::regex(R"(\[(\d+)\] default)"))) << list.out << list.err;
    std::string id = match[1];

    auto rotate = home.run({"rotate", id, "90"}, env);
    EXPECT_EQ(rotate.status, 0) << rotate.out << rotate.err;
    EXPECT_NE(defaultLine(*nested).find("768x1024+0+0 right"), std::string::npos) << defaultLine(*nested);
    list = home.run({"list"}, env);
    EXPECT_NE(list.out.find("rotation 90°"), std::string::npos) << list.out;

    rotate = home.run({"rotate", id, "0"}, env);
    EXPECT_EQ(rotate.status, 0) << rotate.out << rotate.err;
    EXPECT_NE(defaultLine(*nested).find("1024x768+0+0 ("), std::string::npos) << defaultLine(*nested);
}

}  // namespace
}  // namespace halvane::test
