// What is kept between runs about each DDC/CI monitor: its whole capabilities
// string and its timing, keyed by the EDID on its link, and files in the cache
// that cannot be trusted.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>

#include "core/ddc/DDCMonitorCache.h"
#include "core/ddc/DDCRegistry.h"
#include "core/displays/DisplayRegistry.h"
#include "core/picture/BrightnessEngine.h"
#include "core/services/L10n.h"
#include "os/Files.h"
#include "support/TestRig.h"

namespace halvane::ddc_monitor_cache_test {
namespace {

using sim::Json;
using Bytes = std::vector<std::uint8_t>;

const std::string kCaps = "(prot(monitor)model(Kept)vcp(10 12 60(0F 11 1B) 62)mccs_ver(2.2))";

Bytes edid(std::uint8_t serial) {
    Bytes block(128, 0);
    Bytes head = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x4C, 0x2D, 0xF0, 0x0F, serial};
    std::copy(head.begin(), head.end(), block.begin());
    return block;
}

std::string hex(const Bytes& bytes) {
    std::string text;
    for (auto b : bytes) text += fmt::format("{:02x}", b);
    return text;
}

Json ddcMonitor(std::uint8_t serial, Json extra = Json::object()) {
    Json m = {{"strictTiming", true},
              {"vcp", {{"10", {40, 100}}, {"60", {0x0F, 0}}}},
              {"capabilities", kCaps},
              {"edid", hex(edid(serial))}};
    m.update(extra);
    return m;
}

class DDCMonitorCacheTest : public testing::Test {
protected:
    void start(Json monitor) {
        test::resetUserState();
        machine_.reset();
        machine_ = std::make_unique<test::TestMachine>(
            Json{{"system", {{"preferredLanguages", {"en"}}, {"linuxDDC", true}}},
                 {"displays",
                  {{{"id", 2}, {"vendor", 10}, {"model", 20}, {"serial", 1}, {"screen", {{"name", "Left"}}},
                    {"coreDisplay", {{"kDisplayTransportType", 3}}}}}},
                 {"monitors", {std::move(monitor)}}}
                .dump());
        machine_->virtualClock().advance(std::chrono::seconds(1));
        L10n::setTransientOverride(Language::english);
        DDCRegistry::shared().invalidate();
    }
    DisplayInfo left() { return DisplayRegistry::shared().onlineDisplays().at(0); }
    // Capabilities requests on the wire so far.
    std::size_t capabilityRequests() const {
        std::size_t n = 0;
        for (const auto& line : machine_->traceLines()) n += line.find("data=0x51 [83 f3") != std::string::npos;
        return n;
    }
    std::unique_ptr<test::TestMachine> machine_;
};

TEST_F(DDCMonitorCacheTest, AWholeStringIsReadOnceUntilRefreshedOrTheEDIDChanges) {
    start(ddcMonitor(1));
    {
        DDCRegistry run;
        auto caps = run.capabilities(left());
        ASSERT_TRUE(caps);
        EXPECT_EQ(caps->model, "Kept");
    }
    auto requests = capabilityRequests();
    EXPECT_GT(requests, 2u);
    EXPECT_EQ(DDCMonitorCache::load(edid(1)).capabilities, kCaps);

    // The next run finds it kept: not a byte on the wire, the same answer.
    {
        DDCRegistry run;
        auto caps = run.capabilities(left());
        ASSERT_TRUE(caps);
        EXPECT_EQ(caps->raw, kCaps);
        EXPECT_EQ(run.capabilitiesText(left()), (CapabilitiesRead{kCaps, true}));
        EXPECT_EQ(capabilityRequests(), requests);
        // Asked to, it reads the monitor again and keeps what it says now.
        machine_->rig().rig().update([](Json& doc) { doc["monitors"][0]["capabilities"] = "(vcp(10)model(New))"; });
        EXPECT_EQ(run.capabilitiesText(left(), true), (CapabilitiesRead{"(vcp(10)model(New))", true}));
        EXPECT_GT(capabilityRequests(), requests);
        EXPECT_EQ(run.capabilities(left())->model, "New");
    }
    EXPECT_EQ(DDCMonitorCache::load(edid(1)).capabilities, "(vcp(10)model(New))");

    // Another monitor on the same link (another EDID) is read afresh.
    machine_->rig().rig().update([](Json& doc) {
        doc["monitors"][0]["edid"] = hex(edid(2));
        doc["monitors"][0]["capabilities"] = kCaps;
    });
    requests = capabilityRequests();
    DDCRegistry run;
    EXPECT_EQ(run.capabilities(left())->model, "Kept");
    EXPECT_GT(capabilityRequests(), requests);
    EXPECT_EQ(DDCMonitorCache::load(edid(2)).capabilities, kCaps);
    EXPECT_EQ(DDCMonitorCache::load(edid(1)).capabilities, "(vcp(10)model(New))");
}

TEST_F(DDCMonitorCacheTest, AStringThatEndedEarlyIsNeitherKeptNorActedOn) {
    start(ddcMonitor(1, {{"faults", {{"failChunk", {{"index", 1}, {"times", 4}}}}}}));
    DDCRegistry run;
    EXPECT_FALSE(run.capabilities(left()));
    EXPECT_TRUE(run.capabilitiesIncomplete(left()));
    EXPECT_EQ(run.capabilitiesText(left()), (CapabilitiesRead{kCaps.substr(0, 32), false}));
    EXPECT_EQ(machine_->logEntries().back(), "ERROR capabilities read for Left ended after 32 bytes");
    EXPECT_EQ(DDCMonitorCache::load(edid(1)).capabilities, std::nullopt);

    // The monitor answers in full on the next run: that string is kept.
    DDCRegistry next;
    EXPECT_TRUE(next.capabilities(left()));
    EXPECT_FALSE(next.capabilitiesIncomplete(left()));
    EXPECT_EQ(DDCMonitorCache::load(edid(1)).capabilities, kCaps);
    // A refresh that ends early leaves the kept string alone.
    machine_->rig().rig().update(
        [](Json& doc) { doc["monitors"][0]["faults"] = {{"failChunk", {{"index", 0}, {"times", 4}}}}; });
    EXPECT_TRUE(next.capabilitiesText(left(), true));
    EXPECT_EQ(DDCMonitorCache::load(edid(1)).capabilities, kCaps);
}

TEST_F(DDCMonitorCacheTest, UntrustworthyFilesAreIgnoredAndRewritten) {
    auto file = [] { return DDCMonitorCache::fileFor(edid(1)); };
    auto good = [](Json change) {
        Json record = {{"edid", hex(edid(1))},
                       {"capabilities", "(vcp(10)model(Planted))"},
                       {"pacing", {{"marginMicroseconds", 1500}, {"cleanReads", 3}}}};
        record.merge_patch(change);
        return record.dump();
    };
    auto notUTF8 = [](std::string text) { return text.replace(text.find("XX"), 2, "\xff\xfe"); };
    struct Case {
        std::string name;
        std::string contents;
        bool pacingKept = false;
    } cases[] = {
        {"empty", ""},
        {"not JSON", "{\"edid\": "},
        {"an array", "[1, 2, 3]"},
        {"another monitor's", good({{"edid", hex(edid(9))}})},
        {"EDID in capitals", good({{"edid", fmt::format("{}", hex(edid(1)).replace(2, 2, "FF"))}})},
        {"capabilities not a string", good({{"capabilities", 7}}), true},
        {"capabilities too long", good({{"capabilities", std::string(7000, 'x')}}), true},
        // Bytes that are not UTF-8 inside a string: not JSON at all.
        {"capabilities not UTF-8", notUTF8(good({{"capabilities", "(vcp(10)model(XX))"}}))},
        {"deep nesting", std::string(100000, '[') + std::string(100000, ']')},
        {"huge", good({{"pad", std::string(100 * 1024, ' ')}})},
        {"negative margin", good({{"capabilities", nullptr}, {"pacing", {{"marginMicroseconds", -5}}}})},
        {"margin beyond the cap", good({{"capabilities", nullptr}, {"pacing", {{"marginMicroseconds", 1e12}}}})},
        {"retry beyond the cap",
         good({{"capabilities", nullptr}, {"pacing", {{"retriedAtMicroseconds", 18446744073709551615ull}}}})},
        {"a count of reads, which is not kept", good({{"capabilities", nullptr}, {"pacing", {{"cleanReads", 512}}}}), true},
        {"learnt at no time", good({{"capabilities", nullptr}, {"pacing", {{"learntAt", "soon"}}}}), true},
    };
    for (const auto& c : cases) {
        start(ddcMonitor(1));
        std::filesystem::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary) << c.contents;
        DDCRegistry run;
        auto requests = capabilityRequests();
        auto caps = run.capabilities(left());
        ASSERT_TRUE(caps) << c.name;
        EXPECT_EQ(caps->raw, kCaps) << c.name;
        EXPECT_GT(capabilityRequests(), requests) << c.name << ": the monitor is asked";
        auto kept = DDCMonitorCache::load(edid(1));
        EXPECT_EQ(kept.capabilities, kCaps) << c.name << ": rewritten";
        EXPECT_EQ(kept.pacing.margin.count(), c.pacingKept ? 1500 : 0) << c.name;
    }

