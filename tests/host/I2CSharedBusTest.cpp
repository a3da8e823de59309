// One monitor bus shared between processes: the tool (HALVANE_MACHINE=x11,
// against an Xorg dummy server) run twice at once inside the i2c-dev harness,
// and run while a stranger holds the bus's lock file. The harness's monitor
// has strict timing, with a small slack for the harness's own delivery of
// each transfer: requests from processes that do not wait for each other come
// far inside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>

#include "I2CScenario.h"
#include "host/linux/LinuxIO.h"
#include "support/Cli.h"
#include "support/Process.h"

namespace halvane::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Far beyond anything the commands wait for (the bus's 5 s included): only a
// command that hangs reaches it.
constexpr std::chrono::seconds kHangBound{90};

// The default rig's studio monitor behind DP-1's /dev/i2c-5, shown on DUMMY0.
class I2CSharedBus : public testing::Test {
protected:
    void SetUp() override {
        std::string why;
        server_ = XServer::startDummy(why);
        if (!server_) GTEST_SKIP() << "no X server: " << why;
        ASSERT_TRUE(server_->arrangeDummyOutputs(1, standardModelines()));
        auto studio = defaultRig()["monitors"][1];
        studio["strictTiming"] = true;
        studio["slackMicroseconds"] = 5000;
        auto edid = bytesOfHex(studio["edid"].get<std::string>());
        ASSERT_TRUE(server_->setEDID("DUMMY0", edid));
        scenario_ = {{"connectors", json::array({json{{"name", "card0-DP-1"}, {"edid", hexOf(edid)}, {"bus", 5},
                                                      {"link", 1}, {"monitor", studio}}})}};
        runtime_ = home_.home() / "runtime";
        std::filesystem::create_directories(runtime_);
        std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
        env_ = {{"HOME", home_.home().string()}, {"HALVANE_MACHINE", "x11"}, {"DISPLAY", server_->display()},
                {"LANG", "C.UTF-8"}, {"TZ", "UTC"}, {"XDG_RUNTIME_DIR", runtime_.string()}};
        auto listed = runHarness(scenario_, {HALVANECTL, "list"}, env_);
        auto ids = listedDisplayIDs(listed.run);
        if (ids.empty()) GTEST_SKIP() << "the X11 machine lists no displays:\n" << listed.run.out << listed.run.err;
        id_ = ids.front();
    }

    // Runs the tool once for each command line, all started together inside
    // one harness, and waits for them (the shell that starts them waits for
    // each in turn); the runs in the order given, and the harness's trace.
    struct Together {
        std::vector<halvane::test::Run> runs;
        std::vector<std::string> trace;
        bool hung = false;
    };
    Together together(const std::vector<std::vector<std::string>>& commands) {
        auto folder = scratchFolder("halvane-together");
        auto quoted = [](const std::string& word) { return "'" + word + "'"; };
        std::string script;
        for (std::size_t i = 0; i < commands.size(); ++i) {
            auto base = quoted((folder / std::to_string(i)).string());
            script += quoted(HALVANECTL);
            for (const auto& word : commands[i]) script += " " + quoted(word);
            script += " >" + base + ".out 2>" + base + ".err & p" + std::to_string(i) + "=$!\n";
        }
        for (std::size_t i = 0; i < commands.size(); ++i)
            script += "wait $p" + std::to_string(i) + "; echo $? >" + quoted((folder / std::to_string(i)).string()) +
                      ".status\n";
        Together result;
        auto harness = runHarness(scenario_, {"/bin/sh", "-c", script}, env_, false, kHangBound);
        result.hung = harness.hung;
        result.trace = harness.trace;
        for (std::size_t i = 0; i < commands.size(); ++i) {
            halvane::test::Run run;
            auto base = folder / std::to_string(i);
            auto status = readWhole(base.string() + ".status");
            run.status = status.empty() ? -1 : std::stoi(status);
            run.out = readWhole(base.string() + ".out");
            run.err = readWhole(base.string() + ".err");
            result.runs.push_back(run);
        }
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        return result;
    }

    CliHome home_;
    std::unique_ptr<XServer> server_;
    json scenario_;
    std::filesystem::path runtime_;
    std::map<std::string, std::string> env_;
    std::string id_;
};

// The monitor took every request: none came inside another's 30 ms (less the
// slack), no reply was asked for before it was ready, and each set request on
// the wire was acted on.
void expectEveryRequestTaken(const std::vector<std::string>& trace) {
    for (std::size_t i = 0; i < trace.size(); ++i) {
        EXPECT_EQ(trace[i].find("dropped a request sent too soon"), std::string::npos) << "line " << i;
        EXPECT_EQ(trace[i].find("reply not ready"), std::string::npos) << "line " << i;
        if (trace[i].find("data=0x51 [84 03 ") == std::string::npos) continue;
        ASSERT_LT(i + 1, trace.size());
        EXPECT_TRUE(trace[i + 1].starts_with("monitor link=1 set ")) << trace[i] << "\n then: " << trace[i + 1];
    }
}

bool traced(const std::vector<std::string>& trace, const std::string& line) {
    return std::find(trace.begin(), trace.end(), line) != trace.end();
}

TEST_F(I2CSharedBus, TwoProcessesAtOnceKeepTheSpacingAndLoseNoWrite) {
    // A cold monitor first (nothing kept), then one the first round taught.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto level = std::to_string(20 + round * 10);
        auto both = together({{"brightness", id_, level}, {"input", id_, round % 2 ? "displayport1" : "hdmi1"}});
        ASSERT_FALSE(both.hung);
        for (const auto& run : both.runs) {
            EXPECT_EQ(run.status, 0) << run.out << run.err;
            EXPECT_EQ(run.err, "");
        }
        expectEveryRequestTaken(both.trace);
        // The studio monitor's brightness maximum is 100; hdmi1 is 0x11, displayport1 0x0f.
        EXPECT_TRUE(traced(both.trace, "monitor link=1 set 0x10 = " + level));
        EXPECT_TRUE(traced(both.trace, round % 2 ? "monitor link=1 set 0x60 = 15" : "monitor link=1 set 0x60 = 17"));
    }
}

