// The rig file itself: state that persists, and saves that never tear.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <algorithm>
#include <fstream>

#include "sim/RigFile.h"
#include "support/TestRig.h"

namespace halvane::rig_file_test {
namespace {

using sim::Json;
using sim::RigFile;

std::filesystem::path freshRig(const std::string& name, const Json& content) {
    auto path = test::testHome() / "rigfiles" / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << content.dump();
    return path;
}

TEST(RigFileTest, TheEmbeddedDefaultIsAValidRig) {
    auto doc = RigFile::parse(sim::defaultRigText(), "default");
    EXPECT_EQ(doc["displays"].size(), 4u);
    EXPECT_EQ(doc["monitors"].size(), 3u);
}

TEST(RigFileTest, ChangesPersistForTheNextReader) {
    auto path = freshRig("persist.json", {{"displays", {{{"id", 2}, {"rotation", 0}}}}});
    auto rig = RigFile::open(path);
    rig.update([](Json& doc) { doc["displays"][0]["rotation"] = 90; });
    EXPECT_EQ(rig.doc()["displays"][0]["rotation"], 90);
    EXPECT_EQ(RigFile::open(path).doc()["displays"][0]["rotation"], 90);
}

TEST(RigFileTest, AChangeAppliesToWhatIsOnDiskNow) {
    auto path = freshRig("merge.json", {{"a", 1}, {"b", 1}});
    auto first = RigFile::open(path);
    auto second = RigFile::open(path);
    first.update([](Json& doc) { doc["a"] = 2; });
    second.update([](Json& doc) { doc["b"] = 2; });  // does not undo the first change
    auto now = RigFile::open(path).doc();
    EXPECT_EQ(now["a"], 2);
    EXPECT_EQ(now["b"], 2);
}

std::string contentOf(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RigFileTest, ABrokenFileIsNeverWrittenOver) {
    auto path = freshRig("broken.json", {{"a", 1}});
    auto rig = RigFile::open(path);
    std::ofstream(path, std::ios::trunc) << "{ not json";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(rig.update([](Json& doc) { doc["a"] = 2; }));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("the change was not made"), std::string::npos);
    EXPECT_EQ(contentOf(path), "{ not json");
    EXPECT_EQ(rig.doc()["a"], 1);  // the change failed everywhere
}

// A change that cannot take the rig's lock or cannot be saved fails, and
// leaves the file and this process's view as they were.
TEST(RigFileTest, AChangeWithoutItsLockOrSaveFails) {
    auto path = freshRig("unlockable.json", {{"a", 1}});
    auto rig = RigFile::open(path);
    std::filesystem::create_directories(path.string() + ".lock");  // the lock file cannot be opened
    testing::internal::CaptureStderr();
    EXPECT_FALSE(rig.update([](Json& doc) { doc["a"] = 2; }));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot lock the rig file " + path.string()),
              std::string::npos);
    EXPECT_EQ(rig.doc()["a"], 1);
    EXPECT_EQ(RigFile::open(path).doc()["a"], 1);
    std::filesystem::remove(path.string() + ".lock");

    // No room to save (even for root): the file size limit stops the write.
    pid_t pid = ::fork();
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4, 4};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::freopen("/dev/null", "w", stderr);
        bool saved = rig.update([](Json& doc) { doc["a"] = 3; });
        ::_exit(!saved && rig.doc()["a"] == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(RigFile::open(path).doc()["a"], 1);
    EXPECT_TRUE(rig.update([](Json& doc) { doc["a"] = 4; }));
    EXPECT_EQ(RigFile::open(path).doc()["a"], 4);
}

