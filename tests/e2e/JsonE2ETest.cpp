// --json: every command, on the default rig and on one with the awkward cases,
// read back by Python's own JSON parser and checked against the schema in
// docs/, the same in both languages but for the translated "message" members.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "os/PropertyListFile.h"
#include "support/Cli.h"
#include "support/Process.h"

namespace halvane::test::json_e2e {
namespace {

using nlohmann::json;

struct Row {
    std::vector<std::string> args;
    int status = 0;
};

// One command line run in one language: its status, its raw standard output
// and the document Python read from it.
struct Outcome {
    int status = -1;
    std::string out;
    json document;
};

// Every command that reports or changes something, in an order that leaves
// each its subject: a preset to apply before it is deleted, a display switched
// off before `on`.
std::vector<Row> everyCommand() {
    return {
        {{}},
        {{"help"}},
        {{"list"}},
        {{"diag"}},
        {{"modes", "1"}},
        {{"modes", "2", "--all"}},
        {{"details", "1"}},
        {{"details", "3"}},
        {{"details", "4"}},
        {{"edid", "3"}},
        {{"edid", "4"}, 1},
        {{"caps", "3"}},
        {{"caps", "4"}, 1},
        {{"vcp", "2", "0x10"}},
        {{"vcp", "2", "14"}, 1},
        {{"brightness", "1"}},
        {{"brightness", "2"}},
        {{"brightness", "4"}},
        {{"brightness", "2", "40"}},
        {{"brightness", "2", "150"}, 1},
        {{"contrast", "3"}},
        {{"contrast", "3", "55"}},
        {{"contrast", "4"}, 1},
        {{"warmth", "1"}},
        {{"warmth", "1", "30"}},
        {{"volume", "1"}},
        {{"volume", "2"}},
        {{"volume", "3", "20"}},
        {{"mute", "2"}},
        {{"mute", "2", "on"}},
        {{"mute", "2", "ON"}, 1},
        {{"input", "2"}},
        {{"input", "4"}},
        {{"input", "2", "hdmi1"}},
        {{"input", "2", "hdmi 1"}, 1},
        {{"audio"}},
        {{"color", "1"}},
        {{"color", "1", "srgb"}},
        {{"color", "1", "nothing-like-it"}, 1},
        {{"name", "2"}},
        {{"follow", "2"}},
        {{"follow", "2", "on"}},
        {{"protect", "2", "on"}},
        {{"set-mode", "1", "cgs:0"}},
        {{"set-mode", "1", "cgs:999"}, 1},
        {{"rotate-probe", "3"}},
        {{"rotate", "3", "90"}},
        {{"power", "2", "standby"}},
        {{"main", "3"}},
        {{"arrange", "tile"}},
        {{"arrange", "2", "left", "1"}},
        {{"arrange", "2", "up"}, 1},
        {{"capture", "1", "~"}},
        {{"hidpi", "2"}},
        {{"preset", "save", "Desk"}},
        {{"preset", "list"}},
        {{"preset", "apply", "desk"}},
        {{"preset", "delete", "Desk"}},
        {{"preset", "apply", "Desk"}, 1},
        {{"remember", "on"}},
        {{"remember", "show"}},
        {{"remember", "clear"}},
        {{"remember", "off"}},
        {{"off", "3"}},
        {{"list"}},
        {{"layout"}},
        {{"on", "nothing-like-it"}, 1},
        {{"on"}},
        {{"compat"}},
        {{"updatecheck"}},
        {{"log", "4"}},
        {{"log", "0"}},
        {{"sleep"}},
        {{"brightness", "99"}, 1},
        {{"nonsense"}, 1},
    };
}

std::string hex(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

// A base EDID block of the default rig's QHD monitor (vendor 0x2e74, product
// 0x2436) whose product-name descriptor holds `name` (at most 13 bytes).
std::string edidNamed(const std::string& name) {
    std::string edid(128, '\0');
    const std::string start("\x00\xff\xff\xff\xff\xff\xff\x00\x2e\x74\x36\x24", 12);
    edid.replace(0, start.size(), start);
    edid[18] = 1, edid[19] = 4;
    edid[54 + 3] = '\xfc';
    auto text = name + "\n";
    text.resize(13, ' ');
    edid.replace(54 + 5, text.size(), text);
    return edid;
}

const std::string kScreenName = "Desk\u009b\x1b[1m\n27";
const std::string kStoredName = "Evil\u009b31mRed\tLine2\x7f";
const std::string kEDIDName = "Q\xff\xfe\x1b[2J";
const std::string kCapabilities = "(prot(monitor)\x1b]0;pwned\x07vcp(10 12 60(0F 11)))";

// The default rig with what real desks bring: a monitor without EDID (2), an
// EDID name of broken bytes and controls and a capabilities string with
// controls (3), a stored name with controls (3), names from the screen with
// controls (2), the AirPlay display (4), and a display that `off` switches
// off first (5).
json awkwardRig() {
    auto rig = defaultRig();
    rig["monitors"][1].erase("edid");
    rig["displays"][1]["screen"]["name"] = kScreenName;
    rig["monitors"][2]["capabilities"] = kCapabilities;
    rig["monitors"][2]["edid"] = hex(edidNamed(kEDIDName));
    auto spare = rig["displays"][3];
    spare["id"] = 5;
    spare["serial"] = 5005;
    spare["screen"]["name"] = "Spare";
    spare["bounds"]["x"] = 20000;
    rig["displays"].push_back(spare);
    return rig;
}

void storeNames(const CliHome& home, const os::PropertyDictionary& names) {
    std::filesystem::create_directories(home.home() / "Library/Preferences");
    std::ofstream(home.home() / "Library/Preferences/com.tarnwick.halvane.settings.plist")
        << os::encodePropertyList(os::PropertyDictionary{{"displayNameOverrides", names}});
}

// The document as both languages must give it: translated messages out, and
// what differs between two runs anyway (the scratch home, preset identifiers,
// clock times) written the same way.
json comparable(const json& value, const std::string& home) {
    if (value.is_object()) {
        json result = json::object();
        for (const auto& [key, member] : value.items())
            if (key != "message") result[key] = comparable(member, home);
        return result;
    }
    if (value.is_array()) {
        json result = json::array();
        for (const auto& element : value) result.push_back(comparable(element, home));
        return result;
    }
    if (!value.is_string()) return value;
    auto text = value.get<std::string>();
    for (auto at = text.find(home); at != std::string::npos; at = text.find(home)) text.replace(at, home.size(), "~");
    static const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    static const std::regex captured("\\d{4}-\\d\\d-\\d\\d at \\d\\d\\.\\d\\d\\.\\d\\d");
    static const std::regex logged("^\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}");
    text = std::regex_replace(text, uuid, "<uuid>");
    text = std::regex_replace(text, captured, "<time>");
    return std::regex_replace(text, logged, "<time>");
}

// No placeholder of the text output stands in for an absent value.
void expectNoDashes(const json& value, const std::string& where) {
    if (value.is_structured()) {
        for (const auto& [key, member] : value.items()) expectNoDashes(member, where + "/" + key);
    } else if (value.is_string()) {
        EXPECT_NE(value.get<std::string>(), "—") << where;
    }
}

// Runs every row in both languages, each language in a home of its own set up
// by `prepare`; checks each document against the schema and the two
// languages against each other. Returns the English outcomes by command line;
// a line that runs again is "<line> #2", "#3" the time after.
std::map<std::string, Outcome> runInBothLanguages(const json& rig, const std::vector<Row>& rows,
                                                  const std::function<void(const CliHome&)>& prepare) {
    auto folder = scratchFolder("halvane-json");
    auto fileOf = [&](const std::string& language, std::size_t row) {
        return (folder / fmt::format("{}-{:02}.json", language, row)).string();
    };
    std::map<std::string, std::vector<Outcome>> byLanguage = {{"en", {}}, {"zh", {}}};
    std::map<std::string, std::string> homes = {{"en", ""}, {"zh", ""}};
    // The two languages side by side, each on a desk of its own: the runs
    // mostly wait out DDC/CI timing.
    auto runAll = [&](const std::string& language) {
        CliHome home(rig);
        prepare(home);
        homes.at(language) = home.home().string();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            auto args = rows[i].args;
            args.insert(args.end(), {"--json", "--lang", language});
            auto run = home.run(args);
            std::ofstream(fileOf(language, i), std::ios::binary) << run.out;
            byLanguage.at(language).push_back({run.status, run.out, nullptr});
        }
    };
    std::thread chinese(runAll, "zh");
    runAll("en");
    chinese.join();
    std::vector<std::string> files;
    for (const auto& language : {"en", "zh"})
        for (std::size_t i = 0; i < rows.size(); ++i) files.push_back(fileOf(language, i));

    // Python's parser and a validator that knows nothing of this program.
    std::vector<std::string> argv = {"/usr/bin/python3", HALVANE_SOURCE_DIR "/tests/scripts/validate-json.py",
                                     HALVANE_SOURCE_DIR "/docs/json-schema.json"};
    argv.insert(argv.end(), files.begin(), files.end());
    auto validated = runProgram(argv);
    std::filesystem::remove_all(folder);
    EXPECT_EQ(validated.status, 0) << validated.err;
    if (validated.status != 0) return {};
    auto results = json::parse(validated.out);

    std::map<std::string, Outcome> english;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto line = fmt::format("{}", fmt::join(rows[i].args, " "));
        for (auto& [language, outcomes] : byLanguage) {
            auto& outcome = outcomes[i];
            const auto& result = results.at(fileOf(language, i));
            SCOPED_TRACE(language + ": " + line + "\n" + outcome.out);
            EXPECT_EQ(outcome.status, rows[i].status);
            EXPECT_EQ(result["problems"], json::array());
            outcome.document = result["document"];
            // An error document exactly when the status says so.
            EXPECT_EQ(outcome.document.contains("error"), outcome.status != 0);
            // Nothing that could drive a terminal, even inside strings.
            EXPECT_EQ(outcome.out.find_first_of(std::string("\x1b\x07\x7f", 3)), std::string::npos);
            EXPECT_EQ(outcome.out.find("\xc2\x9b"), std::string::npos);
            expectNoDashes(outcome.document, "");
        }
        const auto& en = byLanguage["en"][i].document;
        const auto& zh = byLanguage["zh"][i].document;
        EXPECT_EQ(comparable(en, homes["en"]), comparable(zh, homes["zh"])) << line;
        auto key = line;
        for (int again = 2; english.contains(key); ++again) key = fmt::format("{} #{}", line, again);
        english[key] = byLanguage["en"][i];
    }
    return english;
}

const json& displayWithID(const json& list, int id) {
    for (const auto& display : list)
        if (display["id"] == id) return display;
    static const json none;
    return none;
}

TEST(JsonE2E, EveryCommandOnTheDefaultRigMatchesTheSchemaInBothLanguages) {
    auto outcomes = runInBothLanguages(defaultRig(), everyCommand(), [](const CliHome&) {});
    ASSERT_FALSE(outcomes.empty());

    // Numbers as numbers: IDs, levels, codes with their hexadecimal form.
    const auto& list = outcomes["list"].document;
    EXPECT_EQ(list["displays"].size(), 4u);
    EXPECT_EQ(displayWithID(list["displays"], 1)["currentMode"]["id"], "cgs:2");
    EXPECT_EQ(outcomes["brightness 1"].document["level"], 80.0);
    EXPECT_EQ(outcomes["brightness 2"].document["channel"], "ddc");
    EXPECT_EQ(outcomes["brightness 2"].document["maximum"], 100);
    EXPECT_EQ(outcomes["brightness 2 40"].document["level"], 40.0);
    EXPECT_EQ(outcomes["vcp 2 0x10"].document["codeHex"], "0x10");
    EXPECT_EQ(outcomes["vcp 2 0x10"].document["code"], 16);
    EXPECT_EQ(outcomes["input 2 hdmi1"].document["input"], json({{"code", 17}, {"codeHex", "0x11"}, {"label", "HDMI 1"}}));
    // The AirPlay display is dimmed in software.
    EXPECT_EQ(outcomes["brightness 4"].document["channel"], "gamma");
    EXPECT_EQ(outcomes["brightness 99"].document["error"]["code"], "no-such-display");
    EXPECT_EQ(outcomes["brightness 99"].document["error"]["available"].size(), 4u);
    EXPECT_EQ(outcomes["contrast 4"].document["error"]["code"], "no-ddc");
    // What a change changed: the display switched off, and back on.
    EXPECT_EQ(outcomes["off 3"].document["display"]["id"], 3);
    EXPECT_EQ(outcomes["list #2"].document["displays"].size(), 3u);
    EXPECT_TRUE(displayWithID(outcomes["list #2"].document["displays"], 3).is_null());
    EXPECT_EQ(outcomes["on"].document["turnedOn"], json::parse(R"([{"id": 3, "name": "Kestrel QHD 27", "key": "11892-9270-0"}])"));
    EXPECT_EQ(outcomes["log 0"].document["lines"], json::array());
}

TEST(JsonE2E, AwkwardDisplaysCarryTheirRealTextAndAbsentValues) {
    auto rows = everyCommand();
    // The spare display is off before anything else runs, and named with
    // broken bytes late, so that the last rows show the stored form.
    rows.insert(rows.begin(), Row{{"off", "5"}});
    rows.push_back(Row{{"name", "1", "\xff\xfe bad"}});
    rows.push_back(Row{{"list"}});
    // Its speakers are no longer found under the stored name: the volume goes
    // to the monitor, which has none.
    for (auto& row : rows)
        if (row.args == std::vector<std::string>{"volume", "3", "20"}) row.status = 1;
    auto outcomes = runInBothLanguages(awkwardRig(), rows, [](const CliHome& home) {
        storeNames(home, os::PropertyDictionary{{"11892-9270-0", kStoredName}});
    });
    ASSERT_FALSE(outcomes.empty());

    EXPECT_EQ(outcomes["off 5"].document["outcome"], "slept");
    EXPECT_TRUE(displayWithID(outcomes["list"].document["displays"], 5).is_null());
    // The last `list` runs after `on` and the rename.
    const auto& displays = outcomes["list #3"].document["displays"];
    EXPECT_EQ(displayWithID(displays, 5)["name"], "Spare");
    EXPECT_EQ(displayWithID(displays, 1)["name"], "\uFFFD\uFFFD bad");
    EXPECT_EQ(displayWithID(displays, 2)["name"], kScreenName);
    EXPECT_EQ(displayWithID(displays, 3)["name"], kStoredName);
    EXPECT_EQ(displayWithID(displays, 4)["connection"]["kind"], "airPlay");
    EXPECT_EQ(outcomes["name 1 \xff\xfe bad"].document["customName"], "\uFFFD\uFFFD bad");

    // No EDID: an error for `edid`, an absent block in `details`.
    EXPECT_EQ(outcomes["details 3"].document["display"]["edid"]["summary"]["modelName"], "Q\uFFFD\uFFFD\x1b[2J");
    EXPECT_EQ(outcomes["edid 3"].document["summary"]["modelName"], "Q\uFFFD\uFFFD\x1b[2J");
    EXPECT_EQ(outcomes["caps 3"].document["raw"], kCapabilities);
    EXPECT_EQ(outcomes["caps 3"].document["parsed"]["codes"].size(), 3u);
    auto noEDID = CliHome(awkwardRig()).run({"details", "2", "--json"});
    EXPECT_EQ(json::parse(noEDID.out)["display"]["edid"], json({{"present", false}}));
    EXPECT_EQ(json::parse(CliHome(awkwardRig()).run({"edid", "2", "--json"}).out)["error"]["code"], "no-edid");

    // The switched-off displays came back through `on`.
    EXPECT_EQ(outcomes["on"].document["turnedOn"].size(), 2u);
    EXPECT_TRUE(displayWithID(outcomes["on"].document["turnedOn"], 5).is_object());
    // The AirPlay display has no input to read and no DDC link.
    EXPECT_FALSE(outcomes["input 4"].document.contains("current"));
    EXPECT_FALSE(displayWithID(outcomes["diag"].document["displays"], 4).contains("input"));
}

TEST(JsonE2E, AnErrorIsTextOnStandardErrorAndOneDocumentOnStandardOutput) {
    CliHome home(defaultRig());
    auto run = home.run({"--json", "brightness", "2", "abc", "--lang", "en"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Brightness needs a number from 0 to 100, got “abc”\n");
    EXPECT_EQ(json::parse(run.out),
              json({{"schema", 1},
                    {"command", "brightness"},
                    {"error", {{"code", "not-a-number"}, {"message", "Brightness needs a number from 0 to 100, got “abc”"}}}}));
    // Without the option nothing changes: the text on standard output.
    run = home.run({"brightness", "2", "abc", "--lang", "en"});
    EXPECT_EQ(run.out, "Brightness needs a number from 0 to 100, got “abc”\n");
    EXPECT_EQ(run.err, "");
    // A synonym reports under the command's first word.
    EXPECT_EQ(json::parse(home.run({"disconnect", "3", "--json"}).out)["command"], "off");
    // Before any command: no machine to drive.
    for (const auto& env : {std::map<std::string, std::string>{{"HALVANE_MACHINE", "abacus"}},
                            std::map<std::string, std::string>{{"HALVANE_RIG", (home.home() / "none.json").string()}}}) {
        run = home.run({"list", "--json"}, env);
        EXPECT_EQ(run.status, 1);
        auto document = json::parse(run.out);
        EXPECT_EQ(document["error"]["code"], "no-machine") << run.out;
        EXPECT_EQ("halvanectl: " + document["error"]["message"].get<std::string>() + "\n", run.err);
    }
}

}  // namespace
}  // namespace halvane::test::json_e2e