    // Something other than a file stands there: the monitor is asked, nothing breaks.
    for (auto make : {+[](const std::filesystem::path& p) { std::filesystem::create_directories(p); },
                      +[](const std::filesystem::path& p) { ::mkfifo(p.c_str(), 0600); },
                      +[](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); }}) {
        start(ddcMonitor(1));
        std::filesystem::create_directories(file().parent_path());
        make(file());
        DDCRegistry run;
        ASSERT_TRUE(run.capabilities(left()));
        EXPECT_EQ(run.capabilities(left())->raw, kCaps);
    }
}

TEST_F(DDCMonitorCacheTest, TimingLearntInOneRunIsUsedInTheNext) {
    start(ddcMonitor(1, {{"jitterMicroseconds", 2000}}));
    {
        DDCRegistry run;
        ASSERT_TRUE(run.capabilities(left()));
        auto service = run.service(left());
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(service->read(VCP::brightness));
        EXPECT_EQ(service->pacing().margin, std::chrono::milliseconds(2));
    }
    auto kept = DDCMonitorCache::load(edid(1)).pacing;
    EXPECT_EQ(kept.margin, std::chrono::milliseconds(2));
    DDCRegistry next;
    EXPECT_EQ(next.service(left())->pacing(), kept);
    // Reads that teach nothing new leave the file alone.
    auto contents = [] { return os::readRegularFile(DDCMonitorCache::fileFor(edid(1)), 1 << 16).bytes; };
    auto written = contents();
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(next.service(left())->read(VCP::brightness));
    EXPECT_EQ(contents(), written);
    // A monitor left alone for hours is met with its margin eased back down.
    machine_->virtualClock().advance(std::chrono::minutes(30));
    EXPECT_EQ(DDCMonitorCache::load(edid(1)).pacing.margin, std::chrono::milliseconds(2));
    machine_->virtualClock().advance(std::chrono::hours(3));
    EXPECT_EQ(DDCMonitorCache::load(edid(1)).pacing.margin, std::chrono::milliseconds(0));

    // A monitor without an EDID on its link keeps nothing.
    start(ddcMonitor(1, {{"jitterMicroseconds", 2000}}));
    machine_->rig().rig().update([](Json& doc) { doc["monitors"][0].erase("edid"); });
    DDCRegistry bare;
    ASSERT_TRUE(bare.capabilities(left()));
    EXPECT_FALSE(std::filesystem::exists(DDCMonitorCache::fileFor(edid(1)).parent_path()));
}

