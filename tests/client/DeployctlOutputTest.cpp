// What deployctl prints: JSON text, errors in words, the progress bar's end.
#include <gtest/gtest.h>
#include <stdio.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "client/DeployNotificationText.h"
#include "client/DeployProgressPrinter.h"
#include "client/ErrorText.h"
#include "client/JsonText.h"
#include "install/DTDeployConstants.h"
#include "install/DTErrorValue.h"
#include "platform/bus/BusCallError.h"

namespace {

using namespace std::chrono_literals;

TEST(JsonTextTest, QuotesBytesAsJsonRequires) {
    const struct {
        std::string bytes;
        std::string json;
    } cases[] = {
        {"", R"("")"},
        {"/Applications/Zentu.app", R"("/Applications/Zentu.app")"},
        {"say \"hi\" \\ back/slash", R"("say \"hi\" \\ back/slash")"},
        {"tab\tnew\nline\rcr", R"("tab\tnew\nline\rcr")"},
        {std::string("nul\0bell\x07"
                     "del\x7f",
                     13),
         R"("nul\u0000bell\u0007del\u007f")"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        // Bytes that are not UTF-8, one escape each: a stray continuation, a truncated
        // sequence, an overlong form, a surrogate, a lead byte that never starts one.
        {"a\x80z", R"("a\udc80z")"},
        {"\xe2\x82", R"("\udce2\udc82")"},
        {"\xc0\xaf", R"("\udcc0\udcaf")"},
        {"\xed\xa0\x80", R"("\udced\udca0\udc80")"},
        {"/Trash/\xff.app", R"("/Trash/\udcff.app")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::quote(c.bytes), c.json) << c.json;
    }
}

// Python's own parser and its surrogateescape handler give back the bytes exactly.
TEST(JsonTextTest, PythonReadsTheBytesBack) {
    std::string bytes;
    for (int b = 1; b < 256; ++b) {
        bytes += static_cast<char>(b);
    }
    // In the ascending run above, no byte from 0x80 up is followed by one that completes a
    // sequence, so all 128 must be escaped. This tail adds a valid two-byte character, which must
    // not be, and an encoded surrogate, whose three bytes must be.
    bytes += "caf\xc3\xa9\xed\xa0\x80";
    // A writable array, because mkdtemp replaces the X characters in place.
    char directory[] = "/tmp/json-test-XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    const std::string input = std::string(directory) + "/in.json";
    const std::string output = std::string(directory) + "/out.bin";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Python opens it.
    std::ofstream(input) << json::Object().add("path", bytes).str() << "\n";
    const std::string command =
        "python3 -c 'import json, sys; "
        "v = json.load(open(sys.argv[1]))[\"path\"]; "
        "open(sys.argv[2], \"wb\").write(v.encode(\"utf-8\", "
        "\"surrogateescape\"))' " +
        input + " " + output;
    // A missing python3 or an exception in the script also ends in a non-zero status and fails
    // here.
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(output, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
    std::filesystem::remove_all(directory);
}

TEST(JsonTextTest, PropertyListValuesBecomeJson) {
    // One value of each kind. Keys come out sorted, whatever the order here. NaN has no JSON form
    // and becomes null, the four data bytes become base64 with two padding characters, and the
    // half second of the date is dropped. The unsigned value is 2^64 - 1, which would lose digits
    // if it passed through a double.
    const plist::Dictionary info{
        {"b", true},
        {"i", std::int64_t{-7}},
        {"u", std::uint64_t{18446744073709551615u}},
        {"r", 62.5},
        {"nan", std::nan("")},
        {"s", "x"},
        {"data", plist::Data{std::vector<std::uint8_t>{'h', 'i', '!', 0xff}}},
        {"date", plist::Date{1552348800.5}},
        {"a", plist::Array{std::int64_t{1}, "two"}},
        {"d", plist::Dictionary{}},
    };
    EXPECT_EQ(json::fromValue(info),
              R"({"a":[1,"two"],"b":true,"d":{},"data":"aGkh/w==","date":"2019-03-12T00:00:00Z",)"
              R"("i":-7,"nan":null,"r":62.5,"s":"x","u":18446744073709551615})");
    // Keys are quoted like values, while addRaw inserts text that must already be JSON.
    EXPECT_EQ(json::Object().add("k\"", "v").addNull("n").addRaw("raw", "[]").str(),
              R"({"k\"":"v","n":null,"raw":[]})");
}

TEST(ErrorTextTest, ErrorsInTheirDomainsWords) {
    // Adds the path under the key from which describe() reads it, for errors that are built field
    // by field and not by Error::posix.
    const auto withPath = [](Error e, const std::string& path) {
        e.userInfo.emplace(std::string(NSFilePathErrorKey), path);
        return e;
    };
    // The verbose text is the plain one followed by the domain and the code in brackets. The plain
    // text uses the best words available: those of the errno or status, else the error's own
    // description, else the bare domain and number. A path, if there is one, follows after a
    // colon.
    const struct {
        Error error;
        std::string plain;
        std::string verbose;
    } cases[] = {
        {Error::posix(ENOENT, "/Applications/Zentu.app"),
         "No such file or directory: /Applications/Zentu.app",
         "No such file or directory: /Applications/Zentu.app [NSPOSIXErrorDomain 2]"},
        {Error::posix(EACCES), "Permission denied", "Permission denied [NSPOSIXErrorDomain 13]"},
        {Error::posix(0), "system error 0", "system error 0 [NSPOSIXErrorDomain 0]"},
        // The copy engine reports errno values in the status domain; the file manager's
        // own statuses are negative.
        {withPath(Error{std::string(NSOSStatusErrorDomain), EEXIST, {}}, "/Library/x"),
         "File exists: /Library/x", "File exists: /Library/x [NSOSStatusErrorDomain 17]"},
        {Error{std::string(NSOSStatusErrorDomain), -43, {}}, "File not found",
         "File not found [NSOSStatusErrorDomain -43]"},
        {Error{std::string(NSOSStatusErrorDomain), -9999, {}},
         "file operation failed with status -9999",
         "file operation failed with status -9999 [NSOSStatusErrorDomain -9999]"},
        {Error{"NGSQLiteErrorDomain", 14, {{"NSLocalizedDescription", "unable to open database"}}},
         "unable to open database", "unable to open database [NGSQLiteErrorDomain 14]"},
        {Error{"SomeDomain", 3, {}}, "SomeDomain error 3", "SomeDomain error 3 [SomeDomain 3]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errortext::describe(c.error, false), c.plain);
        EXPECT_EQ(errortext::describe(c.error, true), c.verbose);
    }
}

TEST(ErrorTextTest, FailedCallsGiveAnExitStatusAndWords) {
    // The bus error name decides the exit status: a service that is absent or silent, or a broken
    // connection, is unreachable; AccessDenied is not permitted; the others are plain failures.
    // The words are a fragment to look for, not the whole message.
    const struct {
        std::string busError;
        std::string message;
        DeployctlExit exit;
        std::string words;
    } cases[] = {
        {"org.freedesktop.DBus.Error.ServiceUnknown", "The name is not activatable",
         kExitUnreachable, "the deployment service is not running"},
        {"org.freedesktop.DBus.Error.NameHasNoOwner", "", kExitUnreachable, "is not running"},
        {"org.freedesktop.systemd1.NoSuchUnit", "", kExitUnreachable, "is not running"},
        {"org.freedesktop.DBus.Error.NoReply", "", kExitUnreachable, "did not answer"},
        {"", "the connection broke", kExitUnreachable, "the connection to the system bus broke"},
        {"org.freedesktop.DBus.Error.AccessDenied", "removePath is allowed to administrators only",
         kExitNotPermitted, "permission denied"},
        {"org.freedesktop.DBus.Error.InvalidArgs", "removePath takes absolute paths only: \"x\"",
         kExitFailure, "the service refused the arguments: removePath takes absolute paths only"},
        {"org.example.Other", "", kExitFailure, "the service call failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.busError);
        // An empty name: the call failed here (the connection was reset), with its errno.
        const Error failure = c.busError.empty() ? bus::localCallError(ECONNRESET, c.message)
                                                 : bus::callError(c.busError, c.message, EIO);
        // A local failure has no bus error name, so the errno's text takes its place in the
        // verbose brackets.
        const std::string name = c.busError.empty() ? std::strerror(ECONNRESET) : c.busError;
        const auto plain = errortext::describeCallFailure(failure, false);
        EXPECT_EQ(plain.exit, c.exit);
        EXPECT_NE(plain.message.find(c.words), std::string::npos) << plain.message;
        // Without verbose the technical name must not show; with it, name and message are
        // appended, as in "[org.example.Other: ]" when the message is empty.
        EXPECT_EQ(plain.message.find(name), std::string::npos) << plain.message;
        const auto verbose = errortext::describeCallFailure(failure, true);
        EXPECT_NE(verbose.message.find("[" + name + ": " + c.message + "]"), std::string::npos)
            << verbose.message;
    }
}

// Gives the printer a temporary file in place of a terminal and reads back exactly what was
// written, control characters included.
class ProgressPrinterTest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }
    // Call it once per test: a second call would replace the pointer, and TearDown closes just the
    // last file.
    std::FILE* file() { return file_ = std::tmpfile(); }
    // The printer writes through the same stream, so its buffer is flushed and the position moved
    // back to the start before reading. Afterwards the position is at the end.
    std::string written() {
        std::fflush(file_);
        std::rewind(file_);
        std::string text;
        // An int, so that a 0xff byte stays distinct from EOF.
        for (int c; (c = std::fgetc(file_)) != EOF;) {
            text += static_cast<char>(c);
        }
        return text;
    }
    // Builds the user info of a progress notification, with Copy as the fixed operation.
    static plist::Dictionary report(double percent, const std::string& path) {
        return {{std::string(DTDeployProcessProgressKey), percent},
                {std::string(DTDeployProcessOperationNameKey),
                 std::string(DTDeployProcessOperationNameCopy)},
                {std::string(DTDeployProcessObjectPathKey), path}};
    }
    std::FILE* file_ = nullptr;
};

// The service reports progress at intervals: a short run may stop short of 100 %, yet a
// run that succeeds ends there with its time.
TEST_F(ProgressPrinterTest, ASucceededRunEndsAtOneHundredPercentWithItsTime) {
    // Percentages are cut, not rounded: 12.7 and 12.9 both give 12, so the second report prints
    // nothing although its path differs. The last report is 63, so the 100% line comes from
    // complete(), with 1350 ms rounded to 1.4 s.
    DeployProgressPrinter plain(file(), false);
    plain.progress(report(12.7, "/Library/a"));
    plain.progress(report(12.9, "/Library/b"));  // same whole percent and operation
    plain.progress(report(63, "/Library/c"));
    plain.complete(1350ms);
    EXPECT_EQ(written(), " 12% Copy /Library/a\n 63% Copy /Library/c\n100% done in 1.4 s\n");
}

TEST_F(ProgressPrinterTest, TheBarIsRedrawnInPlaceAndFilledAtTheEnd) {
    DeployProgressPrinter bar(file(), true, 60);
    bar.progress(report(50, "/Library/Application Support/Zentu/bases/part1/b1.db"));
    bar.complete(42ms);
    const std::string text = written();
    // At 50 percent 12 of the 24 cells are filled. The path loses its beginning, since its end
    // says more, and the visible line takes 59 of the 60 columns. Each drawing starts with a
    // carriage return and ends by clearing the rest of the line, so a shorter text leaves no
    // remains of a longer one; the newline comes with the last drawing alone.
    EXPECT_EQ(text,
              "\r[############------------]  50% Copy     ...ses/part1/b1.db\033[K"
              "\r[########################] 100% done     in 42 ms\033[K\n");
}

TEST(DeployNotificationTextTest, EachNotificationIsOneLineOfWords) {
    const std::string path = "/Users/ann/.Trash/Zentu.app";
    const std::string type(DTDeployProcessTypeKey);
    const std::string pid(DTDeployProcessPIDKey);
    // The error in the form in which a notification carries it, as a property list value; the line
    // must turn it back into words and path.
    const plist::Value failure = errorValue(Error::posix(ENOSPC, "/Library/x"));
    // Process type 0 reads as install and 1 as uninstall. A finished process counts as failed when
    // the error key is present. A notification with an unknown name is still printed, with its
    // keys and their values as JSON, so nothing is lost silently.
    const struct {
        std::string_view name;
        plist::Dictionary userInfo;
        std::string line;
    } cases[] = {
        {DTApplicationAppearedInTrashNotification,
         {{std::string(XNTApplicationBundlePathKey), path}},
         "appeared in a Trash: " + path},
        {DTApplicationDisappearedFromTrashNotification,
         {{std::string(XNTApplicationBundlePathKey), path}},
         "disappeared from a Trash: " + path},
        {DTDeployProcessWillRunNotification,
         {{type, std::int64_t{1}}, {pid, std::int64_t{42}}},
         "uninstall started for process 42"},
        {DTDeployProcessProgressChangedNotification,
         {{std::string(DTDeployProcessProgressKey), 99.9},
          {std::string(DTDeployProcessOperationNameKey),
           std::string(DTDeployProcessOperationNameCHMOD)},
          {std::string(DTDeployProcessObjectPathKey), "/Library/y"}},
         " 99% CHMOD /Library/y"},
        {DTDeployProcessDidFinishNotification, {{type, std::int64_t{0}}}, "install finished"},
        {DTDeployProcessDidFinishNotification,
         {{type, std::int64_t{0}}, {std::string(DTDeployProcessErrorKey), failure}},
         "install failed: No space left on device: /Library/x"},
        {"SomethingNewNotification",
         {{"K", "v"}, {"N", std::int64_t{3}}},
         R"(SomethingNewNotification K="v" N=3)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DeployNotificationText::line(std::string(c.name), c.userInfo, false), c.line);
    }
}

// Durations below 1000 ms are whole milliseconds, then come seconds with one decimal, then minutes
// with whole seconds: 125 s is 2 min 5 s. The value 59'949 ms lies just below the point where
// rounding to a tenth would give 60.0 s.
TEST(ProgressDurationTest, DurationsReadAsAPersonWouldSayThem) {
    EXPECT_EQ(DeployProgressPrinter::durationText(0ms), "0 ms");
    EXPECT_EQ(DeployProgressPrinter::durationText(999ms), "999 ms");
    EXPECT_EQ(DeployProgressPrinter::durationText(1000ms), "1.0 s");
    EXPECT_EQ(DeployProgressPrinter::durationText(59'949ms), "59.9 s");
    EXPECT_EQ(DeployProgressPrinter::durationText(125s), "2 min 5 s");
}

}  // namespace
