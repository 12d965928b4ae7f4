/*
 * Exercises authorizations kept as files: a form's bytes in hex name a file in the forms
 * directory, a live lock shows that somebody holds it, and the rights stand in a record of the
 * same name in a separate grants directory. The tests plant, relink, unlink or unlock these files
 * directly, then ask whether the form still passes. For another user's file, heldBy must first
 * identify it, and recordGrant then ties a right to that identity and to a holder process. The
 * ownership changes and checks need a run as root.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "../AuthorityTestBase.h"
#include "platform/base/ProcessStartTime.h"
#include "platform/base/UniqueFd.h"
#include "rights/Authority.h"
#include "sandbox/SandboxProcess.h"

namespace {

namespace fs = std::filesystem;

constexpr char kRight[] = "com.zentu.adminRights";
using SandboxProcess::kNobody;

// Gives two digits per byte, high half first, so 0x21 becomes "21". The spelling, lower case
// included, must match the names Authority gives its files, or the paths built from it would lead
// nowhere.
std::string hexName(const AuthorizationExternalForm& form) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string name;
    for (auto byte : form) {
        name += kDigits[byte >> 4];
        name += kDigits[byte & 0x0f];
    }
    return name;
}

// A short write counts as a failure too, since the count must equal the whole length.
bool writeAll(int fd, const std::string& text) {
    return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// A missing or unreadable file gives the same empty string as an empty one, so an empty result
// alone does not prove that the file exists.
std::string contents(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class AuthorityTest : public AuthorityTestBase {
  protected:
    // Judges form the way the daemon does.
    bool passes(const AuthorizationExternalForm& form, const char* right = kRight) {
        // Either step may refuse, and both give false: a test that expects false must itself
        // arrange that only one cause is possible.
        auto recreated = authority_->createFromExternalForm(form);
        if (!recreated) {
            return false;
        }
        // Extending is asked for, yet a right that was not granted before must still be refused,
        // or judging a form would hand out the very right it checks.
        const bool granted =
            authority_->copyRights(*recreated, right, kAuthorizationFlagExtendRights);
        // With the default flags the holder's file and record stay, so the same form can be judged
        // again.
        authority_->free(std::move(recreated), kAuthorizationFlagDefaults);
        return granted;
    }

    fs::path fileOf(const AuthorizationExternalForm& form) const {
        return fs::path(authority_->directory()) / hexName(form);
    }
};

TEST_F(AuthorityTest, PreparedDirectoryIsRootOwnedAndUnlistable) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link under this name would fail the directory
    // check below.
    ASSERT_EQ(::lstat(authority_->directory().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    // Others may enter and create files but not list them, and the sticky bit keeps them from
    // removing or renaming files that are not theirs.
    EXPECT_EQ(st.st_mode & 07777, 01733u);
    EXPECT_TRUE(authority_->prepareDirectory());  // an existing trusted one is kept
}

TEST_F(AuthorityTest, UntrustedDirectoriesAreRefusedByEveryone) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"world-listable",
         [](const fs::path& p) {
             fs::create_directory(p);
             ::chmod(p.c_str(), 0777);
         }},
        {"without sticky bit",
         [](const fs::path& p) {
             // The mode differs from the accepted 01733 in the sticky bit alone, and chmod sets it
             // in full because the umask cuts the mode used at creation.
             fs::create_directory(p);
             ::chmod(p.c_str(), 0733);
         }},
        {"owned by nobody",
         [](const fs::path& p) {
             fs::create_directory(p);
             ::chmod(p.c_str(), 01733);
             // A failed ASSERT leaves only this lambda; the loop would go on and judge the
             // directory as it stands.
             ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
         }},
        {"a symbolic link to a trusted one",
         [this](const fs::path& p) { fs::create_directory_symlink(authority_->directory(), p); }},
        {"a plain file", [](const fs::path& p) { std::ofstream(p) << "x"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = base_ / "untrusted";
        // The cases share one path, so the last one's remains go first. For the symbolic link,
        // remove_all takes the link and not its target, which authority_ still uses.
        fs::remove_all(path);
        c.make(path);
        const Authority untrusted(path.string());
        Error error;
        EXPECT_FALSE(untrusted.prepareDirectory(&error));
        EXPECT_EQ(error.domain, NSPOSIXErrorDomain);
        EXPECT_NE(error.code, 0);
        // create has to refuse by itself, for a caller that went on after prepareDirectory failed.
        EXPECT_EQ(untrusted.create(), nullptr);
        EXPECT_EQ(untrusted.createFromExternalForm(AuthorizationExternalForm{}), nullptr);
    }
}

TEST_F(AuthorityTest, HeldAuthorizationGainsRightOnlyWhenAskedToExtend) {
    auto held = authority_->create();
    ASSERT_NE(held, nullptr);
    const AuthorizationExternalForm form = authority_->makeExternalForm(*held);
    EXPECT_FALSE(passes(form));  // holds nothing yet

    Error error;
    // Without the extend flag even root gets only what the authorization already has, which is
    // nothing so far.
    EXPECT_FALSE(authority_->copyRights(*held, kRight, kAuthorizationFlagDefaults, &error));
    EXPECT_EQ(error.code, EPERM);
    EXPECT_FALSE(passes(form));

    EXPECT_TRUE(authority_->copyRights(*held, kRight, kAuthorizationFlagExtendRights));
    EXPECT_TRUE(authority_->copyRights(*held, kRight, kAuthorizationFlagExtendRights));
    // Root's own grant is a record of root's like any other, listed once; the form's file
    // holds nothing.
    const fs::path record = fs::path(authority_->grantsDirectory()) / hexName(form);
    const std::string recorded = contents(record);
    // Skips the record's first line and compares the rest, so a right listed twice would fail.
    // Without a newline, find gives npos, npos + 1 wraps to 0 and the whole text is compared.
    EXPECT_EQ(recorded.substr(recorded.find('\n') + 1), std::string(kRight) + "\n");
    EXPECT_EQ(contents(fileOf(form)), "");

    struct stat st {};
    // Also proves that the form's file exists, which the empty contents above could not show.
    ASSERT_EQ(::stat(fileOf(form).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    EXPECT_TRUE(passes(form));
    EXPECT_TRUE(passes(form));  // judging takes nothing away
    EXPECT_FALSE(passes(form, "com.zentu.configRights"));
    // Judging never extends, even in a process of root.
    EXPECT_FALSE(passes(form, "com.zentu.configRights"));
    // Comparing the whole record shows that neither the judging nor the refused right wrote to it.
    EXPECT_EQ(contents(record), recorded);
}

TEST_F(AuthorityTest, RightNamesThatCouldForgeLinesAreRefused) {
    auto held = authority_->create();
    ASSERT_NE(held, nullptr);
    // Rights are stored one per line, so the second name would be read back as two rights, the
    // last being the administrator's. The third needs its explicit length 3, or the string would
    // end at the zero byte and be just "a".
    for (const std::string& bad :
         {std::string(), std::string("a\ncom.zentu.adminRights"), std::string("a\0b", 3)}) {
        Error error;
        EXPECT_FALSE(authority_->copyRights(*held, bad, kAuthorizationFlagExtendRights, &error));
        EXPECT_EQ(error.code, EINVAL);
    }
    EXPECT_FALSE(passes(authority_->makeExternalForm(*held)));
}

TEST_F(AuthorityTest, FormsAreFreshRandomBytes) {
    auto a = authority_->create();
    auto b = authority_->create();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->externalForm(), b->externalForm());
    EXPECT_NE(a->externalForm(), AuthorizationExternalForm{});
}

TEST_F(AuthorityTest, FreeingEndsTheFormWithOrWithoutDestroy) {
    auto destroyed = authority_->create();
    auto kept = authority_->create();
    ASSERT_TRUE(destroyed && kept);
    ASSERT_TRUE(authority_->copyRights(*destroyed, kRight, kAuthorizationFlagExtendRights));
    ASSERT_TRUE(authority_->copyRights(*kept, kRight, kAuthorizationFlagExtendRights));
    // Copied out now, because the calls to free below take the authorizations away.
    const auto destroyedForm = destroyed->externalForm();
    const auto keptForm = kept->externalForm();
    // Both pass before the freeing, so the refusals that follow cannot come from a grant that was
    // never made.
    ASSERT_TRUE(passes(destroyedForm) && passes(keptForm));

    authority_->free(std::move(destroyed), kAuthorizationFlagDestroyRights);
    EXPECT_FALSE(fs::exists(fileOf(destroyedForm)));
    Error error;
    EXPECT_EQ(authority_->createFromExternalForm(destroyedForm, &error), nullptr);
    EXPECT_EQ(error.code, ENOENT);

    authority_->free(std::move(kept), kAuthorizationFlagDefaults);
    EXPECT_TRUE(fs::exists(fileOf(keptForm)));  // left, but nobody holds it any more
    EXPECT_FALSE(passes(keptForm));
}

TEST_F(AuthorityTest, FreeingARecreatedAuthorizationNeverDestroysTheHoldersFile) {
    auto held = authority_->create();
    ASSERT_TRUE(held && authority_->copyRights(*held, kRight, kAuthorizationFlagExtendRights));
    auto recreated = authority_->createFromExternalForm(held->externalForm());
    ASSERT_NE(recreated, nullptr);
    EXPECT_FALSE(recreated->isHeld());
    // A recreated authorization refers to a file that somebody else holds, so even the destroy
    // flag must leave file and grant alone.
    authority_->free(std::move(recreated), kAuthorizationFlagDestroyRights);
    EXPECT_TRUE(passes(held->externalForm()));
}

TEST_F(AuthorityTest, PlantedFilesUnderAFormsNameAreRefused) {
    auto held = authority_->create();
    ASSERT_TRUE(held && authority_->copyRights(*held, kRight, kAuthorizationFlagExtendRights));
    const fs::path real = fileOf(held->externalForm());

    AuthorizationExternalForm link{}, hard{}, fifo{}, unlocked{};
    // Each form is one repeated byte, which gives four distinct file names that a random form is
    // most unlikely to meet.
    link.fill(1);
    hard.fill(2);
    fifo.fill(3);
    unlocked.fill(4);
    fs::create_symlink(real, fileOf(link));
    std::ofstream(fileOf(unlocked)) << kRight << "\n";
    ::chmod(fileOf(unlocked).c_str(), 0600);
    // A plain open of a FIFO for reading waits until a writer comes, and none ever does here, so a
    // judge that opened it that way would block the test.
    ASSERT_EQ(::mkfifo(fileOf(fifo).c_str(), 0600), 0);

    EXPECT_FALSE(passes(link));
    EXPECT_FALSE(passes(fifo));      // and does not hang
    EXPECT_FALSE(passes(unlocked));  // right listed, but no live holder

    auto other = authority_->create();
    ASSERT_TRUE(other && authority_->copyRights(*other, kRight, kAuthorizationFlagExtendRights));
    // Lock, owner and grant stay as they were, so the added write permission alone must cause the
    // refusal.
    ASSERT_EQ(::chmod(fileOf(other->externalForm()).c_str(), 0622), 0);
    EXPECT_FALSE(passes(other->externalForm()));  // others could have added the right

    // Comes last because it raises the link count of the real file to 2: from here on held is
    // refused as well, and the symbolic link check above would no longer test the link alone.
    ASSERT_EQ(::link(real.c_str(), fileOf(hard).c_str()), 0);
    EXPECT_FALSE(passes(hard));
    EXPECT_FALSE(passes(held->externalForm()));  // a second name makes both suspect
}

TEST_F(AuthorityTest, NonAdministratorCreatesButCannotObtain) {
    SandboxProcess::Options options;
    options.user = &SandboxProcess::nobody();
    options.capture = SandboxProcess::Capture::Inherit;
    // The body runs in a child as nobody and answers by exit status: 11 if no authorization could
    // be made, 12 if the right was granted, 13 if it was refused with another error than EPERM,
    // and 0 for the expected refusal.
    const auto result = SandboxProcess::runFunction(
        [&] {
            auto held = authority_->create();
            if (!held) {
                return 11;
            }
            Error error;
            // The child then leaves by _exit, so neither held's destructor nor the exit handlers
            // copied from the test process run in it.
            const bool granted = authority_->copyRights(
                *held, kRight,
                kAuthorizationFlagExtendRights | kAuthorizationFlagInteractionAllowed, &error);
            ::_exit(granted ? 12 : (error.code == EPERM ? 0 : 13));
            return 0;
        },
        options);
    EXPECT_EQ(result.status, 0);
}

// Grants for other users' forms: the file is made here, owned by the user and locked by an
// open description of this process (which counts as a live holder, as a child's would).
class AuthorityGrantTest : public AuthorityTest {
  protected:
    // Returns the descriptor that carries the lock, so the form counts as held only while the
    // caller keeps it. O_EXCL makes an existing name a failure: a form can be used again only
    // after its file is unlinked.
    UniqueFd holdAs(const AuthorizationExternalForm& form, uid_t owner, mode_t mode = 0600) {
        UniqueFd fd(::open(fileOf(form).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        EXPECT_TRUE(fd);
        EXPECT_EQ(::fchown(fd.get(), owner, owner), 0);
        // Set again in full, because the umask may have cut the mode given to open.
        EXPECT_EQ(::fchmod(fd.get(), mode), 0);
        // The zeroed fields matter: start 0 with length 0 covers the whole file, and the open
        // description commands require l_pid to be 0.
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        // This kind of lock belongs to the open description and not to the process, so a check
        // made from this same process through another open still finds it in the way. A plain
        // F_SETLK lock would go unnoticed there.
        EXPECT_EQ(::fcntl(fd.get(), F_OFD_SETLK, &lock), 0);
        return fd;
    }
    // Takes the two steps in order: heldBy confirms that owner holds the file and gives its
    // identity, then recordGrant records the right for that identity and the fixture's current
    // holder. A failure marks the test but does not stop it, and without an identity nothing is
    // recorded.
    AuthorizationFileIdentity grant(const AuthorizationExternalForm& form, uid_t owner,
                                    const char* right = kRight) {
        const auto identity = authority_->heldBy(form, owner);
        EXPECT_TRUE(identity.has_value());
        if (!identity) {
            return {};
        }
        EXPECT_TRUE(authority_->recordGrant(form, *identity, holder, right));
        return *identity;
    }
    fs::path recordOf(const AuthorizationExternalForm& form) const {
        return fs::path(authority_->grantsDirectory()) / hexName(form);
    }

    // The test's own process holds the forms here, unless a test says otherwise.
    AuthorizationHolder holder = *AuthorizationHolder::self();
};

TEST_F(AuthorityGrantTest, RootsRecordGrantsTheRightToThatFileOnly) {
    AuthorizationExternalForm form{};
    form.fill(0x21);
    const UniqueFd held = holdAs(form, kNobody);
    // The holder's own word counts for nothing.
    ASSERT_TRUE(writeAll(held.get(), std::string(kRight) + "\n"));
    EXPECT_FALSE(passes(form));

    grant(form, kNobody);
    EXPECT_TRUE(passes(form));
    EXPECT_FALSE(passes(form, "com.zentu.configRights"));
    grant(form, kNobody, "com.zentu.configRights");  // added to the same record
    EXPECT_TRUE(passes(form) && passes(form, "com.zentu.configRights"));
    struct stat st {};
    ASSERT_EQ(::stat(recordOf(form).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0077, 0u);

    // A new file under the recycled name, held by the same user, inherits nothing.
    ASSERT_EQ(::unlink(fileOf(form).c_str()), 0);
    // held still keeps the unlinked file alive, so its inode cannot be given to the new file.
    // Name, owner and lock are the same as before; the file's identity is what differs.
    const UniqueFd recycled = holdAs(form, kNobody);
    EXPECT_FALSE(passes(form));
    EXPECT_EQ(authority_->sweepGrants(), 0u);
    EXPECT_FALSE(fs::exists(recordOf(form)));
}

TEST_F(AuthorityGrantTest, GrantDiesWithItsHolderAndIsSwept) {
    AuthorizationExternalForm kept{}, released{}, removed{};
    kept.fill(0x31);
    released.fill(0x32);
    removed.fill(0x33);
    const UniqueFd keptFd = holdAs(kept, kNobody);
    UniqueFd releasedFd = holdAs(released, kNobody);
    const UniqueFd removedFd = holdAs(removed, kNobody);
    grant(kept, kNobody);
    grant(released, kNobody);
    grant(removed, kNobody);
    ASSERT_TRUE(passes(kept) && passes(released) && passes(removed));

    releasedFd.reset();  // the lock goes with the last descriptor
    // The opposite of the release above: the lock is still held, but the form's name no longer
    // leads to the file.
    ASSERT_EQ(::unlink(fileOf(removed).c_str()), 0);
    EXPECT_FALSE(passes(released));
    EXPECT_FALSE(passes(removed));
    // The result counts the records that remain, not those swept: of three, released and removed
    // go and kept stays, which gives 1.
    EXPECT_EQ(authority_->sweepGrants(), 1u);
    EXPECT_TRUE(passes(kept));
    EXPECT_FALSE(fs::exists(recordOf(released)));
    EXPECT_FALSE(fs::exists(recordOf(removed)));
}

TEST_F(AuthorityGrantTest, OnlyTheCallersOwnHeldFileCanBeGranted) {
    struct Case {
        const char* name;
        // Sets up the file and returns the descriptor that keeps it locked. The caller must keep
        // it until heldBy has judged, or the other cases would turn into the unlocked one.
        std::function<UniqueFd(const AuthorizationExternalForm&)> make;
        int code;
    };
    const Case cases[] = {
        {"another user's", [this](const auto& f) { return holdAs(f, 0); }, EPERM},
        {"readable by others", [this](const auto& f) { return holdAs(f, kNobody, 0644); }, EPERM},
        {"unlocked",
         [this](const auto& f) {
             // The result is dropped at once, which closes the descriptor and releases the lock
             // while the file stays.
             holdAs(f, kNobody);
             return UniqueFd();
         },
         EPERM},
        {"a link to a held one",
         [this](const auto& f) {
             // Flipping the first byte names a second file that no other case uses: in this case
             // 0x43 becomes 0xbc. That file is properly held, so the link is the only thing wrong.
             AuthorizationExternalForm target = f;
             target[0] ^= 0xff;
             UniqueFd fd = holdAs(target, kNobody);
             fs::create_symlink(fileOf(target), fileOf(f));
             return fd;
         },
         EPERM},
        {"missing", [](const auto&) { return UniqueFd(); }, ENOENT},
    };
    std::uint8_t fill = 0x40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AuthorizationExternalForm form{};
        // Each case gets its own form, 0x40 up to 0x44, since holdAs cannot make a file under a
        // name already taken, and the missing case needs a name never used.
        form.fill(fill++);
        const UniqueFd held = c.make(form);
        Error error;
        EXPECT_FALSE(authority_->heldBy(form, kNobody, &error).has_value());
        EXPECT_EQ(error.code, c.code);
    }
}

TEST_F(AuthorityGrantTest, GrantForAFileReplacedWhileAskingIsRefused) {
    AuthorizationExternalForm form{};
    form.fill(0x51);
    UniqueFd held = holdAs(form, kNobody);
    const auto identity = authority_->heldBy(form, kNobody);
    ASSERT_TRUE(identity);
    ASSERT_EQ(::unlink(fileOf(form).c_str()), 0);
    // The new file is made before the assignment lets go of the old descriptor, so the two cannot
    // share an inode. The identity taken earlier is then out of date, though owner, mode and lock
    // all look right.
    held = holdAs(form, kNobody);
    Error error;
    EXPECT_FALSE(authority_->recordGrant(form, *identity, holder, kRight, &error));
    EXPECT_EQ(error.code, ESTALE);
    EXPECT_FALSE(passes(form));
    // A refused grant must leave no record behind, not even an empty one.
    EXPECT_FALSE(fs::exists(recordOf(form)));
}

// A grant belongs to the process that held the form when it was made: once that process has
// ended, the file (still locked by another description of the same user's) passes no more,
// and the record is swept. A later holder inherits nothing.
TEST_F(AuthorityGrantTest, AGrantDiesWithTheProcessItWasMadeFor) {
    AuthorizationExternalForm form{};
    form.fill(0x61);
    const UniqueFd held = holdAs(form, kNobody);
    SandboxProcess::Options options;
    // With a pipe as its input, cat runs until closeInput gives it the end of the file, so the
    // test decides when the holder ends.
    options.pipes = true;
    SandboxProcess::Child process = SandboxProcess::spawn({"/bin/cat"}, options);
    ASSERT_TRUE(process.running());
    // Must come before grant, which reads this field. The start time goes with the pid because a
    // pid alone may later belong to another process.
    holder = {process.pid(), processStartTime(process.pid()).value_or(0)};
    grant(form, kNobody);
    EXPECT_TRUE(passes(form));

    // A pid and a start time that do not go together name no live process.
    AuthorizationExternalForm other{};
    other.fill(0x62);
    const UniqueFd otherHeld = holdAs(other, kNobody);
    const auto identity = authority_->heldBy(other, kNobody);
    ASSERT_TRUE(identity);
    Error error;
    // The pid is still running here, so the start time alone must make the grant fail.
    EXPECT_FALSE(authority_->recordGrant(other, *identity, {holder.pid, holder.startTime + 1},
                                         kRight, &error));
    EXPECT_EQ(error.code, ESTALE);

    process.closeInput();
    // Right after closeInput cat may still be alive and its grant still good, so its end is
    // awaited before the form is judged.
    ASSERT_TRUE(process.wait(std::chrono::seconds(30)).has_value());
    EXPECT_FALSE(passes(form));
    EXPECT_EQ(authority_->sweepGrants(), 0u);
    EXPECT_FALSE(fs::exists(recordOf(form)));
}

// Whatever a user makes in the forms folder, a "granted" folder of hers included, the start
// goes on and root's records stay root's, outside it.
TEST_F(AuthorityGrantTest, WhatUsersMakeInTheFormsFolderDoesNotStopTheStart) {
    const fs::path directory = base_ / "planted";
    fs::create_directory(directory);
    ASSERT_EQ(::chmod(directory.c_str(), 01733), 0);
    // Both are made inside the forms folder. The second has the same last name as the real grants
    // folder, which lies beside the forms folder, so a lookup in the wrong place would find
    // nobody's folder.
    for (const char* name : {"granted", "planted.granted"}) {
        const fs::path made = directory / name;
        fs::create_directory(made);
        ASSERT_EQ(::chown(made.c_str(), kNobody, kNobody), 0);
    }
    const Authority planted(directory.string());
    ASSERT_TRUE(planted.prepareDirectory());
    struct stat st {};
    ASSERT_EQ(::lstat(planted.grantsDirectory().c_str(), &st), 0);
    EXPECT_EQ(planted.grantsDirectory(), (base_ / "planted.granted").string());
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// The grants folder must be root's own: a link or another's folder under its name is refused.
TEST_F(AuthorityGrantTest, AGrantsFolderThatIsNotRootsIsRefused) {
    for (const bool link : {true, false}) {
        SCOPED_TRACE(link ? "a link" : "nobody's folder");
        const fs::path directory = base_ / (link ? "linked" : "owned");
        fs::create_directory(directory);
        // The forms folder is in order in both rounds, so a refusal can only come from the grants
        // folder.
        ASSERT_EQ(::chmod(directory.c_str(), 01733), 0);
        // Made first because it tells where the grants folder belongs. That path must still be
        // free when the test plants something there, or making the link would fail.
        const Authority authority(directory.string());
        if (link) {
            // The target is a grants folder already in good use, so the refusal must come from its
            // being reached through a link.
            fs::create_directory_symlink(authority_->grantsDirectory(),
                                         authority.grantsDirectory());
        } else {
            fs::create_directory(authority.grantsDirectory());
            ASSERT_EQ(::chown(authority.grantsDirectory().c_str(), kNobody, kNobody), 0);
        }
        Error error;
        EXPECT_FALSE(authority.prepareDirectory(&error));
        EXPECT_EQ(error.code, EPERM);
    }
}

}  // namespace
