// The rig file itself: state that persists, and saves that never tear.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "sim/RigFile.h"
#include "support/TestRig.h"

namespace halvane {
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

TEST(RigFileTest, ABrokenFileIsNeverWrittenOver) {
    auto path = freshRig("broken.json", {{"a", 1}});
    auto rig = RigFile::open(path);
    std::ofstream(path, std::ios::trunc) << "{ not json";
    testing::internal::CaptureStderr();
    rig.update([](Json& doc) { doc["a"] = 2; });
    EXPECT_NE(testing::internal::GetCapturedStderr().find("the change was not saved"), std::string::npos);
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{ not json");
    EXPECT_EQ(rig.doc()["a"], 2);  // this process still sees its change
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
}  // namespace halvane
