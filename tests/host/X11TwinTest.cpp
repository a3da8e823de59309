// Two units of one monitor model and three outputs without an EDID on one X
// server: each output keeps its own EDID, key, name, remembered settings and
// brightness, and a watcher that starts changes nothing that is not asked of it.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "host/X11Session.h"
#include "support/Process.h"

namespace halvane::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Sets the shared server up anew with five outputs. The session's three-output list in ids_ no
// longer matches it, so these tests take IDs from listed_.
class X11Twins : public X11Session {
protected:
    // DUMMY0 and DUMMY1: one model whose numeric serial is the maker's
    // placeholder; DUMMY1's serial text differs by its last character unless
    // `identical`. DUMMY2-4: no EDID.
    void SetUpDesk(bool identical) {
        first_ = edid("asus-vg27a.bin");
        // Byte 127 is written below, so the EDID must hold at least one full 128-byte block.
        ASSERT_GE(first_.size(), 128u);
        second_ = first_;
        if (!identical) {
            // The fourth descriptor starts at byte 108, and its text begins 5 bytes in. Index 11
            // of that text is the serial's last character.
            second_[108 + 5 + 11] = '9';  // "LCLMQS063808" becomes "LCLMQS063809"
            // The 128 bytes of a block sum to 0 mod 256. Raising one byte from '8' to '9' adds 1,
            // so the checksum byte must drop by 1.
            second_[127] = static_cast<std::uint8_t>(second_[127] - 1);
        }
        ASSERT_TRUE(server_->arrangeDummyOutputs(5, standardModelines()));
        ASSERT_TRUE(server_->setEDID("DUMMY0", first_));
        ASSERT_TRUE(server_->setEDID("DUMMY1", second_));
        for (const char* output : {"DUMMY2", "DUMMY3", "DUMMY4"}) ASSERT_TRUE(server_->setEDID(output, {}));
        // listed_ is taken to follow output order: entry i is DUMMYi, as the keys check below
        // relies on.
        auto list = cli({"list", "--json"});
        ASSERT_EQ(list.status, 0) << list.err;
        listed_ = json::parse(list.out)["displays"];
        ASSERT_EQ(listed_.size(), 5u) << list.out;
    }
    // The CLI takes the numeric display ID as text.
    std::string id(std::size_t index) const { return std::to_string(listed_[index]["id"].get<unsigned>()); }
    std::vector<std::string> keys() const {
        std::vector<std::string> keys;
        for (const auto& d : listed_) keys.push_back(d["key"]);
        return keys;
    }
    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions that
    // return void.
    std::vector<std::uint8_t> exported(std::size_t index) const {
        auto file = home_.home() / ("edid-" + std::to_string(index) + ".bin");
        auto run = cli({"edid", id(index), file.string()});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        auto text = readWhole(file);
        return {text.begin(), text.end()};
    }
    // xrandr's brightness of an output's ramp; -1 when it shows none.
    double brightnessOf(const std::string& output) const {
        // Finds the output's own line and then the first "Brightness: " after it. 12 is that
        // label's length, so atof reads the number, as in "0.40".
        auto verbose = server_->xrandr({"--verbose"}).out;
        auto at = verbose.find("\n" + output + " ");
        auto line = verbose.find("Brightness: ", at);
        return at == std::string::npos || line == std::string::npos ? -1 : std::atof(verbose.c_str() + line + 12);
    }

    std::vector<std::uint8_t> first_, second_;
    json listed_;
};