// Every platform call that changes the rig fails when the change cannot be
// recorded, and leaves the rig as it was.
TEST(RigFileTest, PlatformCallsFailWhenTheirChangeCannotBeRecorded) {
    test::TestMachine machine(R"({"displays": [{"id": 1, "systemBrightness": 0.5, "bounds": {"x": 0, "y": 0}}],
                                  "monitors": [{"vcp": {"10": [20, 100]}}]})");
    auto& rig = machine.rig();
    std::filesystem::create_directories(machine.folder() / "rig.json.lock");
    testing::internal::CaptureStderr();
    EXPECT_NE(rig.setBrightness(1, 0.9f), 0);
    EXPECT_NE(rig.setRotation(1, 90), 0);
    // A transfer curve lives in the process that set it and needs no saving.
    EXPECT_EQ(rig.windowServer().setTransferFormula(1, {}), 0);
    CGDisplayConfigRef config = nullptr;
    ASSERT_EQ(rig.windowServer().beginConfiguration(&config), 0);
    ASSERT_EQ(rig.windowServer().configureOrigin(config, 1, 100, 0), 0);
    EXPECT_NE(rig.windowServer().completeConfiguration(config, 2), 0);
    // Set VCP Feature 0x10 = 70 over the monitor's I2C link.
    auto link = rig.createAVService(0x2000);
    ASSERT_NE(link, nullptr);
    const std::uint8_t setBrightness[] = {0x84, 0x03, 0x10, 0x00, 0x46, 0x6E ^ 0x51 ^ 0x84 ^ 0x03 ^ 0x10 ^ 0x46};
    EXPECT_NE(rig.writeI2C(link, 0x37, 0x51, setBrightness, sizeof setBrightness), 0);
    rig.ioRegistry().releaseAVService(link);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot lock the rig file"), std::string::npos);

    auto doc = RigFile::open(machine.folder() / "rig.json").doc();
    EXPECT_EQ(doc["displays"][0]["systemBrightness"], 0.5);
    EXPECT_FALSE(doc["displays"][0].contains("rotation"));
    EXPECT_FALSE(doc["displays"][0].contains("transfer"));
    EXPECT_EQ(doc["displays"][0]["bounds"]["x"], 0);
    EXPECT_EQ(doc["monitors"][0]["vcp"]["10"][0], 20);
    EXPECT_EQ(rig.rig().doc(), doc);
    auto trace = machine.traceLines();
    EXPECT_NE(std::find(trace.begin(), trace.end(), "config #1 complete option=2 -> 1000"), trace.end());
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Hostile rigs end in a RigError naming the file and what is wrong, never in
// a crash, an endless read or an undefined conversion.
TEST(RigFileTest, HostileRigsAreRefusedWithTheMemberNamed) {
    struct Case {
        std::string text, message;
    } cases[] = {
        {R"({"x": 1e400})", "is not valid JSON: number overflow"},
        {R"({"displays": [{"id": 1, "coreDisplay": {"a": )" + nested(200000) + "}}]}", "nests deeper than 64 levels"},
        {R"({"monitors": [{"vcp": {"10": )" + nested(200000) + "}}]}", "nests deeper than 64 levels"},
        {R"({"junk": )" + nested(65) + "}", "nests deeper than 64 levels"},
        {R"({"monitors": [{"faults": {"chunkSize": -9.2e20}}]})",
         "monitors[0].faults.chunkSize: must be a number from 0 to 4294967295"},
        {R"({"monitors": [{"faults": {"failChunk": {"index": 3e9}}}]})", "monitors[0].faults.failChunk.index: must be"},
        {R"({"displays": [{"id": 1, "currentMode": 1e12}]})",
         "displays[0].currentMode: must be a number from -2147483648 to 2147483647"},
        {R"({"displays": [{"id": 1, "modes": [{"n": 1, "w": 1e300}]}]})", "displays[0].modes[0].w: must be"},
        {R"({"displays": [{"id": 1, "modes": [{"n": 4294967296}]}]})", "displays[0].modes[0].n: must be"},
        {R"({"displays": [{"id": 1, "publicModes": [{"id": 1, "flags": 4294967296}]}]})",
         "displays[0].publicModes[0].flags: must be"},
        {R"({"displays": [{"id": 1, "systemBrightness": 1e300}]})",
         "displays[0].systemBrightness: must be a number within the range of a float"},
        {R"({"displays": [{"id": 1, "transfer": [0, 1, 1e60, 0, 1, 1, 0, 1, 1]}]})", "displays[0].transfer[2]: must be"},
        {R"({"displays": [{"id": 1, "vendor": -1}]})", "displays[0].vendor: must be"},
        {R"({"displays": [{"id": 1, "modeTableFaults": {"selfLengthByIndex": {"0": -5}}}]})",
         "displays[0].modeTableFaults.selfLengthByIndex.0: must be"},
        {R"({"displays": [{"id": 1, "uuid": 7}]})", "displays[0].uuid: must be a string"},
        {R"({"displays": [{"id": 1, "framebuffer": {"probeStatus": 1e10}}]})",
         "displays[0].framebuffer.probeStatus: must be a 32-bit status code"},
        {R"({"system": {"commitError": 2147483648}})", "system.commitError: must be"},
        {R"({"processes": {"/usr/bin/pmset": {"status": 1e10}}})", "processes./usr/bin/pmset.status: must be"},
        {R"({"http": {"https://x": {"body": 1}}})", "http.https://x.body: must be a string"},
    };
    for (const auto& c : cases) {
        auto path = test::testHome() / "rigfiles" / "hostile.json";
        std::ofstream(path, std::ios::trunc) << c.text;
        try {
            RigFile::open(path);
            ADD_FAILURE() << "accepted: " << c.text.substr(0, 120);
        } catch (const sim::RigError& e) {
            std::string what = e.what();
            EXPECT_NE(what.find(std::filesystem::absolute(path).string()), std::string::npos) << what;
            EXPECT_NE(what.find(c.message), std::string::npos) << what;
        }
    }
}

TEST(RigFileTest, NumbersAtTheEdgesOfTheirRangesAreAccepted) {
    auto doc = RigFile::parse(R"({"displays": [{"id": 4294967295, "vendor": 4294967295, "currentMode": -2147483648,
        "mirrorOf": 0, "systemBrightness": 0.5, "modes": [{"n": 2147483647, "w": 1920.0, "hz": 59.94,
        "flags": 33554435}], "framebuffer": {"probeStatus": 3758097084}}],
        "monitors": [{"faults": {"chunkSize": 4294967295}}], "junk": )" + nested(63) + "}",
                              "edges");
    EXPECT_EQ(doc["displays"][0]["currentMode"], -2147483648);

    // Conversions: a value T cannot hold is no value at all.
    EXPECT_EQ(sim::numberAs<std::int32_t>(Json(2147483647)), 2147483647);
    EXPECT_EQ(sim::numberAs<std::int32_t>(Json(2147483648u)), std::nullopt);
    EXPECT_EQ(sim::numberAs<std::int32_t>(Json(-2147483648.0)), -2147483647 - 1);
    EXPECT_EQ(sim::numberAs<std::int32_t>(Json(2147483648.0)), std::nullopt);
    EXPECT_EQ(sim::numberAs<std::uint32_t>(Json(-1)), std::nullopt);
    EXPECT_EQ(sim::numberAs<std::uint32_t>(Json(4294967295.5)), 4294967295u);
    EXPECT_EQ(sim::numberAs<std::size_t>(Json(-9.2e20)), std::nullopt);
    EXPECT_EQ(sim::numberAs<float>(Json(1e300)), std::nullopt);
    EXPECT_EQ(sim::numberAs<double>(Json(1e300)), 1e300);
    EXPECT_EQ(sim::numberAs<int>(Json("7")), std::nullopt);
    EXPECT_EQ(sim::numberAt<int>(Json{{"a", 1e12}}, "a", -1), -1);
}

