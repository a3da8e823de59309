// The settings suite's file against what another program may leave there:
// hostile property lists, files that are not files, values at the edges.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "core/services/Defaults.h"
#include "os/PropertyListFile.h"
#include "os/PropertyListScreen.h"
#include "support/TestRig.h"

namespace halvane::property_list_test {
namespace {

using os::PropertyDictionary;
using os::PropertyValue;

std::string fromHex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return bytes;
}

void appendBigEndian(std::string& out, std::uint64_t value, int width) {
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// A binary property list of the given objects, with 4-byte offsets and references.
std::string binaryList(const std::vector<std::string>& objects, std::uint64_t top = 0) {
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const auto& object : objects) {
        offsets.push_back(out.size());
        out += object;
    }
    auto table = out.size();
    for (auto offset : offsets) appendBigEndian(out, offset, 4);
    out += std::string(6, '\0');
    out += '\x04';
    out += '\x04';
    appendBigEndian(out, objects.size(), 8);
    appendBigEndian(out, top, 8);
    appendBigEndian(out, table, 8);
    return out;
}

std::string arrayOf(const std::vector<std::uint64_t>& refs) {
    std::string out(1, static_cast<char>(0xA0 | refs.size()));
    for (auto ref : refs) appendBigEndian(out, ref, 4);
    return out;
}

const std::string kOne = "\x10\x01";  // the integer 1

// Arrays nested `depth` deep around the integer 1.
std::string nestedBinary(std::size_t depth) {
    std::vector<std::string> objects;
    for (std::size_t i = 0; i < depth; ++i) objects.push_back(arrayOf({i + 1}));
    objects.push_back(kOne);
    return binaryList(objects);
}

std::string nestedXML(std::size_t depth) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
    for (std::size_t i = 0; i < depth; ++i) xml += "<array>";
    xml += "<integer>1</integer>";
    for (std::size_t i = 0; i < depth; ++i) xml += "</array>";
    return xml + "</plist>\n";
}

std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class PropertyListTest : public testing::Test {
protected:
    void SetUp() override {
        test::resetUserState();
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    std::filesystem::path folder_ = test::testHome() / "Library/Preferences/hostile";
    std::filesystem::path file_ = folder_ / "suite.plist";
    test::TestMachine machine_;
};

TEST_F(PropertyListTest, HostileListsReadAsUnreadableAndAreSetAside) {
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        // A NUL inside a UTF-16 key, then inside a UTF-16 string (the files as found).
        {"NUL in a UTF-16 key", fromHex("62706c6973743030d101026200e900001001080b10000000000000010100000000000000"
                                        "0300000000000000000000000000000012")},
        {"NUL in a UTF-16 string", fromHex("62706c6973743030d10102516b6200e90000080b0d000000000000010100000000000000"
                                           "0300000000000000000000000000000012")},
        {"NUL in an ASCII string", binaryList({std::string("\x53" "a\0b", 4)})},
        {"NUL in an XML string",
         std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><string>a") + '\0' + "b</string></plist>"},
        // Nesting that would overflow libplist's recursive reader and free.
        {"300,000 nested XML arrays", nestedXML(300000)},
        {"300,000 nested binary arrays", nestedBinary(300000)},
        {"one level too deep (XML)", nestedXML(os::kMaxNesting + 1)},
        {"one level too deep (binary)", nestedBinary(os::kMaxNesting + 1)},
        // Shared references that libplist would copy 2^40 times.
        {"exponential sharing", [] {
             std::vector<std::string> objects;
             for (std::uint64_t i = 0; i < 40; ++i) objects.push_back(arrayOf({i + 1, i + 1}));
             objects.push_back(kOne);
             return binaryList(objects);
         }()},
        {"a cycle", binaryList({arrayOf({1}), arrayOf({0})})},
        {"a reference past the objects", binaryList({arrayOf({7}), kOne})},
        {"a string past the offset table", binaryList({"\x5F\x10\x7F"})},
        {"a trailer and nothing else", "bplist00" + std::string(32, '\0')},
    };
    os::PropertyListDefaults store(file_);
    DefaultsSuite suite(store);
    for (const auto& c : cases) {
        EXPECT_FALSE(os::safeToParse(c.bytes)) << c.what;
        EXPECT_FALSE(os::decodePropertyList(c.bytes)) << c.what;
        std::ofstream(file_, std::ios::binary | std::ios::trunc) << c.bytes;
        EXPECT_TRUE(suite.snapshot().empty()) << c.what;
        // The next write keeps the file aside and starts afresh.
        ASSERT_TRUE(suite.set("a", "b")) << c.what;
        EXPECT_EQ(suite.string("a"), "b") << c.what;
        int kept = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder_))
            if (entry.path().filename().string().starts_with("suite.plist.unreadable-")) {
                kept += readAll(entry.path()) == c.bytes;
                std::filesystem::remove(entry.path());
            }
        EXPECT_EQ(kept, 1) << c.what;
    }
}

