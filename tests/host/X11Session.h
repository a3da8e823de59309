#pragma once
// One Xorg dummy server for a whole test suite, set back before each test to
// three outputs side by side (DUMMY0 primary), the first two with real EDIDs
// when the test data is there, the third with none.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/Cli.h"
#include "support/TestData.h"
#include "support/XServer.h"

namespace halvane::test {

class X11Session : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = XServer::startDummy(why_); }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override {
        ASSERT_TRUE(server_) << "no X server: " << why_;
        ASSERT_TRUE(server_->running()) << "the X server stopped";
        ASSERT_TRUE(server_->arrangeDummyOutputs(3, standardModelines()));
        server_->setEDID("DUMMY0", edid("dell-s2721dgf.bin"));
        server_->setEDID("DUMMY1", edid("philips-243v7.bin"));
        server_->setEDID("DUMMY2", {});
        auto list = cli({"list"});
        ASSERT_EQ(list.status, 0) << list.err;
        ids_ = listedDisplayIDs(list);
        ASSERT_EQ(ids_.size(), 3u) << list.out;
    }

    static std::vector<std::uint8_t> edid(const std::string& name) {
        auto bytes = testDataFile("edid/" + name);
        return {bytes.begin(), bytes.end()};
    }

    static bool haveTestData() {
        std::error_code ec;
        return std::filesystem::is_directory(testDataFolder(), ec);
    }

    test::Run cli(const std::vector<std::string>& args) const {
        return home_.run(args, {{"HALVANE_MACHINE", "x11"}, {"DISPLAY", server_->display()}});
    }

    // xrandr's line for an output ("DUMMY1 connected 1920x1080+1920+0 …").
    std::string outputLine(const std::string& output) const {
        auto query = server_->xrandr({"--query"});
        std::istringstream in(query.out);
        for (std::string l; std::getline(in, l);)
            if (l.starts_with(output + " ")) return l;
        return {};
    }

    // The geometry xrandr reports for an output ("1920x1080+1920+0"); empty when off.
    std::string geometry(const std::string& output) const {
        static const std::regex shape(R"((\d+x\d+\+\d+\+\d+))");
        auto l = outputLine(output);
        std::smatch m;
        return std::regex_search(l, m, shape) ? m[1].str() : std::string();
    }

    static inline std::unique_ptr<XServer> server_;
    static inline std::string why_;
    CliHome home_;
    std::vector<std::string> ids_;  // the display IDs of DUMMY0, DUMMY1, DUMMY2
};

}  // namespace halvane::test
