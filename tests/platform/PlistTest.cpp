/*
 * Checks the property list reader and writer, first by round trips in memory and through a real
 * file, then by giving readFile inputs it must refuse. One fixture gives each test an empty
 * folder, and sample() supplies the value that is written, read back and compared as a whole.
 * Failures are compared as whole Error values, so both the errno code and the reported path are
 * pinned.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/plist/PlistFile.h"

namespace fs = std::filesystem;

namespace {

class PlistFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process ID keeps test binaries running at the same time apart. Tests in one process
        // reuse the name, so TearDown must empty it.
        dir_ = fs::temp_directory_path() / ("plist-test-" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const char* name) const { return (dir_ / name).string(); }
    fs::path dir_;
};

// Values at the edges: text that XML must escape and that is not all ASCII, the largest 64-bit
// integer, a zero byte in data, and empty containers inside an array.
plist::Value sample() {
    return plist::Dictionary{
        {"string", "héllo <&>"},
        {"int", std::int64_t{-42}},
        {"big", std::int64_t{INT64_MAX}},
        {"real", 2.5},
        {"yes", true},
        {"no", false},
        {"data", plist::Data{{0, 1, 2, 255}}},
        {"date", plist::Date{1552348800}},
        {"array", plist::Array{1, "two", plist::Array{}, plist::Dictionary{}}},
        {"nested", plist::Dictionary{{"inner", plist::Dictionary{{"k", "v"}}}}},
    };
}

TEST_F(PlistFileTest, XmlAndBinaryRoundTripExactly) {
    const plist::Value value = sample();
    EXPECT_EQ(plist::parse(plist::toXml(value)), value);
    const auto binary = plist::toBinary(value);
    EXPECT_EQ(plist::parse(std::span<const std::uint8_t>(binary)), value);
    // XML dates carry whole seconds; binary ones keep the fraction.
    const plist::Value fraction = plist::Date{1552348800.25};
    // A quarter is exact in a double, so plain equality is enough here.
    const auto fractionBinary = plist::toBinary(fraction);
    EXPECT_EQ(plist::parse(std::span<const std::uint8_t>(fractionBinary)), fraction);
}

TEST_F(PlistFileTest, WritesAtomicallyAndReadsBack) {
    const std::string file = path("record.plist");
    ASSERT_TRUE(plist::writeFileAtomically(file, sample()));
    EXPECT_EQ(plist::readFile(file), sample());
    // The second write goes over an existing file and must replace its content whole.
    ASSERT_TRUE(plist::writeFileAtomically(file, plist::Dictionary{{"k", "v2"}}));
    EXPECT_EQ(plist::readFile(file), plist::Value(plist::Dictionary{{"k", "v2"}}));
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask takes in the setuid, setgid and sticky bits, so none of them may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Only the file itself is left: no temporary beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(PlistFileTest, FailuresGiveErrorsWithThePath) {
    Error error;
    EXPECT_FALSE(plist::readFile(path("missing.plist"), &error));
    EXPECT_EQ(error, Error::posix(ENOENT, path("missing.plist")));

    // In turn: nothing at all, no known format, XML cut off inside a key, and a binary header with
    // only two bytes after it.
    for (const char* content :
         {"", "not a plist", "<?xml version=\"1.0\"?><plist><dict><key>a", "bplist00\x01\x02"}) {
        // The unnamed stream closes at the end of this statement, so the content is on file before
        // readFile opens it.
        std::ofstream(path("bad.plist")) << content;
        Error bad;
        EXPECT_FALSE(plist::readFile(path("bad.plist"), &bad)) << content;
        EXPECT_EQ(bad, Error::posix(EINVAL, path("bad.plist")));
    }

    // A pipe or a directory in a property list's place is refused without blocking.
    ASSERT_EQ(mkfifo(path("fifo.plist").c_str(), 0600), 0);
    Error fifo;
    // Nobody has the pipe open for writing, so a plain blocking open would hang the test here.
    EXPECT_FALSE(plist::readFile(path("fifo.plist"), &fifo));
    EXPECT_EQ(fifo, Error::posix(EINVAL, path("fifo.plist")));
    Error directory;
    EXPECT_FALSE(plist::readFile(dir_.string(), &directory));
    EXPECT_EQ(directory, Error::posix(EISDIR, dir_.string()));
    std::ofstream(path("array.plist")) << plist::toXml(plist::Array{1});
    EXPECT_TRUE(plist::readFile(path("array.plist")));
    // A link in the last place is not followed, even to a good list.
    ASSERT_EQ(symlink("array.plist", path("link.plist").c_str()), 0);
    Error link;
    EXPECT_FALSE(plist::readFile(path("link.plist"), &link));
    EXPECT_EQ(link, Error::posix(ELOOP, path("link.plist")));
    // The same file passed readFile above; it is refused here because its top value is an array.
    EXPECT_FALSE(plist::readDictionaryFile(path("array.plist")));

    Error write;
    EXPECT_FALSE(plist::writeFileAtomically(path("no/such/dir.plist"), sample(), &write));
    EXPECT_EQ(write, Error::posix(ENOENT, path("no/such/dir.plist")));
}

}  // namespace
