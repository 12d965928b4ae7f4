/*
 * Checks how values, errors and descriptors pass through Expected, UniqueFd and the directory
 * stream opener. Most tests keep the raw descriptor number, let its owner act, then ask the kernel
 * whether that number is still open. This holds only while nothing else opens a descriptor in
 * between, since a freed number is handed out again.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "platform/base/Expected.h"
#include "platform/base/UniqueFd.h"

namespace {

// F_GETFD only reads the descriptor's flags, so asking changes nothing.
bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(ExpectedTest, HoldsTheValueOrTheError) {
    Expected<std::string> made(std::string("made"));
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, "made");
    EXPECT_EQ(made->size(), 4u);
    EXPECT_EQ(std::move(made).takeError(), std::nullopt);

    Expected<std::string> failed = Error::posix(ENOENT, "/missing");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), Error::posix(ENOENT, "/missing"));
    // Asked of a copy, as the next line still needs the error in failed.
    EXPECT_EQ(Expected<std::string>(failed).value_or("fallback"), "fallback");
    EXPECT_EQ(std::move(failed).takeError(), Error::posix(ENOENT, "/missing"));
}

TEST(UniqueFdTest, CloseReportsAFailedCloseAndLetsGoEitherWay) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    EXPECT_EQ(readEnd.close("/the/pipe"), std::nullopt);
    EXPECT_FALSE(readEnd);
    EXPECT_FALSE(isOpen(ends[0]));
    EXPECT_EQ(readEnd.close(), std::nullopt);  // nothing held: nothing to fail

    EXPECT_EQ(writeEnd.close(), std::nullopt);

    // A number no descriptor can have: the failed close is told, with the path.
    UniqueFd bogus(INT_MAX);
    EXPECT_EQ(bogus.close("/the/file"), Error::posix(EBADF, "/the/file"));
    EXPECT_FALSE(bogus);
}

TEST(UniqueFdTest, ResetKeepsErrnoForTheFailureBeingReported) {
    UniqueFd fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    // Stands for an earlier failure: cleanup on the way out must not replace the errno a caller is
    // about to read.
    errno = ENOSPC;
    fd.reset();
    EXPECT_EQ(errno, ENOSPC);
}

TEST(UniqueFdTest, DirectoryStreamsOwnTheirDescriptorAndCloseItOnFailure) {
    const int folder = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    {
        Expected<UniqueDir> stream = openDirectoryStream(UniqueFd(folder), "/");
        ASSERT_TRUE(stream);
        EXPECT_EQ(::dirfd(stream->get()), folder);
    }
    EXPECT_FALSE(isOpen(folder));  // closed with the stream

    const int notAFolder = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(notAFolder, 0);
    // The path only labels the error: the descriptor is of /proc/self/stat, yet the error names
    // /proc.
    const Expected<UniqueDir> refused = openDirectoryStream(UniqueFd(notAFolder), "/proc");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::posix(ENOTDIR, "/proc"));
    EXPECT_FALSE(isOpen(notAFolder));

    const Expected<UniqueDir> none = openDirectoryStream(UniqueFd());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, EBADF);
}

}  // namespace