// Another process holding the monitor's file never holds up a command: the
// change is given up after a bounded wait, the answer still comes from the
// monitor.
TEST_F(DDCMonitorCacheTest, AHeldFileLockIsWaitedForAWhileOnly) {
    start(ddcMonitor(1));
    auto file = DDCMonitorCache::fileFor(edid(1));
    std::filesystem::create_directories(file.parent_path());
    os::FileLock stranger(file);
    ASSERT_TRUE(stranger.held());
    auto before = machine_->virtualClock().uptime();
    DDCRegistry run;
    auto caps = run.capabilities(left());
    ASSERT_TRUE(caps);
    EXPECT_EQ(caps->raw, kCaps);
    EXPECT_LT(machine_->virtualClock().uptime() - before, std::chrono::seconds(3));
    EXPECT_EQ(DDCMonitorCache::load(edid(1)).capabilities, std::nullopt);
}

// The rig keeps to the protocol unless its file asks for the Linux machines'
// behaviour: nothing is kept, every run reads the monitor.
TEST_F(DDCMonitorCacheTest, TheRigKeepsNothingUnlessAsked) {
    start(ddcMonitor(1, {{"jitterMicroseconds", 2000}}));
    machine_->rig().rig().update([](Json& doc) { doc["system"].erase("linuxDDC"); });
    for (int run = 0; run < 2; ++run) {
        auto requests = capabilityRequests();
        DDCRegistry registry;
        ASSERT_TRUE(registry.capabilities(left()));
        EXPECT_GT(capabilityRequests(), requests);
        EXPECT_EQ(registry.service(left())->pacing(), DDCPacing{});
        EXPECT_FALSE(registry.keptCapabilities(left()));
    }
    EXPECT_FALSE(std::filesystem::exists(DDCMonitorCache::fileFor(edid(1)).parent_path()));
}