TEST_F(I2CSharedBus, TwoReadsAtOnceBothAnswer) {
    auto single = runHarness(scenario_, {HALVANECTL, "vcp", id_, "10"}, env_).run;
    ASSERT_EQ(single.status, 0) << single.out << single.err;
    auto both = together({{"vcp", id_, "10"}, {"vcp", id_, "10"}});
    ASSERT_FALSE(both.hung);
    for (const auto& run : both.runs) {
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(run.out, single.out);
        EXPECT_EQ(run.err, "");
    }
    expectEveryRequestTaken(both.trace);
}

// The lock file's text, as this and older versions of the tool write it, and
// as a crash or a stranger may leave it.
TEST(I2CBusRecord, TheLockFileCarriesTheLastRequestAndTheSendersMargin) {
    struct Case {
        std::string_view text;
        std::optional<long long> lastRequest;
        long long margin;
    } cases[] = {
        {"1234567 2000\n", 1234567, 2000},
        {"1234567 0\n", 1234567, 0},
        {"1234567\n", 1234567, 0},  // written before the margin was shared
        {"1234567", 1234567, 0},
        {"1234567 20", 1234567, 20},
        {"1234567 2x\n", 1234567, 0},
        {"1234567 -3\n", 1234567, 0},
        {"1234567  3\n", 1234567, 0},
        {"", std::nullopt, 0},
        {"\n", std::nullopt, 0},
        {"-1 2000\n", std::nullopt, 0},
        {"x 2000\n", std::nullopt, 0},
        {"99999999999999999999999 1\n", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        auto record = host::parseBusRecord(c.text);
        EXPECT_EQ(record.lastRequest.has_value(), c.lastRequest.has_value()) << c.text;
        if (record.lastRequest && c.lastRequest) {
            EXPECT_EQ(record.lastRequest->count(), *c.lastRequest) << c.text;
        }
        EXPECT_EQ(record.margin.count(), c.margin) << c.text;
    }
}

TEST_F(I2CSharedBus, ABusAStrangerHoldsEndsTheCommandWithinItsBound) {
    auto folder = runtime_ / "halvane";
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    auto lock = folder / "i2c-5.lock";
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const std::vector<std::vector<std::string>> commands = {
        {"vcp", id_, "10"}, {"input", id_, "hdmi1"}, {"brightness", id_, "40"}};
    for (const auto& command : commands) {
        SCOPED_TRACE(command[0]);
        std::vector<std::string> argv = {HALVANECTL};
        argv.insert(argv.end(), command.begin(), command.end());
        auto result = runHarness(scenario_, argv, env_, false, kHangBound);
        ASSERT_FALSE(result.hung);
        EXPECT_EQ(result.run.status, 1) << result.run.out << result.run.err;
        // One line, naming the bus and its lock.
        const auto& err = result.run.err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_TRUE(err.starts_with("halvanectl: ")) << err;
        EXPECT_NE(err.find("/dev/i2c-5"), std::string::npos) << err;
        EXPECT_NE(err.find(lock.string()), std::string::npos) << err;
        // A monitor that was never asked is not dimmed in software instead.
        EXPECT_EQ(result.run.out.find("Software"), std::string::npos) << result.run.out;
        // Nothing reached the monitor.
        for (const auto& line : result.trace) EXPECT_FALSE(line.starts_with("i2c write")) << line;
    }
    ::close(fd);
    // Once the stranger lets go, the bus is the tool's again.
    auto after = runHarness(scenario_, {HALVANECTL, "vcp", id_, "10"}, env_).run;
    EXPECT_EQ(after.status, 0) << after.out << after.err;
}

}  // namespace
}  // namespace halvane::test