TEST_F(X11Twins, EachOutputHasItsOwnEdidKeyNameAndSettings) {
    HALVANE_SKIP_WITHOUT_TEST_DATA();
    SetUpDesk(false);
    // Both twins share this model part of the key. A '#' suffix carries the serial text, and
    // EDID-less outputs fall back to 0-0-0@connector.
    const std::string base = "1715-10018-16843009";
    EXPECT_EQ(keys(), (std::vector<std::string>{base + "#LCLMQS063808", base + "#LCLMQS063809", "0-0-0@DUMMY2",
                                                "0-0-0@DUMMY3", "0-0-0@DUMMY4"}));
    EXPECT_EQ(listed_[1]["twin"], "serial LCLMQS063809");
    EXPECT_EQ(listed_[3]["connector"], "DUMMY3");
    EXPECT_EQ(exported(0), first_);
    EXPECT_EQ(exported(1), second_);
    auto details = cli({"details", id(1), "--lang", "en"});
    EXPECT_NE(details.out.find("Persistent key      " + base + "#LCLMQS063809\n"), std::string::npos) << details.out;
    EXPECT_NE(details.out.find("Connector           DUMMY1\n"), std::string::npos) << details.out;

    // A name and a brightness land on the display they were given to.
    ASSERT_EQ(cli({"name", id(1), "Right twin"}).status, 0);
    ASSERT_EQ(cli({"name", id(3), "Middle"}).status, 0);
    auto list = cli({"list", "--lang", "en"}).out;
    // The unnamed twin keeps its model name. EDID-less outputs without a name show their
    // connector.
    EXPECT_NE(list.find("] VG27A  ("), std::string::npos) << list;
    EXPECT_NE(list.find("] Right twin  ("), std::string::npos) << list;
    EXPECT_NE(list.find("] Middle  ("), std::string::npos) << list;
    EXPECT_NE(list.find("] DUMMY2  ("), std::string::npos) << list;
    EXPECT_NE(list.find("] DUMMY4  ("), std::string::npos) << list;

    // Each of the five outputs gets its own record, even though two share a model and three have
    // no EDID.
    ASSERT_EQ(cli({"remember", "on", "--lang", "en"}).out, "Enabled, and recorded the current settings of 5 display(s)\n");
    // DUMMY3 has no EDID. Only its ramp should dim, which the next checks show against DUMMY2 and
    // DUMMY4.
    ASSERT_EQ(cli({"brightness", id(3), "40"}).status, 0);
    auto show = cli({"remember", "show", "--lang", "en"}).out;
    for (const auto& key : keys()) EXPECT_NE(show.find("[" + key + "]"), std::string::npos) << key << "\n" << show;
    EXPECT_DOUBLE_EQ(brightnessOf("DUMMY2"), 1.0);
    EXPECT_DOUBLE_EQ(brightnessOf("DUMMY3"), 0.4);
    EXPECT_DOUBLE_EQ(brightnessOf("DUMMY4"), 1.0);

    // A watcher that starts brings back each display's own record: nothing moves.
    std::vector<std::string> places;
    for (const char* output : {"DUMMY0", "DUMMY1", "DUMMY2", "DUMMY3", "DUMMY4"}) places.push_back(geometry(output));
    std::map<std::string, std::string> env = {{"HOME", home_.home().string()}, {"HALVANE_MACHINE", "x11"},
                                              {"DISPLAY", server_->display()}, {"LANG", "C.UTF-8"}};
    // The watcher gets only this environment, so the search path and sanitizer settings are copied
    // through.
    for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = std::getenv(keep)) env[keep] = value;
    auto out = home_.home() / "watch.out";
    pid_t watcher = spawnProgram({HALVANECTL, "watch", "--lang", "en"}, env, out, home_.home() / "watch.err", false);
    ASSERT_GT(watcher, 0);
    bool started = false;
    // Polls every 50 ms for up to 15 s. DUMMY4 is the last output restored, so its line shows that
    // start-up is done.
    for (auto waited = 0ms; waited < 15s && !started; waited += 50ms) {
        started = readWhole(out).find("start: restored DUMMY4") != std::string::npos;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(started) << readWhole(out) << readWhole(home_.home() / "watch.err");
    ::kill(watcher, SIGTERM);
    // A SIGTERM must end the watcher with status 0.
    EXPECT_EQ(waitForExit(watcher), 0) << readWhole(home_.home() / "watch.err");
    std::vector<std::string> after;
    for (const char* output : {"DUMMY0", "DUMMY1", "DUMMY2", "DUMMY3", "DUMMY4"}) after.push_back(geometry(output));
    EXPECT_EQ(after, places);
    EXPECT_DOUBLE_EQ(brightnessOf("DUMMY2"), 1.0);
    EXPECT_DOUBLE_EQ(brightnessOf("DUMMY3"), 0.4);
    EXPECT_DOUBLE_EQ(brightnessOf("DUMMY4"), 1.0);
    // Sets DUMMY3's ramp back to full so later tests on the shared server start undimmed.
    ASSERT_EQ(cli({"brightness", id(3), "100"}).status, 0);
}

TEST_F(X11Twins, IdenticalUnitsAreToldApartByTheirOutputs) {
    HALVANE_SKIP_WITHOUT_TEST_DATA();
    // With identical serial text, the serial cannot tell the two apart, so the key must fall back
    // to the connector name.
    SetUpDesk(true);
    const std::string base = "1715-10018-16843009";
    EXPECT_EQ(keys()[0], base + "@DUMMY0");
    EXPECT_EQ(keys()[1], base + "@DUMMY1");
    EXPECT_EQ(exported(1), second_);
    auto list = cli({"list", "--lang", "en"}).out;
    // Each twin's list line ends with its connector, which tells the two units apart.
    EXPECT_NE(list.find("/DUMMY0)\n"), std::string::npos) << list;
    EXPECT_NE(list.find("/DUMMY1)\n"), std::string::npos) << list;
}

}  // namespace
}  // namespace halvane::test
