// The shared-file helpers: a lock wait that ends, on virtual time; lock paths
// that are not lock files; an atomic write that fails at each of its steps
// leaves the file as it was; and the leftovers of writers that died.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>

#include "os/Files.h"
#include "os/Messages.h"

namespace halvane::files_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string contentsOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path scratchFolder() {
    std::string tmpl = (fs::temp_directory_path() / "halvane-files-XXXXXX").string();
    return ::mkdtemp(tmpl.data());
}

std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

void age(const fs::path& file, std::chrono::seconds by) {
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= by.count();
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

class FilesTest : public testing::Test {
protected:
    void SetUp() override { os::setChineseMessages(false); }
    void TearDown() override {
        os::setFileSeam({});
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    // Virtual time for lock waits: it moves only when a wait sleeps.
    void useVirtualTime(std::function<void()> onSleep = {}) {
        os::setFileSeam({[this] { return virtualNow_; },
                         [this, onSleep](std::chrono::milliseconds span) {
                             virtualNow_ += span;
                             if (onSleep) onSleep();
                         },
                         {}});
    }
    fs::path folder_ = scratchFolder();
    fs::path file_ = folder_ / "settings.plist";
    std::chrono::steady_clock::time_point virtualNow_{};
};

TEST_F(FilesTest, AHeldLockIsWaitedForOnlyAsLongAsTheBound) {
    os::FileLock holder(file_);
    ASSERT_TRUE(holder.held());
    useVirtualTime();
    auto started = std::chrono::steady_clock::now();
    os::FileLock waiter(file_, 3s);
    EXPECT_FALSE(waiter.held());
    EXPECT_EQ(waiter.status(), os::LockStatus::busy);
    EXPECT_GE(virtualNow_.time_since_epoch(), 3s);
    EXPECT_LT(virtualNow_.time_since_epoch(), 3100ms);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);  // no real waiting
    EXPECT_EQ(waiter.problem(), "the lock " + file_.string() + ".lock is held by another process; gave up after 3 s");
    os::setChineseMessages(true);
    EXPECT_NE(waiter.problem().find("3 秒"), std::string::npos);
}

TEST_F(FilesTest, ALockLetGoDuringTheWaitIsTaken) {
    auto holder = std::make_unique<os::FileLock>(file_);
    int sleeps = 0;
    useVirtualTime([&] {
        if (++sleeps == 10) holder.reset();
    });
    os::FileLock waiter(file_);
    EXPECT_TRUE(waiter.held());
    EXPECT_EQ(sleeps, 10);
}

TEST_F(FilesTest, ALockPathThatIsNoLockFileIsNamedAsWhatItIs) {
    auto lockPath = fs::path(file_.string() + ".lock");
    struct Case {
        const char* what;
        std::function<void()> make;
        os::LockStatus status;
        const char* said;
    } cases[] = {
        {"a link", [&] { fs::create_symlink(folder_ / "elsewhere", lockPath); }, os::LockStatus::link, "is a symbolic link"},
        {"a folder", [&] { fs::create_directory(lockPath); }, os::LockStatus::folder, "is a folder"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lockPath.c_str(), 0600), 0); }, os::LockStatus::notAFile,
         "is not a regular file"},
    };
    for (const auto& c : cases) {
        c.make();
        os::FileLock lock(file_, 0ms);
        EXPECT_FALSE(lock.held()) << c.what;
        EXPECT_EQ(lock.status(), c.status) << c.what;
        EXPECT_NE(lock.problem().find(lockPath.string() + " " + c.said), std::string::npos) << lock.problem();
        EXPECT_FALSE(fs::exists(folder_ / "elsewhere")) << c.what;  // nothing created through the link
        fs::remove(lockPath);
    }
}

TEST_F(FilesTest, AWriteThatFailsAtAnyStepLeavesTheFileAsItWas) {
    ASSERT_TRUE(os::writeAtomically(file_, "before"));
    for (auto failing : {os::FileStep::write, os::FileStep::sync, os::FileStep::rename}) {
        os::setFileSeam({{}, {}, [&](os::FileStep step, const fs::path&) { return step != failing; }});
        EXPECT_FALSE(os::writeAtomically(file_, "after"));
        EXPECT_EQ(contentsOf(file_), "before");
        EXPECT_EQ(namesIn(folder_), std::set<std::string>{"settings.plist"});
    }
    os::setFileSeam({});
    EXPECT_TRUE(os::writeAtomically(file_, "after"));
    EXPECT_EQ(contentsOf(file_), "after");
}

TEST_F(FilesTest, TheNextWriterRemovesOnlyTheOldLeftoversOfItsOwnFile) {
    struct Case {
        std::string name;
        std::chrono::seconds age;
        bool removed;
    } cases[] = {
        {"settings.plist.tmp-Ab3xQz", 120s, true},
        {"settings.plist.tmp-Zz9yy0", 61s, true},
        {"settings.plist.tmp-Fresh1", 5s, false},      // a writer may still be at work
        {"settings.plist.tmp-Ab3xQ", 120s, false},     // not the writer's name
        {"settings.plist.backup", 120s, false},
        {"settings.plist.lock", 120s, false},
        {"other.plist.tmp-Ab3xQz", 120s, false},       // another file's writer
        {"settings.plist.unreadable-1", 120s, false},  // set aside for the user
    };
    for (const auto& c : cases) {
        std::ofstream(folder_ / c.name) << "x";
        age(folder_ / c.name, c.age);
    }
    fs::create_directory(folder_ / "settings.plist.tmp-Folder");
    age(folder_ / "settings.plist.tmp-Folder", 120s);
    ASSERT_TRUE(os::writeAtomically(file_, "new"));
    for (const auto& c : cases) EXPECT_EQ(!fs::exists(folder_ / c.name), c.removed) << c.name;
    EXPECT_TRUE(fs::is_directory(folder_ / "settings.plist.tmp-Folder"));
}

TEST_F(FilesTest, TemporaryFilesStayInTheFilesFolderAndTakeItsMode) {
    ASSERT_TRUE(os::writeAtomically(file_, "one", os::WriteMode::replace, 0640));
    std::set<std::string> seen;
    os::setFileSeam({{}, {}, [&](os::FileStep step, const fs::path&) {
                         if (step != os::FileStep::rename) return true;
                         for (const auto& entry : fs::directory_iterator(folder_)) {
                             auto name = entry.path().filename().string();
                             if (!os::isTemporaryNameOf(name, "settings.plist")) continue;
                             seen.insert(name);
                             EXPECT_EQ(fs::status(entry.path()).permissions(), fs::perms(0640)) << name;
                         }
                         return true;
                     }});
    ASSERT_TRUE(os::writeAtomically(file_, "two"));
    EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
}  // namespace halvane::files_test
