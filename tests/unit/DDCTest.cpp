// DDC/CI on the wire: packets and replies as bytes, the transport against
// simulated monitors on a virtual clock, and the capabilities parser.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "core/ddc/DDC.h"
#include "core/ddc/DDCCapabilities.h"
#include "core/displays/IOKitBridge.h"
#include "sim/DDCMonitor.h"
#include "support/TestData.h"
#include "support/TestRig.h"

namespace halvane::ddc_test {
namespace {

using namespace std::chrono_literals;
using sim::Json;
using Bytes = std::vector<std::uint8_t>;

template <class Array>
Bytes bytes(const Array& a) {
    return Bytes(a.begin(), a.end());
}

TEST(DDCWireTest, RequestPacketsAsBytes) {
    EXPECT_EQ(bytes(DDCWire::setVCPRequest(0x10, 0x1234)), (Bytes{0x84, 0x03, 0x10, 0x12, 0x34, 0x8E}));
    EXPECT_EQ(bytes(DDCWire::getVCPRequest(0x60)), (Bytes{0x82, 0x01, 0x60, 0xDC}));
    EXPECT_EQ(bytes(DDCWire::getVCPRequest(0x10)), (Bytes{0x82, 0x01, 0x10, 0xAC}));
    EXPECT_EQ(bytes(DDCWire::capabilitiesRequest(0)), (Bytes{0x83, 0xF3, 0x00, 0x00, 0x4F}));
    EXPECT_EQ(bytes(DDCWire::capabilitiesRequest(0x0120)), (Bytes{0x83, 0xF3, 0x01, 0x20, 0x4F ^ 0x01 ^ 0x20}));
    // The per-kind constants are the checksum of the fixed bytes.
    for (int code = 0; code < 256; ++code) {
        auto c = static_cast<std::uint8_t>(code);
        EXPECT_EQ(DDCWire::getVCPRequest(c)[3], 0xBC ^ c);
        EXPECT_EQ(DDCWire::setVCPRequest(c, 0x0102)[5], 0xB8 ^ c ^ 0x01 ^ 0x02);
    }
}

TEST(DDCWireTest, GetReplyIsFoundAnywhereInTheBuffer) {
    Bytes reply = {0x6E, 0x88, 0x02, 0x00, 0x10, 0x00, 0x00, 0x64, 0x00, 0x32, 0x9A, 0x00};
    auto reading = DDCWire::parse(reply, 0x10);
    ASSERT_TRUE(reading);
    EXPECT_EQ(*reading, (VCPReading{50, 100}));
    EXPECT_DOUBLE_EQ(reading->percent(), 0.5);
    EXPECT_EQ(VCPReading({7, 0}).percent(), 0.0);

    // Without the leading bytes; at the last possible start; big-endian values.
    EXPECT_EQ(DDCWire::parse(Bytes{0x02, 0x00, 0x62, 0x01, 0x01, 0x00, 0x00, 0x80}, 0x62), (VCPReading{0x80, 0x100}));
    Bytes late = {0, 0, 0, 0, 0x02, 0x00, 0x10, 0x00, 0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(DDCWire::parse(late, 0x10), (VCPReading{0x5678, 0x1234}));

    auto refused = reply;
    refused[3] = 0x01;  // unsupported
    EXPECT_FALSE(DDCWire::parse(refused, 0x10));
    EXPECT_FALSE(DDCWire::parse(reply, 0x12));  // a reply for another code
    EXPECT_FALSE(DDCWire::parse(std::span(reply).first(7), 0x10));
    // Only the opcode, result and code bytes decide; the type byte is ignored.
    for (std::size_t i = 0; i < reply.size(); ++i) {
        auto mutated = reply;
        mutated[i] ^= 0x40;
        bool key = i == 2 || i == 3 || i == 4;
        EXPECT_EQ(DDCWire::parse(mutated, 0x10).has_value(), !key) << "byte " << i;
    }
}

Bytes chunkReply(std::uint16_t offset, std::string_view data, std::size_t bufferSize = 64) {
    Bytes reply = {0x6E, static_cast<std::uint8_t>(0x80 | (3 + data.size())), 0xE3,
                   static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset)};
    for (char c : data) reply.push_back(static_cast<std::uint8_t>(c));
    reply.push_back(0x55);
    reply.resize(bufferSize, 0);
    return reply;
}

TEST(DDCWireTest, CapabilityChunks) {
    auto payload = DDCWire::parseCapabilityChunk(chunkReply(0x20, "vcp(10 12)"), 0x20);
    ASSERT_TRUE(payload);
    EXPECT_EQ(std::string(payload->begin(), payload->end()), "vcp(10 12)");
    EXPECT_FALSE(DDCWire::parseCapabilityChunk(chunkReply(0x20, "x"), 0x21));  // repeated or skipped chunk
    auto end = DDCWire::parseCapabilityChunk(chunkReply(0x40, ""), 0x40);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->empty());
    // A length byte claiming more than was read gives only what was read.
    auto over = chunkReply(0, std::string(70, 'a'), 64);
    over[1] = 0x80 | 0x7F;
    EXPECT_EQ(DDCWire::parseCapabilityChunk(over, 0)->size(), 64u - 5u);
    // A length of 2 or less, or no top bit, is not a reply.
    auto tiny = chunkReply(0, "");
    tiny[1] = 0x82;
    EXPECT_FALSE(DDCWire::parseCapabilityChunk(tiny, 0));
    tiny[1] = 0x03;
    EXPECT_FALSE(DDCWire::parseCapabilityChunk(tiny, 0));
    EXPECT_FALSE(DDCWire::parseCapabilityChunk(Bytes{0x83, 0xE3, 0, 0, 0}, 0));
}

// ---- The transport against simulated monitors --------------------------------

const std::string kCaps =
    "(prot(monitor)type(LCD)model(Test)cmds(01 02 03 0C E3 F3)vcp(02 04 10 12 60(0F 11 1B) 62 8D D6(01 04 05))"
    "mccs_ver(2.1))";

Json monitor(Json faults = Json::object(), bool strict = true) {
    return {{"location", "External"},
            {"strictTiming", strict},
            {"vcp", {{"10", {50, 100}}, {"60", {0x0F, 0}}, {"62", {30, 100}}}},
            {"capabilities", kCaps},
            {"faults", std::move(faults)}};
}

class DDCServiceTest : public testing::Test {
protected:
    void start(Json monitors) {
        services_.clear();
        machine_.reset();
        machine_ = std::make_unique<test::TestMachine>(Json{{"monitors", std::move(monitors)}}.dump());
        auto links = IOKitBridge::externalAVServices();
        for (auto link : links) {
            services_.push_back(DDCService::create(link));
            os::machine().ioRegistry().release(link);
        }
        // Start well clear of any earlier transaction.
        machine_->virtualClock().advance(1s);
    }
    std::vector<std::string> wire() const {
        std::vector<std::string> lines;
        for (auto& line : machine_->traceLines())
            if (line.starts_with("i2c")) lines.push_back(line);
        return lines;
    }
    std::chrono::nanoseconds elapsed(const std::function<void()>& action) {
        auto start = machine_->virtualClock().uptime();
        action();
        return machine_->virtualClock().uptime() - start;
    }
    std::unique_ptr<test::TestMachine> machine_;
    std::vector<std::shared_ptr<DDCService>> services_;
};

// A strict monitor with a slack: a request or a reply read that comes up to
// the slack sooner than its waits is taken, one that comes sooner still is not.
TEST(DDCMonitorTest, SlackTakesWhatComesJustTooSoon) {
    struct Case {
        unsigned slackMicroseconds;
        std::chrono::microseconds gap, replyAfter;
        bool taken, replied;
    } cases[] = {
        {0, 30000us, 40000us, true, true},   {0, 29900us, 39900us, false, false},
        {2000, 28000us, 38000us, true, true}, {2000, 27900us, 37900us, false, false},
        // Two processes that do not wait for each other: far inside any slack.
        {2000, 100us, 40000us, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("slack {} us, gap {} us, reply after {} us", c.slackMicroseconds, c.gap.count(),
                                 c.replyAfter.count()));
        auto m = monitor();
        m["slackMicroseconds"] = c.slackMicroseconds;
        std::vector<std::string> trace;
        sim::DDCMonitor::Host host{[&](std::string_view line) { trace.emplace_back(line); },
                                   [](std::uint8_t, std::uint16_t) { return true; }};
        sim::DDCMonitor monitor(0, host);
        auto request = DDCWire::getVCPRequest(0x10);
        std::chrono::nanoseconds at = 1s;
        ASSERT_EQ(monitor.write(m, 0x37, 0x51, request.data(), 4, at), sim::DDCMonitor::Answer::ok);
        at += c.gap;
        ASSERT_EQ(monitor.write(m, 0x37, 0x51, request.data(), 4, at), sim::DDCMonitor::Answer::ok);
        EXPECT_EQ(trace.back() != "monitor link=0 dropped a request sent too soon", c.taken);
        if (!c.taken) continue;
        std::array<std::uint8_t, 12> reply{};
        auto answer = monitor.read(m, 0x37, 0x51, reply.data(), 12, at + c.replyAfter);
        EXPECT_EQ(answer == sim::DDCMonitor::Answer::ok, c.replied) << trace.back();
    }
}

TEST_F(DDCServiceTest, StrictMonitorAnswersEveryTransactionOnTheFirstAttempt) {
    start({monitor()});
    auto& ddc = *services_[0];
    EXPECT_EQ(elapsed([&] { EXPECT_EQ(ddc.read(VCP::brightness), (VCPReading{50, 100})); }), 40ms);
    EXPECT_TRUE(ddc.write(VCP::brightness, 0x1234));
    EXPECT_EQ(ddc.capabilities(), kCaps);
    auto lines = wire();
    EXPECT_EQ(lines[0], "i2c write link=0 chip=0x37 data=0x51 [82 01 10 ac]");
    EXPECT_EQ(lines[1], "i2c read link=0 chip=0x37 offset=0x51 len=12 -> [6e 88 02 00 10 00 00 64 00 32 f2 00]");
    EXPECT_EQ(lines[2], "i2c write link=0 chip=0x37 data=0x51 [84 03 10 12 34 8e]");
    EXPECT_EQ(lines[3], "i2c write link=0 chip=0x37 data=0x51 [83 f3 00 00 4f]");
    EXPECT_TRUE(lines[4].starts_with("i2c read link=0 chip=0x37 offset=0x51 len=64 -> [6e a3 e3 00 00 28 70 72 6f"));
    EXPECT_EQ(lines[5], "i2c write link=0 chip=0x37 data=0x51 [83 f3 00 20 6f]");
    // The write landed on the monitor and stays in the rig.
    EXPECT_EQ(machine_->rig().rig().doc()["monitors"][0]["vcp"]["10"][0], 0x1234);
}

TEST_F(DDCServiceTest, TransactionsStartAtLeast30msApartAcrossMonitors) {
    start({monitor(), monitor()});
    auto before = machine_->virtualClock().slept();
    EXPECT_EQ(elapsed([&] {
                  EXPECT_TRUE(services_[0]->write(VCP::volume, 10));
                  EXPECT_TRUE(services_[1]->write(VCP::volume, 20));
              }),
              30ms);
    EXPECT_EQ(machine_->virtualClock().slept() - before, 30ms);
    // A read already takes 40 ms, so the next one needs no extra wait.
    EXPECT_EQ(elapsed([&] {
                  services_[0]->read(VCP::volume);
                  services_[1]->read(VCP::volume);
              }),
              30ms + 40ms + 40ms);
}

TEST_F(DDCServiceTest, ADroppedOrRefusedRequestCostsAttempts) {
    start({monitor()});
    auto& ddc = *services_[0];
    // An unsupported code is answered with result code 01: four attempts, no reading.
    EXPECT_EQ(elapsed([&] { EXPECT_FALSE(ddc.read(VCP::contrast)); }), 4 * (40ms + 30ms));
    EXPECT_EQ(wire().size(), 8u);
    EXPECT_TRUE(wire()[1].ends_with("-> [6e 88 02 01 12 00 00 00 00 00 a7 00]"));
}

TEST_F(DDCServiceTest, FaultyMonitors) {
    struct Case {
        Json faults;
        bool readOK, writeOK;
        std::optional<std::string> caps;
    } cases[] = {
        {{{"silent", true}}, false, false, std::nullopt},
        {{{"nakWrites", true}}, false, false, std::nullopt},
        {{{"garbled", true}}, false, true, std::nullopt},
        {{{"wrongOffset", true}}, true, true, std::nullopt},
        // The third chunk fails four times: the first two chunks' text.
        {{{"failChunk", {{"index", 2}, {"times", 4}}}}, true, true, kCaps.substr(0, 64)},
        // It fails three times: the fourth attempt gets it.
        {{{"failChunk", {{"index", 2}, {"times", 3}}}}, true, true, kCaps},
        {{{"truncateCapabilities", 40}}, true, true, kCaps.substr(0, 40)},
        // A length byte that claims more than 64 bytes: only what was read counts.
        {{{"chunkSize", 100}}, true, true, std::nullopt},
    };
    for (const auto& c : cases) {
        start({monitor(c.faults)});
        auto& ddc = *services_[0];
        EXPECT_EQ(ddc.read(VCP::brightness).has_value(), c.readOK) << c.faults;
        EXPECT_EQ(ddc.write(VCP::brightness, 10), c.writeOK) << c.faults;
        auto caps = ddc.capabilities();
        if (c.faults.contains("chunkSize")) {
            ASSERT_TRUE(caps);
            // 59 bytes arrive per chunk, and the next request asks from there on.
            EXPECT_EQ(*caps, kCaps) << "chunks of 59 bytes still add up";
        } else {
            EXPECT_EQ(caps, c.caps) << c.faults;
        }
        if (!c.writeOK) {
            EXPECT_EQ(machine_->logEntries().back(), "ERROR DDC write brightness = 10 failed after 3 attempts");
        }
        services_.clear();
    }
}

TEST_F(DDCServiceTest, EDIDOverI2C) {
    Bytes block(128, 0x11);
    std::copy_n(Bytes{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}.begin(), 8, block.begin());
    std::string hex;
    for (auto b : block) hex += fmt::format("{:02x}", b);
    auto m = monitor();
    m["edid"] = hex;
    start({m});
    auto edid = services_[0]->edid();
    ASSERT_TRUE(edid);
    EXPECT_EQ(Bytes(edid->begin(), edid->end()), block);
    for (int i = 0; i < 8; ++i) {
        auto bad = block;
        bad[static_cast<std::size_t>(i)] ^= 0x01;
        hex.clear();
        for (auto b : bad) hex += fmt::format("{:02x}", b);
        m["edid"] = hex;
        start({m});
        EXPECT_FALSE(services_[0]->edid()) << "header byte " << i;
    }
}

TEST_F(DDCServiceTest, MissingEntryPointsFailAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            test::TestMachine machine(Json{{"monitors", {monitor()}},
                                           {"system", {{"withheldEntryPoints", {"IOAVServiceReadI2C"}}}}}
                                          .dump());
            auto links = IOKitBridge::externalAVServices();
            auto ddc = DDCService::create(links.at(0));
            bool ok = ddc && DDCService::isSupported() && !ddc->read(VCP::brightness) && !ddc->capabilities() &&
                      ddc->write(VCP::brightness, 1) && machine.virtualClock().slept() == 0ms;
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(DDCServiceTest, OnlyTheClosingEmptyChunkMakesCapabilitiesWhole) {
    struct Case {
        Json faults;
        std::size_t bytes;
        bool complete;
    } cases[] = {
        {Json::object(), kCaps.size(), true},
        // The monitor itself ends the string early: that is its whole string.
        {{{"truncateCapabilities", 40}}, 40, true},
        // The third chunk never comes: two chunks' text, not the whole.
        {{{"failChunk", {{"index", 2}, {"times", 4}}}}, 64, false},
        {{{"silent", true}}, 0, false},
    };
    for (const auto& c : cases) {
        start({monitor(c.faults)});
        auto read = services_[0]->readCapabilities();
        ASSERT_TRUE(read) << c.faults;
        EXPECT_EQ(read->text, kCaps.substr(0, c.bytes)) << c.faults;
        EXPECT_EQ(read->complete, c.complete) << c.faults;
        services_.clear();
    }
}

TEST(DDCPacingTest, RaisedAtOnceEasedSlowlyFloorForgottenSlower) {
    using us = std::chrono::microseconds;
    DDCPacing pacing;
    pacing.noteRead(1);
    EXPECT_EQ(pacing, (DDCPacing{us(0), std::nullopt, 1}));
    // Each failed attempt of a read waited longer than the one before; the
    // margin that worked is kept, the last that failed is the floor.
    EXPECT_EQ(pacing.forAttempt(4), us(6000));
    pacing.noteRead(3);
    EXPECT_EQ(pacing, (DDCPacing{us(4000), us(2000), 0}));
    pacing.noteRead(2);
    EXPECT_EQ(pacing, (DDCPacing{us(6000), us(4000), 0}));
    // Clean reads never take it below where the last retry put it...
    for (int i = 0; i < 255; ++i) pacing.noteRead(1);
    EXPECT_EQ(pacing.margin, us(6000));
    // ...until that retry is slowly forgotten.
    pacing.noteRead(1);
    EXPECT_EQ(pacing, (DDCPacing{us(5750), us(3750), 0}));
    for (int i = 0; i < 15 * 256; ++i) pacing.noteRead(1);
    EXPECT_EQ(pacing.retriedAt, std::nullopt);
    for (int i = 0; i < 23 * 32; ++i) pacing.noteRead(1);
    EXPECT_EQ(pacing.margin, us(0));

    // Large margins grow by half; none grows beyond the ceiling, which is
    // where the worst monitor's margin comes down from.
    EXPECT_EQ(DDCPacing::raised(us(10000)), us(15000));
    EXPECT_EQ(DDCPacing::raised(us(40000)), DDCPacing::kMaxMargin);
    DDCPacing worst{DDCPacing::kMaxMargin, DDCPacing::kMaxMargin, 0};
    worst.ease(1700);
    EXPECT_EQ(worst, (DDCPacing{us(0), std::nullopt, worst.cleanReads}));
    // Only the margin and its floor are worth keeping, not the count.
    EXPECT_FALSE((DDCPacing{us(2000), us(0), 5}).learntDiffers(DDCPacing{us(2000), us(0), 6}));
    EXPECT_TRUE((DDCPacing{us(2000), us(0), 5}).learntDiffers(DDCPacing{us(2250), us(0), 5}));
}

// A jittery monitor on the virtual clock: three capabilities reads all whole,
// a small margin learnt, and reads after that close to the protocol's own time.
TEST_F(DDCServiceTest, PacingConvergesUnderJitter) {
    struct Case {
        int jitterMicroseconds;
        std::chrono::microseconds highestMargin;
        double slowest;  // time per read over the 40 ms the protocol sets
    } cases[] = {{2000, 5ms, 1.10}, {5000, 10ms, 1.30}};
    for (const auto& c : cases) {
        auto jittery = monitor();
        jittery["jitterMicroseconds"] = c.jitterMicroseconds;
        start({jittery});
        auto& ddc = *services_[0];
        ddc.setPacing({});
        for (int run = 0; run < 3; ++run) {
            auto read = ddc.readCapabilities();
            ASSERT_TRUE(read) << c.jitterMicroseconds;
            EXPECT_TRUE(read->complete) << c.jitterMicroseconds << " run " << run;
            EXPECT_EQ(read->text, kCaps) << c.jitterMicroseconds;
        }
        EXPECT_LE(ddc.pacing().margin, c.highestMargin) << c.jitterMicroseconds;
        auto took = elapsed([&] {
            for (int i = 0; i < 200; ++i) ASSERT_TRUE(ddc.read(VCP::brightness));
        });
        EXPECT_LE(std::chrono::duration<double>(took) / (200 * std::chrono::duration<double>(40ms)), c.slowest)
            << c.jitterMicroseconds;
        // Writes back to back keep the spacing with the margin: none dropped.
        for (std::uint16_t i = 0; i < 50; ++i) ASSERT_TRUE(ddc.write(VCP::brightness, i));
        for (const auto& line : machine_->traceLines())
            EXPECT_EQ(line.find("dropped"), std::string::npos) << c.jitterMicroseconds << ": " << line;
        EXPECT_EQ(machine_->rig().rig().doc()["monitors"][0]["vcp"]["10"][0], 49);
    }
}

// Without learnt pacing (the rig's fixed protocol) every wait is the
// protocol's own, however the monitor behaves.
TEST_F(DDCServiceTest, ATransportThatDoesNotLearnKeepsTheProtocolsWaits) {
    auto jittery = monitor();
    jittery["jitterMicroseconds"] = 2000;
    start({jittery});
    auto& ddc = *services_[0];
    for (int i = 0; i < 50; ++i) ddc.read(VCP::brightness);
    EXPECT_EQ(ddc.pacing(), DDCPacing{});
    ddc.write(VCP::brightness, 1);
    EXPECT_EQ(elapsed([&] { ddc.write(VCP::brightness, 2); }), 30ms) << "the spacing alone, no margin";
}

TEST_F(DDCServiceTest, PacingLearnsAJitteryMonitorAndLeavesAnExactOneAlone) {
    auto jittery = monitor();
    jittery["jitterMicroseconds"] = 2000;
    start({monitor(), jittery});
    auto& exact = *services_[0];
    auto& wobbly = *services_[1];
    std::vector<DDCPacing> heard;
    wobbly.setPacing({}, [&](const DDCPacing& pacing) { heard.push_back(pacing); });

    // The exact monitor: every read at the first attempt, 40 ms each, no margin.
    exact.read(VCP::brightness);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(elapsed([&] { EXPECT_TRUE(exact.read(VCP::brightness)); }), 40ms);
    EXPECT_EQ(exact.pacing().margin, 0ms);

    // The jittery one costs a few retries while its margin is learnt, then none.
    ASSERT_TRUE(wobbly.capabilities());
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(wobbly.read(VCP::brightness));
    auto learnt = wobbly.pacing().margin;
    EXPECT_GE(learnt, 2ms);
    EXPECT_LE(learnt, 4ms);
    EXPECT_FALSE(heard.empty());
    EXPECT_FALSE(heard.back().learntDiffers(wobbly.pacing()));
    auto lines = wire().size();
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(wobbly.read(VCP::brightness));
    EXPECT_EQ(wire().size() - lines, 400u) << "one request and one reply per read";

    // Writes back to back keep the learnt spacing, so none is dropped.
    for (std::uint16_t i = 0; i < 100; ++i) ASSERT_TRUE(wobbly.write(VCP::brightness, i));
    for (const auto& line : machine_->traceLines()) EXPECT_EQ(line.find("dropped"), std::string::npos) << line;
    EXPECT_EQ(machine_->rig().rig().doc()["monitors"][1]["vcp"]["10"][0], 99);

    // A read that fails every attempt teaches nothing.
    machine_->rig().rig().update([](Json& doc) { doc["monitors"][1]["faults"] = {{"silent", true}}; });
    auto before = wobbly.pacing();
    EXPECT_FALSE(wobbly.read(VCP::brightness));
    EXPECT_EQ(wobbly.pacing(), before);
}

// ---- Capabilities strings ----------------------------------------------------------

TEST(DDCCapabilitiesTest, ParsesTheVcpSection) {
    using Values = std::map<std::uint8_t, std::vector<std::uint8_t>>;
    struct Case {
        const char* raw;
        std::set<std::uint8_t> supported;
        Values values;
    } cases[] = {
        {"vcp(10 12 60(0F 11 1B) 62)", {0x10, 0x12, 0x60, 0x62}, {{0x60, {0x0F, 0x11, 0x1B}}}},
        {"vcp(60( 11  0F ))", {0x60}, {{0x60, {0x11, 0x0F}}}},
        {"vcp(60(11 XYZ 100 0F))", {0x60}, {{0x60, {0x11, 0x0F}}}},
        {"vcp(DF 123(01 02) 10)", {0xDF, 0x10}, {}},
        {"vcp(14())", {0x14}, {{0x14, {}}}},
        {"vcp(60(0F 11) 60(12))", {0x60}, {{0x60, {0x12}}}},
        // Codes and values run together, as many monitors write them.
        {"vcp(02040510121416(0105060708)60(010F11)D6(0104)DF)",
         {0x02, 0x04, 0x05, 0x10, 0x12, 0x14, 0x16, 0x60, 0xD6, 0xDF},
         {{0x16, {0x01, 0x05, 0x06, 0x07, 0x08}}, {0x60, {0x01, 0x0F, 0x11}}, {0xD6, {0x01, 0x04}}}},
        {"vcp(60(010F1112))", {0x60}, {{0x60, {0x01, 0x0F, 0x11, 0x12}}}},
        {"vcp(60(0F 1 011))", {0x60}, {{0x60, {0x0F, 0x01, 0x11}}}},  // odd pieces are read whole
        // A group after whitespace still belongs to its code; an odd run owns
        // its group too, and both are skipped.
        {"vcp(DC (00 01 02) 60 (0F 11))", {0xDC, 0x60}, {{0xDC, {0x00, 0x01, 0x02}}, {0x60, {0x0F, 0x11}}}},
        {"vcp(123 (01 02) 10)", {0x10}, {}},
        // Nested groups describe the value before them and are skipped whole.
        {"vcp(E0(02 (00 01 02)))", {0xE0}, {{0xE0, {0x02}}}},
        {"vcp(10 F0(01(02) 03) 12)", {0x10, 0xF0, 0x12}, {{0xF0, {0x01, 0x03}}}},
        {"vcp(F4(00 (00 01) 01 (00 (05)) ) FF)", {0xF4, 0xFF}, {{0xF4, {0x00, 0x01}}}},
        // A group with no code before it is no code's, and nothing in it is a code.
        {"vcp((01 02) 10 ,(03))", {0x10}, {}},
    };
    for (const auto& c : cases) {
        auto caps = DDCCapabilities::parse(c.raw);
        ASSERT_TRUE(caps) << c.raw;
        EXPECT_EQ(caps->supported, c.supported) << c.raw;
        EXPECT_EQ(caps->enumeratedValues, c.values) << c.raw;
        EXPECT_EQ(caps->raw, c.raw);
    }
    EXPECT_EQ(DDCCapabilities::parse("vcp(10 12 60(0F 11 1B) 62)")->inputSources(),
              (std::vector<std::uint8_t>{0x0F, 0x11, 0x1B}));
    for (const char* invalid : {"vcp(10 12", "VCP(10)", "model(X)", "", "vcp 10"})
        EXPECT_FALSE(DDCCapabilities::parse(invalid)) << invalid;
    auto named = DDCCapabilities::parse("(model()vcp(10))");
    EXPECT_EQ(named->model, "");
    EXPECT_EQ(named->mccsVersion, std::nullopt);
    auto nul = DDCCapabilities::parse(std::string("(vcp(10)mccs_ver(2.2))\0", 23));
    ASSERT_TRUE(nul);
    EXPECT_EQ(nul->mccsVersion, "2.2");
    EXPECT_TRUE(nul->supports(VCP::brightness));
    EXPECT_FALSE(nul->supports(VCP::contrast));
}

std::string capsFile(const std::string& name) { return test::testDataFile("caps/" + name); }

TEST(DDCCapabilitiesTest, RealMonitors) {
    HALVANE_SKIP_WITHOUT_TEST_DATA();
    struct Case {
        const char* file;
        const char* model;
        const char* version;
        std::size_t codes;
        std::vector<std::uint8_t> inputs;
        bool brightness, volume;
    } cases[] = {
        {"dell-u2415.txt", "U2415", "2.1", 30, {0x0F, 0x10, 0x11, 0x12}, true, false},
        {"lg-34gk950f-wk95u.txt", "WK95U", "2.1", 39, {0x11, 0x12, 0x0F, 0x10}, true, true},
        {"benq-pd2705q.txt", "PD2705Q", "2.2", 31, {0x0F, 0x11, 0x13}, true, false},
        {"samsung-ls24dg30x.txt", "SAMSUNG", "2.0", 31, {0x0F, 0x11}, true, true},
        {"hp-x24ih.txt", "HP X24ih", "2.2", 47, {0x0F, 0x11}, true, false},
    };
    for (const auto& c : cases) {
        auto raw = capsFile(c.file);
        ASSERT_FALSE(raw.empty()) << c.file;
        auto caps = DDCCapabilities::parse(raw);
        ASSERT_TRUE(caps) << c.file;
        EXPECT_EQ(caps->model, c.model);
        EXPECT_EQ(caps->mccsVersion, c.version);
        EXPECT_EQ(caps->supported.size(), c.codes) << c.file;
        EXPECT_EQ(caps->inputSources(), c.inputs) << c.file;
        EXPECT_EQ(caps->supports(VCP::brightness), c.brightness) << c.file;
        EXPECT_EQ(caps->supports(VCP::volume), c.volume) << c.file;
        // Cut inside the vcp section, the string no longer parses.
        EXPECT_FALSE(DDCCapabilities::parse(raw.substr(0, raw.find("vcp(") + 20))) << c.file;
    }
    // Nested groups and groups after whitespace: their inner values never
    // become codes, and the repeated EE is one code.
    auto hp = DDCCapabilities::parse(capsFile("hp-x24ih.txt"));
    EXPECT_FALSE(hp->supported.contains(0x00));
    EXPECT_FALSE(hp->supported.contains(0x01));
    EXPECT_EQ(hp->enumeratedValues.at(0xDC), (std::vector<std::uint8_t>{0x00, 0x01, 0x02, 0x03}));
    EXPECT_EQ(hp->enumeratedValues.at(0xE0), (std::vector<std::uint8_t>{0x02}));
    EXPECT_EQ(hp->enumeratedValues.at(0xE1), (std::vector<std::uint8_t>{0x02, 0x03, 0x04, 0x0F, 0x10, 0x27}));
    EXPECT_EQ(hp->enumeratedValues.at(0xF4), (std::vector<std::uint8_t>{0x00, 0x01, 0x02, 0x0A, 0x0B, 0x11}));
    EXPECT_TRUE(hp->supported.contains(0xEE));
    EXPECT_TRUE(hp->supported.contains(0xFF));
}

}  // namespace
}  // namespace halvane::ddc_test
