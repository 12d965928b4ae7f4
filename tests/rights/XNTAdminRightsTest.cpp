/*
 * Checks when a 32-byte external form passes the authority: its authorization must still be held,
 * must carry the administrator right, and must either belong to root or have a grant recorded by
 * root. Some cases obtain the right in the test process itself; others use a child that reports
 * its form through a pipe and holds the authorization until told to exit. The form's bytes then go
 * through checkExternalForm against the fixture's own authority. Counting the files in that
 * authority's folder shows what an obtain, a refusal or a discard leaves behind. The cases that
 * change a file's owner or start a child as another user need root.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "../AuthorityTestBase.h"
#include "platform/base/ProcessStartTime.h"
#include "rights/XNTAdminRights.h"
#include "sandbox/SandboxProcess.h"

namespace {

namespace fs = std::filesystem;

using SandboxProcess::kNobody;

// A vector lets the tests cut, pad and shift a form, which its fixed size does not allow.
std::vector<std::uint8_t> bytes(const AuthorizationExternalForm& form) {
    return {form.begin(), form.end()};
}

// The authorizations' files (root's record folder aside).
std::size_t filesIn(const fs::path& dir) {
    return static_cast<std::size_t>(std::ranges::count_if(
        fs::directory_iterator(dir),
        [](const fs::directory_entry& entry) { return !entry.is_directory(); }));
}

// A child process that holds an authorization until told to go. It writes its form to the
// parent, then waits for the end of its input and exits without freeing.
class HolderProcess {
  public:
    // prepare runs in the child, as user (root when null), and returns the form to report,
    // or nothing to fail.
    HolderProcess(std::function<std::optional<AuthorizationExternalForm>()> prepare,
                  const SandboxProcess::User* user = &SandboxProcess::nobody()) {
        // Returns once the child has reported or the wait is over, so after construction the
        // authorization is already held. form() stays empty if prepare failed or no 32 bytes came
        // within 30 seconds.
        SandboxProcess::Options options;
        options.user = user;
        options.pipes = true;
        child_ = SandboxProcess::spawnFunction(
            [&] {
                const auto form = prepare();
                // A failed prepare or a short write ends the child without a full form, which the
                // parent sees as no form.
                if (!form || ::write(STDOUT_FILENO, form->data(), form->size()) != 32) {
                    return 1;
                }
                // Blocks until the parent closes the pipe. The result does not matter, as end of
                // input and an error both mean go.
                char byte;
                (void)::read(STDIN_FILENO, &byte, 1);
                ::_exit(0);  // no exit hooks: the authorization dies with the process
                return 0;
            },
            options);
        if (const auto bytes = child_.read(32, std::chrono::seconds(30))) {
            AuthorizationExternalForm form{};
            std::memcpy(form.data(), bytes->data(), form.size());
            form_ = form;
        }
    }

    // Empty when the child could not prepare, so a test must assert it before using the value.
    const std::optional<AuthorizationExternalForm>& form() const { return form_; }
    // The holding process, as a grant names it.
    AuthorizationHolder holder() const {
        // The start time goes with the pid because a pid can be used again by a later process. It
        // falls back to 0 when it cannot be read.
        return {child_.pid(), processStartTime(child_.pid()).value_or(0)};
    }

    // The input is closed first because the child is blocked reading it; waiting first would only
    // run into the timeout. After the wait the child's locks are gone with it.
    void exit() {
        child_.closeInput();
        child_.wait(std::chrono::seconds(30));
    }

  private:
    SandboxProcess::Child child_;
    std::optional<AuthorizationExternalForm> form_;
};

class XNTAdminRightsTest : public AuthorityTestBase {
  protected:
    // Passes the fixture's authority, the same one the tests obtain from, so that forms are looked
    // up in the folder where they were made.
    bool check(std::span<const std::uint8_t> data) const {
        return XNTAdminRights::checkExternalForm(data, *authority_);
    }
    bool check(const AuthorizationExternalForm& form) const { return check(bytes(form)); }
};

// Fewer than 32 bytes are refused, extra bytes after the form are ignored, and the form is not
// searched for at a later offset.
TEST_F(XNTAdminRightsTest, FormIsJudgedOnItsFirst32BytesOnly) {
    XNTAdminRights rights(kXNTAdminRightsName, *authority_);
    ASSERT_TRUE(rights.obtain(0));
    std::vector<std::uint8_t> form = bytes(*rights.externalForm());

    EXPECT_TRUE(check(form));
    EXPECT_FALSE(check(std::span(form).first(31)));
    EXPECT_FALSE(check(std::span<const std::uint8_t>()));

    // 32 bytes of form and 8 of 0xff: the tail must not change the verdict.
    std::vector<std::uint8_t> longer(40, 0xff);
    std::copy(form.begin(), form.end(), longer.begin());
    EXPECT_TRUE(check(longer));

    std::vector<std::uint8_t> wrongHead(40, 0xff);
    // The form now fills bytes 8 to 39, so the 32 bytes judged are eight of 0xff and the form's
    // first 24, which name no authorization.
    std::copy(form.begin(), form.end(), wrongHead.begin() + 8);
    EXPECT_FALSE(check(wrongHead));
}

// A further obtain, with or without flags, must keep the same object, the same form and a single
// file; a new form would make one already handed out useless.
TEST_F(XNTAdminRightsTest, ObtainingTwiceKeepsOneAuthorization) {
    XNTAdminRights rights(kXNTAdminRightsName, *authority_);
    EXPECT_FALSE(rights.isObtained());
    EXPECT_EQ(rights.authorizationRef(), nullptr);
    EXPECT_FALSE(rights.externalForm());

    ASSERT_TRUE(rights.obtain());
    const Authorization* first = rights.authorizationRef();
    const auto form = rights.externalForm();
    ASSERT_TRUE(form);
    EXPECT_EQ(first->externalForm(), *form);

    EXPECT_TRUE(rights.obtain(0));
    EXPECT_TRUE(rights.obtain());
    EXPECT_EQ(rights.authorizationRef(), first);
    EXPECT_EQ(rights.externalForm(), form);
    EXPECT_EQ(filesIn(authority_->directory()), 1u);
}

TEST_F(XNTAdminRightsTest, FormPassesAgainWhileHeldAndNotAfterDiscard) {
    XNTAdminRights rights(kXNTAdminRightsName, *authority_);
    ASSERT_TRUE(rights.obtain());
    const AuthorizationExternalForm form = *rights.externalForm();
    EXPECT_TRUE(check(form));
    // The second check shows that passing does not use the form up.
    EXPECT_TRUE(check(form));
    EXPECT_TRUE(rights.isObtained());

    rights.discard();
    EXPECT_FALSE(rights.isObtained());
    EXPECT_FALSE(rights.externalForm());
    EXPECT_EQ(rights.authorizationRef(), nullptr);
    EXPECT_FALSE(check(form));
    EXPECT_EQ(filesIn(authority_->directory()), 0u);

    rights.discard();  // nothing held: nothing happens
    EXPECT_FALSE(rights.isObtained());

    ASSERT_TRUE(rights.obtain());  // starts again from the start
    // A new authorization gets a new form, so one from before the discard does not come back to
    // life.
    EXPECT_NE(*rights.externalForm(), form);
    EXPECT_TRUE(check(*rights.externalForm()));
}

TEST_F(XNTAdminRightsTest, GoingAwayDiscards) {
    // Declared outside the block so that the form outlives the object whose destruction is being
    // tested.
    AuthorizationExternalForm form{};
    {
        XNTAdminRights rights(kXNTAdminRightsName, *authority_);
        ASSERT_TRUE(rights.obtain());
        form = *rights.externalForm();
    }
    EXPECT_FALSE(check(form));
    EXPECT_EQ(filesIn(authority_->directory()), 0u);
}

// Both authorizations are still held when checked, so the refusal comes from the right alone: the
// first has none, the second has only the configuration right.
TEST_F(XNTAdminRightsTest, FormWithoutTheAdministratorRightIsRefused) {
    auto empty = authority_->create();
    ASSERT_NE(empty, nullptr);
    EXPECT_FALSE(check(empty->externalForm()));

    XNTAdminRights config(kXNTConfigRightsName, *authority_);
    ASSERT_TRUE(config.obtain());
    EXPECT_FALSE(check(*config.externalForm()));
}

TEST_F(XNTAdminRightsTest, FormOfANonAdministratorsProcessIsRefused) {
    // The child asks for the right and is refused; it forges its file by hand instead.
    HolderProcess holder([this]() -> std::optional<AuthorizationExternalForm> {
        // obtain() should ask interactively and obtain(0) should not, which gives {true, false}.
        // An entry is true only if the right asked for is also the administrator one.
        std::vector<bool> asked;  // interactive, per request
        XNTAdminRights rights(kXNTAdminRightsName, *authority_,
                              [&](const AuthorizationExternalForm&, std::string_view right,
                                  bool interactive) -> std::optional<Error> {
                                  asked.push_back(interactive && right == kXNTAdminRightsName);
                                  return Error::posix(EPERM);
                              });
        // The order counts: both obtains must run and fail before asked is compared, and || stops
        // at the first one that succeeds.
        if (rights.obtain() || rights.obtain(0) || rights.isObtained() || rights.externalForm() ||
            !rights.lastError() || asked != std::vector<bool>{true, false}) {
            return std::nullopt;  // a non-administrator must not obtain it
        }
        auto authorization = authority_->create();
        if (!authorization) {
            return std::nullopt;
        }
        // The file's name is the form in lower-case hex, two digits a byte with the high half
        // first: 0xa7 becomes "a7", and 32 bytes make 64 digits.
        const std::string path = authority_->directory() + "/" + [&] {
            std::string hex;
            for (auto byte : authorization->externalForm()) {
                hex += "0123456789abcdef"[byte >> 4];
                hex += "0123456789abcdef"[byte & 0x0f];
            }
            return hex;
        }();
        // Without O_CREAT this opens only a file that exists, so a wrongly built name fails here
        // instead of making a stray file.
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        const std::string line = std::string(kXNTAdminRightsName) + "\n";
        if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            return std::nullopt;
        }
        ::close(fd);
        // Copied before release(), which empties the pointer and leaves no way to ask for the
        // form.
        const auto form = authorization->externalForm();
        (void)authorization.release();  // keep the lock until the process ends
        return form;
    });
    ASSERT_TRUE(holder.form());
    EXPECT_FALSE(check(*holder.form()));
    EXPECT_EQ(filesIn(authority_->directory()), 1u);  // the refused ones left nothing

    // Only the owner kept it out: the same file owned by root would pass.
    for (const auto& entry : fs::directory_iterator(authority_->directory())) {
        // Lock and contents stay as they were; with only the owner changed, the check that follows
        // must pass.
        ASSERT_EQ(::chown(entry.path().c_str(), 0, 0), 0);
    }
    EXPECT_TRUE(check(*holder.form()));
}

// The granter here returns no error, which counts as a yes, so obtain succeeds in the child
// although root has recorded nothing.
TEST_F(XNTAdminRightsTest, AGrantersYesWithoutRootsRecordGainsNothing) {
    // A client that tells itself yes holds a form, but the daemon's check wants the record.
    HolderProcess holder([this]() -> std::optional<AuthorizationExternalForm> {
        // Static so that the authorization outlives this lambda, which returns before the child
        // starts to wait; a local would discard it at once.
        static XNTAdminRights rights(kXNTAdminRightsName, *authority_,
                                     [](const AuthorizationExternalForm&, std::string_view,
                                        bool) -> std::optional<Error> { return std::nullopt; });
        if (!rights.obtain()) {
            return std::nullopt;
        }
        return *rights.externalForm();
    });
    ASSERT_TRUE(holder.form());
    EXPECT_FALSE(check(*holder.form()));
    // Once root records the grant for that file, it passes.
    const auto identity = authority_->heldBy(*holder.form(), kNobody);
    // The identity ties the grant to the file now held by that user, and recordGrant takes it
    // together with the holding process and the right.
    ASSERT_TRUE(identity);
    ASSERT_TRUE(
        authority_->recordGrant(*holder.form(), *identity, holder.holder(), kXNTAdminRightsName));
    EXPECT_TRUE(check(*holder.form()));
    holder.exit();
    // The record alone is not enough: with the holder gone the form is refused again.
    EXPECT_FALSE(check(*holder.form()));
}

// The holder runs as root (null user), so its form passes without the test recording a grant, and
// the later refusal can only come from the exit.
TEST_F(XNTAdminRightsTest, FormIsRefusedOnceItsHolderExits) {
    HolderProcess holder(
        [this]() -> std::optional<AuthorizationExternalForm> {
            // Still obtained when the process ends: _exit runs no destructor or hook.
            static XNTAdminRights rights(kXNTAdminRightsName, *authority_);
            if (!rights.obtain(0)) {
                return std::nullopt;
            }
            const auto form = *rights.externalForm();
            return form;
        },
        nullptr);
    ASSERT_TRUE(holder.form());
    EXPECT_TRUE(check(*holder.form()));
    EXPECT_TRUE(check(*holder.form()));
    holder.exit();
    EXPECT_FALSE(check(*holder.form()));
}

// Needs no authority folder, since it compares only addresses and names and obtains nothing. A
// default-constructed object has the same right as sharedRights().
TEST(XNTAdminRightsShared, AccessorsKeepOneObjectPerRight) {
    EXPECT_EQ(&XNTAdminRights::sharedRights(), &XNTAdminRights::sharedRights());
    EXPECT_STREQ(XNTAdminRights::sharedRights().rightsName(), "com.zentu.adminRights");
    EXPECT_STREQ(XNTAdminRights::configRights().rightsName(), "com.zentu.configRights");
    EXPECT_STREQ(XNTAdminRights::deployRights().rightsName(),
                 "com.apple.ServiceManagement.blesshelper");
    EXPECT_STREQ(XNTAdminRights().rightsName(), "com.zentu.adminRights");
    EXPECT_NE(&XNTAdminRights::sharedRights(), &XNTAdminRights::configRights());
}

}  // namespace