TEST_F(DDCMonitorCacheTest, CapabilitiesThatMisledACommandAreReadAgain) {
    start(ddcMonitor(1));
    ASSERT_TRUE(DDCRegistry::shared().capabilities(left()));
    ASSERT_EQ(DDCMonitorCache::load(edid(1)).capabilities, kCaps);
    DDCRegistry::shared().invalidate();
    // Brightness goes by the kept string: no read of the monitor decides it.
    auto reads = machine_->traceLines().size();
    BrightnessEngine first;
    EXPECT_EQ(first.channel(left()), BrightnessChannel::ddc);
    EXPECT_EQ(machine_->traceLines().size(), reads);
    ASSERT_TRUE(first.setBrightness(0.5, left()));

    // Next run: the kept string says brightness goes over DDC, but the monitor
    // no longer answers for it.
    machine_->rig().rig().update([](Json& doc) { doc["monitors"][0]["faults"] = {{"nakWrites", true}}; });
    DDCRegistry::shared().invalidate();
    BrightnessEngine second;
    EXPECT_FALSE(second.setBrightness(0.6, left()));
    EXPECT_EQ(DDCMonitorCache::load(edid(1)).capabilities, std::nullopt);
    EXPECT_EQ(machine_->logEntries().back(), "INFO kept capabilities for Left did not hold; they are read again");

    // The run after that asks the monitor: a read of the feature itself, not
    // the whole string, which a later caps reads and keeps.
    machine_->rig().rig().update([](Json& doc) { doc["monitors"][0].erase("faults"); });
    DDCRegistry::shared().invalidate();
    auto requests = capabilityRequests();
    BrightnessEngine third;
    EXPECT_TRUE(third.setBrightness(0.7, left()));
    EXPECT_EQ(capabilityRequests(), requests);
    EXPECT_EQ(DDCMonitorCache::load(edid(1)).capabilities, std::nullopt);
    EXPECT_EQ(DDCRegistry::shared().capabilitiesText(left(), true), (CapabilitiesRead{kCaps, true}));
    EXPECT_EQ(DDCMonitorCache::load(edid(1)).capabilities, kCaps);
    DDCRegistry::shared().invalidate();
}

}  // namespace
}  // namespace halvane::ddc_monitor_cache_test