TEST_F(PropertyListTest, NestingUpToTheLimitAndSharingAreRead) {
    for (const auto& bytes : {nestedXML(os::kMaxNesting), nestedBinary(os::kMaxNesting)}) {
        auto value = os::decodePropertyList(bytes);
        ASSERT_TRUE(value);
        const PropertyValue* inner = &*value;
        for (int i = 0; i < os::kMaxNesting; ++i) {
            ASSERT_TRUE(inner->is<os::PropertyArray>()) << i;
            inner = &inner->get<os::PropertyArray>()->front();
        }
        EXPECT_EQ(*inner, PropertyValue(1));
    }
    // A key and a value shared by two dictionaries, as binary writers do.
    std::string dict(1, '\xD1');
    appendBigEndian(dict, 2, 4);
    appendBigEndian(dict, 3, 4);
    auto shared = binaryList({arrayOf({1, 1}), dict, "\x51k", kOne});
    PropertyDictionary inner{{"k", 1}};
    EXPECT_EQ(os::decodePropertyList(shared), PropertyValue(os::PropertyArray{inner, inner}));
}

TEST_F(PropertyListTest, OnlyRegularFilesOfBoundedSizeAreRead) {
    auto fifo = folder_ / "fifo.plist";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto zero = folder_ / "zero.plist";
    std::filesystem::create_symlink("/dev/zero", zero);
    auto folder = folder_ / "folder.plist";
    std::filesystem::create_directory(folder);
    auto large = folder_ / "large.plist";
    std::ofstream(large) << "<plist>";
    std::filesystem::resize_file(large, os::kMaxPropertyListBytes + 1);
    struct Case {
        std::filesystem::path file;
        std::string why;
    } cases[] = {
        {fifo, "is not a regular file"},
        {zero, "is not a regular file"},
        {folder, "is not a regular file"},
        {large, "is larger than 16777216 bytes"},
    };
    for (const auto& c : cases) {
        os::PropertyListDefaults store(c.file);
        DefaultsSuite other(store);
        EXPECT_TRUE(other.snapshot().empty()) << c.file;
        EXPECT_FALSE(other.set("a", "b")) << c.file;
        EXPECT_EQ(machine_.logEntries().back(),
                  "ERROR the defaults suite at " + c.file.string() + " " + c.why + "; nothing was written");
        // Nothing was replaced or set aside.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(c.file)));
    }
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
    EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(zero)));
    EXPECT_EQ(std::filesystem::file_size(large), os::kMaxPropertyListBytes + 1);
}

TEST_F(PropertyListTest, ValuesAndModeSurviveARewrite) {
    // Written by another program: integers at both ends of the 64-bit ranges.
    std::ofstream(file_) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                            "<key>max</key><integer>18446744073709551615</integer>"
                            "<key>top</key><integer>9223372036854775808</integer>"
                            "<key>minusOne</key><integer>-1</integer>"
                            "<key>min</key><integer>-9223372036854775808</integer>"
                            "</dict></plist>\n";
    ::chmod(file_.c_str(), 0640);
    os::PropertyListDefaults store(file_);
    DefaultsSuite suite(store);
    EXPECT_EQ(suite.object("max"), PropertyValue(os::PropertyUnsigned{UINT64_MAX}));
    EXPECT_EQ(suite.object("max")->integerValue(), std::nullopt);
    ASSERT_TRUE(suite.set("other", 1));
    auto text = readAll(file_);
    for (const char* kept : {"<integer>18446744073709551615</integer>", "<integer>9223372036854775808</integer>",
                             "<integer>-1</integer>", "<integer>-9223372036854775808</integer>"})
        EXPECT_NE(text.find(kept), std::string::npos) << kept << "\n" << text;
    EXPECT_EQ(suite.object("minusOne"), PropertyValue(-1));
    EXPECT_EQ(suite.object("min"), PropertyValue(std::int64_t{INT64_MIN}));
    EXPECT_EQ(std::filesystem::status(file_).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read);

    // A new suite is the user's alone.
    std::filesystem::remove(file_);
    ASSERT_TRUE(suite.set("other", 2));
    EXPECT_EQ(std::filesystem::status(file_).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(PropertyListTest, DatesBeyondTheStoredRangeAreBounded) {
    os::PropertyListDefaults store(file_);
    DefaultsSuite suite(store);
    // A binary suite holding the date -1e20 s, read and written back.
    std::string date = "\x33";
    double seconds = -1e20;
    std::uint64_t bits;
    std::memcpy(&bits, &seconds, sizeof bits);
    appendBigEndian(date, bits, 8);
    std::string dict(1, '\xD1');
    appendBigEndian(dict, 1, 4);
    appendBigEndian(dict, 2, 4);
    std::ofstream(file_, std::ios::binary) << binaryList({dict, "\x51" "d", date});
    ASSERT_TRUE(suite.object("d"));
    ASSERT_TRUE(suite.set("other", 1));
    // The XML form holds the years 1000 to 9999 for every reader; whole seconds.
    constexpr double earliest = -31588531200, latest = 252423993599;
    struct Case {
        double seconds, stored;
    } cases[] = {{-1e20, earliest}, {1e20, latest}, {INFINITY, latest}, {NAN, 0}, {-86400.5, -86400}};
    for (const auto& c : cases) {
        ASSERT_TRUE(suite.set("date", os::PropertyDate{c.seconds})) << c.seconds;
        EXPECT_EQ(suite.object("date"), PropertyValue(os::PropertyDate{c.stored})) << c.seconds;
    }
}

}  // namespace
}  // namespace halvane::property_list_test
