// The X server fixture itself: a dummy server with three outputs side by side,
// as xrandr sees it, and an EDID set on an output.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/XServer.h"

namespace halvane::test {
namespace {

TEST(XServerFixture, ArrangesThreeDummyOutputsSideBySide) {
    std::string why;
    auto server = XServer::startDummy(why);
    ASSERT_TRUE(server) << "no X server: " << why;
    ASSERT_TRUE(server->arrangeDummyOutputs(3, standardModelines()));
    auto query = server->xrandr({"--query"});
    ASSERT_EQ(query.status, 0) << query.err;
    EXPECT_NE(query.out.find("DUMMY0 connected primary 1920x1080+0+0"), std::string::npos) << query.out;
    EXPECT_NE(query.out.find("DUMMY1 connected 1920x1080+1920+0"), std::string::npos) << query.out;
    EXPECT_NE(query.out.find("DUMMY2 connected 1920x1080+3840+0"), std::string::npos) << query.out;

    std::vector<std::uint8_t> edid(128, 0);
    edid[1] = edid[2] = edid[3] = edid[4] = edid[5] = edid[6] = 0xff;
    ASSERT_TRUE(server->setEDID("DUMMY1", edid));
    auto props = server->xrandr({"--props"});
    EXPECT_NE(props.out.find("00ffffffffffff00"), std::string::npos) << props.out;

    auto pid = server->pid();
    server->stop();
    EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace halvane::test