// Only regular files of bounded size are read: a device or a pipe would never
// end or never answer.
TEST(RigFileTest, OnlyRegularFilesOfBoundedSizeAreRead) {
    auto fifo = test::testHome() / "rigfiles" / "fifo.json";
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto huge = test::testHome() / "rigfiles" / "huge.json";
    std::filesystem::resize_file(freshRig("huge.json", Json::object()), RigFile::kMaxBytes + 1);
    struct Case {
        std::filesystem::path path;
        std::string message;
    } cases[] = {{"/dev/zero", "it is not a regular file"},
                 {fifo, "it is not a regular file"},
                 {huge, "it is larger than 16777216 bytes"},
                 {test::testHome() / "rigfiles", "it is not a regular file"}};
    for (const auto& c : cases) {
        try {
            RigFile::open(c.path);
            ADD_FAILURE() << "read " << c.path;
        } catch (const sim::RigError& e) {
            EXPECT_NE(std::string(e.what()).find("cannot read the rig file " + c.path.string() + ": " + c.message),
                      std::string::npos)
                << e.what();
        }
    }
}

TEST(RigFileTest, ConcurrentRunsNeverCorruptTheRig) {
    auto path = freshRig("race.json", {{"displays", Json::array()}});
    constexpr int kUpdates = 100;
    std::vector<pid_t> children;
    for (int writer = 0; writer < 2; ++writer) {
        pid_t pid = ::fork();
        if (pid == 0) {
            auto rig = RigFile::open(path);
            for (int i = 0; i < kUpdates; ++i)
                rig.update([&](Json& doc) { doc["counter" + std::to_string(writer)] = i + 1; });
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (bool running = true; running;) {
        running = false;
        for (pid_t pid : children) running |= ::waitpid(pid, nullptr, WNOHANG) == 0;
        ASSERT_NO_THROW(RigFile::open(path));
    }
    auto doc = RigFile::open(path).doc();
    EXPECT_EQ(doc["counter0"], kUpdates);
    EXPECT_EQ(doc["counter1"], kUpdates);
}

}  // namespace
}  // namespace halvane::rig_file_test
