// The sweep of the forms folder, on real files of another user in a folder of the
// authority's kind: what is no live form goes, users' forms lose their data, no user keeps
// more than its bound, and what was just made is left alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../AuthorityTestBase.h"
#include "platform/base/UniqueFd.h"
#include "rights/AuthorizationsFolder.h"
#include "sandbox/SandboxProcess.h"

namespace {

namespace fs = std::filesystem;
using SandboxProcess::kNobody;

std::string formName(int n) {
    char name[65];
    std::snprintf(name, sizeof name, "%064x", n);
    return name;
}

class AuthorizationsFolderTest : public AuthorityTestBase {
  protected:
    fs::path folder() const { return authority_->directory(); }

    // A form file of owner, locked by this process unless not held; with data when given.
    UniqueFd form(int n, uid_t owner, bool held, const std::string& data = {}) {
        const fs::path path = folder() / formName(n);
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        EXPECT_TRUE(fd);
        EXPECT_EQ(::write(fd.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
        EXPECT_EQ(::fchown(fd.get(), owner, owner), 0);
        if (held) {
            struct flock lock {};
            lock.l_type = F_WRLCK;
            EXPECT_EQ(::fcntl(fd.get(), F_OFD_SETLK, &lock), 0);
            return fd;
        }
        return UniqueFd();
    }
};

TEST_F(AuthorizationsFolderTest, OnlyLiveFormsStayAndUsersKeepNoData) {
    std::vector<UniqueFd> held;
    held.push_back(form(1, kNobody, true, std::string(100000, 'x')));  // a user's bulk
    held.push_back(form(2, 0, true, "com.zentu.adminRights\n"));       // root's own list
    form(3, kNobody, false);                                           // nobody holds it
    for (int n = 100; n < 100 + static_cast<int>(AuthorizationsFolder::kMaxFormsPerUser) + 5; ++n) {
        held.push_back(form(n, 1, true));  // one user's many forms
    }
    // What a user may make there besides forms: a folder (with more in it), a link, a FIFO,
    // a file under another name.
    fs::create_directories(folder() / "granted" / "deeper");
    std::ofstream(folder() / "granted" / "deeper" / "file") << "x";
    fs::create_symlink("/etc/shadow", folder() / formName(4));
    ASSERT_EQ(::mkfifo((folder() / formName(5)).c_str(), 0600), 0);
    std::ofstream(folder() / "not-a-form") << "x";

    const auto swept = AuthorizationsFolder::sweep(folder(), std::chrono::seconds(0));
    EXPECT_EQ(swept.truncated, 1u);
    EXPECT_EQ(swept.kept, 2u + AuthorizationsFolder::kMaxFormsPerUser);
    std::vector<std::string> left;
    std::size_t many = 0;
    for (const auto& entry : fs::directory_iterator(folder())) {
        const std::string name = entry.path().filename();
        if (name > formName(99)) {
            ++many;  // which of the one user's stay is the sweep's choice
        } else {
            left.push_back(name);
        }
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{formName(1), formName(2)}));
    EXPECT_EQ(many, AuthorizationsFolder::kMaxFormsPerUser);
    EXPECT_EQ(fs::file_size(folder() / formName(1)), 0u);
    EXPECT_EQ(fs::file_size(folder() / formName(2)), 22u);
    EXPECT_TRUE(fs::exists("/etc/shadow"));
}

TEST_F(AuthorizationsFolderTest, WhatWasJustMadeIsLeftAlone) {
    form(1, kNobody, false);  // between a holder's create and its lock
    std::ofstream(folder() / "young") << "x";
    const auto swept = AuthorizationsFolder::sweep(folder(), std::chrono::seconds(60));
    EXPECT_EQ(swept.removed, 0u);
    EXPECT_TRUE(fs::exists(folder() / formName(1)));
    EXPECT_TRUE(fs::exists(folder() / "young"));
    EXPECT_FALSE(AuthorizationsFolder::isBounded(folder()));  // a plain folder of /tmp
}

}  // namespace
