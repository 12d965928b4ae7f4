// The real daemon executable, started inside the sandbox and driven over its private system
// bus by the client library.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "ProductBundle.h"
#include "SandboxDaemon.h"
#include "client/DeployToolClient.h"
#include "install/DTDeployConstants.h"
#include "platform/base/AuditTrail.h"
#include "platform/bus/DeployToolBusInterface.h"
#include "platform/loop/NotificationCenter.h"
#include "platform/loop/RunLoop.h"
#include "platform/plist/PlistFile.h"
#include "rights/XNTAdminRights.h"
#include "sandbox/SandboxLog.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The build defines the three paths as macros. The daemon's must be spelled as the daemon itself
// reports it, since the first test searches its log for "Execution path: " followed by this very
// string.
const std::string kDaemon = ZT_DAEMON_PATH;
const std::string kCaller = ZT_CALLER_PATH;
const std::string kDeployctl = ZT_DEPLOYCTL_PATH;
using productbundle::kAppSupport;
using productbundle::kBundle;
// Sent as the pid argument of install and uninstall. The install test expects it back unchanged in
// the will-run notification, so it is a fixed number that is easy to tell from the 1 the late
// client sends.
constexpr std::int32_t kPid = 4242;
using SandboxProcess::kNobody;

// Runs argv to its end, as user and in directory when given, its output the test's; the exit
// status (128+N for signal N), -1 when it could not run.
int runProcess(std::vector<std::string> argv, std::optional<uid_t> user = {},
               const std::string& directory = {}) {
    SandboxProcess::Options options;
    // Built even when no user is given, with 0 standing in, but options points to it only when
    // there is one. It has to be a named local because options keeps a bare pointer that must stay
    // valid until run returns. The group id is the same number as the user id.
    const SandboxProcess::User as = SandboxProcess::userWithIds(user.value_or(0), user.value_or(0));
    options.user = user ? &as : nullptr;
    options.directory = directory;
    options.capture = SandboxProcess::Capture::Inherit;
    return SandboxProcess::run(std::move(argv), options).status;
}

using sandboxdaemon::readFile;
using sandboxdaemon::runUntil;

// One run of the daemon executable, its standard error in a log file.
class Daemon : public sandboxdaemon::Daemon {
  public:
    // Two daemons alive at once need different log files, or a check on one would read the other's
    // lines; the first test passes a second path for that reason.
    explicit Daemon(std::string log = "/run/daemon.log")
        : sandboxdaemon::Daemon(kDaemon, std::move(log)) {}
};

// A copy of one notification, kept so that its name and contents can be checked after the
// observer's callback has returned.
struct Note {
    std::string name;
    plist::Dictionary userInfo;
};

// A missing key gives nullopt rather than 0. That matters where 0 is the expected value, as for
// the type of an install: a notification without the key fails the check instead of passing it.
std::optional<std::int64_t> integerAt(const plist::Dictionary& info, std::string_view key) {
    const auto it = info.find(key);
    return it == info.end() ? std::nullopt : it->second.integer();
}

// Looks at the last note alone, so it holds only while nothing has been recorded after did-finish.
// The empty list is ruled out first because back() may not be called on it; after heard.clear()
// the same test therefore works again for the next run.
bool hasFinished(const std::vector<Note>& notes) {
    return !notes.empty() && notes.back().name == DTDeployProcessDidFinishNotification;
}

class DaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Comes before everything else because the tests write below /Library, /Applications and
        // /var/run and rename the log sockets. GTEST_SKIP returns from SetUp, and gtest then
        // leaves out the test's body.
        if (!SandboxLog::inSandbox()) {
            GTEST_SKIP() << "needs tools/sandbox";
        }
        RunLoop::markMainThread();
        Error error;
        client_ = DeployToolClient::connect(&error);
        // A fatal failure in SetUp also keeps the body from running, so the tests can use client_
        // without checking it.
        ASSERT_TRUE(client_) << error.describe();
    }

    // Called by each test rather than by SetUp, because several must prepare something first: a
    // stale socket file, a job description, a renamed journal socket or the bundle. It returns
    // once the daemon answers client_, so calls may follow at once.
    void startDaemon() {
        daemon_.start();
        ASSERT_TRUE(daemon_.waitServing(*client_)) << daemon_.log();
    }

    // The bytes of the shared rights' external form, as the service takes them. Without a form the
    // result is empty data, which install answers with false, so a test that needs the rights
    // fails there.
    plist::Data adminForm() {
        XNTAdminRights& rights = XNTAdminRights::sharedRights();
        EXPECT_TRUE(rights.obtain());
        const auto& form = rights.externalForm();
        return form ? plist::Data{{form->begin(), form->end()}} : plist::Data{};
    }

    // Declared before daemon_ and so destroyed after it. One client outlives several daemons: the
    // signal test starts three in turn and asks through this same connection whether each one
    // serves.
    std::unique_ptr<DeployToolClient> client_;
    Daemon daemon_;
};

TEST_F(DaemonTest, ClaimsTheNameLogsItsPathAndASecondCopyFails) {
    // A socket file left by an earlier run does not stop the start.
    std::ofstream("/var/run/com.zentu.pro.deploy") << "stale";
    startDaemon();
    EXPECT_NE(daemon_.log().find("Execution path: " + kDaemon + "\n"), std::string::npos);
    EXPECT_FALSE(client_->connection().nameOwner(kDeployToolServiceName).empty());

    // Refused at the start-up lock, before it looks at anything, naming the one that serves.
    Daemon second("/run/second.log");
    // Not followed by waitServing, since this copy is expected to exit with 1. The first daemon is
    // already serving by now, which is what lets the message below name its pid.
    second.start();
    EXPECT_EQ(second.waitExit(), 1);
    // The first letter is the Cyrillic es, U+0441, which looks like a Latin c. The search compares
    // bytes, so typing an ordinary c here would find nothing.
    EXPECT_NE(second.log().find("\u0441an't start service\n"), std::string::npos) << second.log();
    EXPECT_NE(second.log().find("com.zentu.pro.deploy (pid " + std::to_string(daemon_.pid()) +
                                ") already serves"),
              std::string::npos)
        << second.log();

    // The refused copy must have left the first daemon in working order, so that one still ends
    // normally with 0.
    daemon_.signal(SIGTERM);
    EXPECT_EQ(daemon_.waitExit(), 0);
}

TEST_F(DaemonTest, TerminationSignalsEndWithZeroOthersKeepTheirDefault) {
    const struct {
        int signal;
        bool withObserver;
    } cases[] = {{SIGTERM, false}, {SIGINT, true}, {SIGHUP, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(strsignal(c.signal));
        // Each case has a daemon of its own and the fixture's stays unstarted, because a second
        // copy is refused while one serves. waitExit below ends each before the next begins.
        Daemon daemon;
        daemon.start();
        ASSERT_TRUE(daemon.waitServing(*client_)) << daemon.log();
        std::vector<Note> heard;
        auto observer =
            client_->exportObserver([&](const std::string& name, const plist::Dictionary& info) {
                heard.push_back({name, info});
            });
        if (c.withObserver) {
            EXPECT_TRUE(client_->addObserver(observer));
        }
        // Asked while the daemon is alive, since the name has no owner afterwards. It tells this
        // daemon's death from that of any other connection on the bus.
        const std::string owner = client_->connection().nameOwner(kDeployToolServiceName);
        bool gone = false;
        // Subscribed before the signal is sent, or the death could go by unheard. Once gone is
        // true it stays true, even if another connection dies later.
        auto subscription = NotificationCenter::defaultCenter().addObserver(
            NSConnectionDidDieNotification, nullptr, [&](const Notification& n) {
                gone = gone || *std::any_cast<std::string>(&n.item) == owner;
            });
        daemon.signal(c.signal);
        const int status = daemon.waitExit();
        if (c.signal == SIGHUP) {
            // SIGHUP keeps its default action, which kills the process, so the status is 128 + 1 =
            // 129 and not an exit code the daemon chose.
            EXPECT_EQ(status, 128 + SIGHUP);
        } else {
            EXPECT_EQ(status, 0);
        }
        // Everything the daemon sent before it went has arrived once its leaving has.
        EXPECT_TRUE(runUntil([&] { return gone; }));
        // Means something only after the wait above. In the SIGINT case the observer is
        // registered, so this shows that a daemon ending without a run under way sends it no
        // notification.
        EXPECT_TRUE(heard.empty());
    }
}

TEST_F(DaemonTest, AnswersQueriesAndRefusesBadForms) {
    // A job description whose Program must turn up in the autorun list at the end of the test.
    fs::create_directories("/Library/LaunchDaemons");
    plist::writeFileAtomically("/Library/LaunchDaemons/com.example.tool.plist",
                               plist::Dictionary{{"Label", "com.example.tool"},
                                                 {"Program", "/usr/local/bin/example-tool"}});
    startDaemon();
    // A form that has bytes but holds no right. Together with the empty plist::Data below it
    // covers both a wrong form and a missing one.
    const plist::Data bogus{std::vector<std::uint8_t>(32, 0x5a)};

    EXPECT_EQ(client_->isBusy(), false);
    const auto version = client_->deployedVersion();
    // There are two layers: the outer tells whether the call was answered, the inner whether there
    // is a version. Both are checked before the value is read; the autorun list below works the
    // same way.
    ASSERT_TRUE(version && *version);
    EXPECT_EQ((*version)->description(), "11.1.4.201903120");
    EXPECT_EQ(client_->postInstallCommand(),
              "/bin/launchctl load /Library/LaunchAgents/com.zentu.pro.guiagent.plist");
    EXPECT_EQ(client_->publicConfigDSocketPath(), "/var/run/.com.zentu.public");
    EXPECT_EQ(client_->adminConfigDSocketPath(), "/var/run/.com.zentu.admin");
    EXPECT_EQ(client_->systemDeployFilePath(), kAppSupport + "/install.plist");
    EXPECT_EQ(client_->mainBundlePath(), std::nullopt);
    // No kext policy database here: the substitute allows the product's kexts, no others.
    EXPECT_EQ(client_->isKextAllowed("com.zentu.kext.ZentuMonitor"), true);
    EXPECT_EQ(client_->isKextRegistered("com.zentu.kext.ZentuMonitor"), true);
    EXPECT_EQ(client_->isKextRegistered("com.zentu.kext.Other"), false);
    EXPECT_TRUE(client_->setActiveUserHomeDirectory("/Users/someone"));

    // A form without the right is answered with false, or with no list, and not with a bus error
    // as a relative path is. The idle state and the absent bin folder then show that no run was
    // begun.
    EXPECT_EQ(client_->install(bogus, false, kBundle, kPid), false);
    EXPECT_EQ(client_->install(plist::Data{}, false, kBundle, kPid), false);
    EXPECT_EQ(client_->uninstall(bogus, kPid), false);
    EXPECT_EQ(client_->makeAutorunList(bogus), std::nullopt);
    EXPECT_EQ(client_->isBusy(), false);
    EXPECT_FALSE(fs::exists(kAppSupport + "/bin"));

    const auto list = client_->makeAutorunList(adminForm());
    ASSERT_TRUE(list && *list);
    EXPECT_TRUE((*list)->contains("/usr/local/bin/example-tool"));
}

TEST_F(DaemonTest, FileOperationsServeAdministratorsOnly) {
    startDaemon();
    const std::string trashed = "/Users/someone/.Trash/Zentu.app";
    const std::string onImage = "/Volumes/Zentu/Zentu.app";
    const std::string doomed = "/Applications/Old Zentu.app";
    // Each Info.plist holds the path it was created at, so after a move or a copy its content
    // proves which source it came from.
    for (const auto& path : {trashed, onImage, doomed}) {
        fs::create_directories(path + "/Contents");
        std::ofstream(path + "/Contents/Info.plist") << path;
    }
    fs::create_directories("/Applications/Restored");

    // Another user: every call is refused and nothing moves.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"remove", doomed},
             {"move-from-trash", trashed, "/Applications/Restored"},
             {"copy-from-dmg", onImage, "/Applications/Restored"},
             {"set-main-bundle", "/Applications/Elsewhere.app"},
             {"set-home", "/Users/someone"}}) {
        SCOPED_TRACE(args[0]);
        std::vector<std::string> argv{kCaller};
        argv.insert(argv.end(), args.begin(), args.end());
        // A separate process is needed because the test itself calls as uid 0. Comparing with
        // exactly 3 keeps a caller that could not run (-1) or died of a signal (128+N) from
        // passing as refused.
        EXPECT_EQ(runProcess(argv, kNobody), 3);
    }
    EXPECT_TRUE(fs::exists(doomed));
    EXPECT_TRUE(fs::exists(trashed));
    EXPECT_TRUE(fs::is_empty("/Applications/Restored"));

    // An administrator: each is done.
    EXPECT_TRUE(client_->removePath(doomed));
    EXPECT_FALSE(fs::exists(doomed));
    EXPECT_TRUE(client_->moveApplicationFromTrash(trashed, "/Applications/Restored"));
    EXPECT_FALSE(fs::exists(trashed));
    EXPECT_EQ(readFile("/Applications/Restored/Zentu.app/Contents/Info.plist"), trashed);

    bool called = false;
    // Starts as an error so that nullopt can only have come from the callback. The true that
    // copyApplicationFromDMG returns means accepted; the outcome arrives later through the proxy,
    // while runUntil runs the loop.
    std::optional<Error> result = Error::posix(EIO);
    auto proxy = client_->exportCallbackProxy([&](const std::optional<Error>& e) {
        called = true;
        result = e;
    });
    fs::create_directories("/Applications/Copied");
    EXPECT_TRUE(client_->copyApplicationFromDMG(onImage, "/Applications/Copied", proxy));
    ASSERT_TRUE(runUntil([&] { return called; }));
    // The streamed text is evaluated only when the check fails, and then result does hold an error
    // to describe.
    EXPECT_EQ(result, std::nullopt) << result->describe();
    EXPECT_EQ(readFile("/Applications/Copied/Zentu.app/Contents/Info.plist"), onImage);
}

// Root would resolve a relative path against its own working directory: the service
// refuses one even from an administrator, and deployctl sends its own joined with its
// current directory.
TEST_F(DaemonTest, RelativePathsAreRefusedAndDeployctlSendsAbsoluteOnes) {
    startDaemon();
    // A real bundle, so a path resolved after all would do visible damage: from a working
    // directory of /, "Applications/Kept.app" names exactly this folder.
    const std::string kept = "/Applications/Kept.app";
    fs::create_directories(kept + "/Contents");
    fs::create_directories("/Applications/Restored");
    // A valid form, so that the refusal of install below can only be due to its path.
    const plist::Data form = adminForm();
    const auto proxy = client_->exportCallbackProxy([](const std::optional<Error>&) {});
    // Each call's failure, or none when it was accepted.
    const auto failure = [](const auto& result) -> std::optional<Error> {
        return result.has_value() ? std::nullopt : std::optional(result.error());
    };
    // Held as functions so that each call runs in the loop under its own trace. A call with two
    // paths appears twice, with one relative and the other absolute, which shows that each
    // argument is checked by itself.
    const std::vector<std::pair<std::string, std::function<std::optional<Error>()>>> calls = {
        {"removePath", [&] { return failure(client_->removePath("Applications/Kept.app")); }},
        {"removePath empty", [&] { return failure(client_->removePath("")); }},
        {"moveApplicationFromTrash source",
         [&] {
             return failure(
                 client_->moveApplicationFromTrash("Kept.app", "/Applications/Restored"));
         }},
        {"moveApplicationFromTrash location",
         [&] { return failure(client_->moveApplicationFromTrash(kept, "Restored")); }},
        {"copyApplicationFromDMG source",
         [&] {
             return failure(
                 client_->copyApplicationFromDMG("Kept.app", "/Applications/Restored", proxy));
         }},
        {"copyApplicationFromDMG location",
         [&] { return failure(client_->copyApplicationFromDMG(kept, "Restored", proxy)); }},
        {"setMainBundlePath", [&] { return failure(client_->setMainBundlePath("Kept.app")); }},
        {"install",
         [&] { return failure(client_->install(form, false, "Applications/Kept.app", kPid)); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        const auto refused = call();
        ASSERT_TRUE(refused) << "accepted";
        // The name of the error matters: a failure from looking for the relative path and not
        // finding it would also be an error, but not this one.
        EXPECT_EQ(bus::errorName(*refused), kBusErrorInvalidArgs) << refused->describe();
    }
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_TRUE(fs::is_empty("/Applications/Restored"));
    EXPECT_EQ(client_->mainBundlePath(), std::nullopt);
    EXPECT_EQ(client_->isBusy(), false);

    // Run in /Applications, so "Kept.app" has to reach the service as /Applications/Kept.app and
    // "Restored" as /Applications/Restored.
    EXPECT_EQ(
        runProcess({kDeployctl, "move-from-trash", "Kept.app", "Restored"}, {}, "/Applications"),
        0);
    EXPECT_TRUE(fs::exists("/Applications/Restored/Kept.app/Contents"));
    EXPECT_EQ(runProcess({kDeployctl, "remove", "Restored/Kept.app"}, {}, "/Applications"), 0);
    EXPECT_FALSE(fs::exists("/Applications/Restored/Kept.app"));
}

// Without a journal the audit trail goes to the system log, one line an entry with its
// MESSAGE_ID and fields; with neither, a loss is said once on standard error and counted,
// and the first entry that goes through again is followed by the count.
TEST_F(DaemonTest, WithoutAJournalAuditEntriesGoToTheSystemLogAndLossesAreSaidOnce) {
    const std::string journal = "/run/systemd/journal/socket";
    const std::string systemLog = "/dev/log";
    // The recorders keep listening; only their names go, as when journald is not there.
    ASSERT_EQ(::rename(journal.c_str(), (journal + ".away").c_str()), 0);
    startDaemon();
    SandboxLog::clearLogs();
    const plist::Data bogus{std::vector<std::uint8_t>(32, 0x5a)};
    const std::string installId(audit::kInstall);

    // The path carries a newline and quotes to test the escaping. The newline becomes a backslash
    // and n everywhere, which keeps the entry on one line; the quotes stay plain in the message
    // but get a backslash inside the quoted TARGET field.
    EXPECT_EQ(client_->install(bogus, false, "/Applications/Two\nLines \"quoted\".app", kPid),
              false);
    auto entries = SandboxLog::readSystemLog();
    std::vector<std::string> audit;
    for (const auto& entry : entries) {
        // The tag alone is not enough, as the daemon's other lines may carry it too; the
        // MESSAGE_ID marks an audit entry.
        if (entry.tag == "com.zentu.pro.deploy" &&
            entry.message.find("[MESSAGE_ID=") != std::string::npos) {
            audit.push_back(entry.message);
            // A syslog priority is facility and severity in one number: 80 for LOG_AUTHPRIV with 4
            // for LOG_WARNING gives 84.
            EXPECT_EQ(entry.priority, LOG_AUTHPRIV | LOG_WARNING) << entry.raw;
        }
    }
    ASSERT_EQ(audit.size(), 1u) << ::testing::PrintToString(audit);
    EXPECT_TRUE(audit[0].starts_with(
        "install of /Applications/Two\\nLines \"quoted\".app refused for uid 0: "))
        << audit[0];
    EXPECT_NE(
        audit[0].find(" [MESSAGE_ID=" + installId +
                      " SYSLOG_IDENTIFIER=\"com.zentu.pro.deploy\" CALLER_UID=\"0\" CALLER_PID=\""),
        std::string::npos)
        << audit[0];
    EXPECT_TRUE(audit[0].ends_with(
        " OPERATION=\"install\" TARGET=\"/Applications/Two\\nLines \\\"quoted\\\".app\" "
        "OUTCOME=\"refused\" REASON=\"the authorization does not hold com.zentu.adminRights\"]"))
        << audit[0];

    // No system log either: three entries lost, one line said.
    ASSERT_EQ(::rename(systemLog.c_str(), (systemLog + ".away").c_str()), 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(client_->install(bogus, false, kBundle, kPid), false);
    }
    const std::string log = daemon_.log();
    const std::string said =
        "com.zentu.pro.deploy: a log entry was lost: neither the journal "
        "(No such file or directory) nor the system log at /dev/log (No such "
        "file or directory) took it; further losses are only counted\n";
    EXPECT_NE(log.find(said), std::string::npos) << log;
    // The first and the last occurrence are the same, so the line was said once. Two npos would be
    // equal as well, which is why the check before this one is needed.
    EXPECT_EQ(log.find(said), log.rfind(said)) << log;

    // The system log is back: the next entry, then the count of those lost.
    ASSERT_EQ(::rename((systemLog + ".away").c_str(), systemLog.c_str()), 0);
    SandboxLog::clearLogs();
    EXPECT_EQ(client_->install(bogus, false, kBundle, kPid), false);
    audit.clear();
    for (const auto& entry : SandboxLog::readSystemLog()) {
        if (entry.tag == "com.zentu.pro.deploy" &&
            entry.message.find("[MESSAGE_ID=") != std::string::npos) {
            audit.push_back(entry.message);
        }
    }
    // The fourth request is logged itself and is not among the lost, so the count that follows it
    // says 3. The order is part of the check: entry first, count second.
    ASSERT_EQ(audit.size(), 2u) << ::testing::PrintToString(audit);
    EXPECT_NE(audit[0].find("[MESSAGE_ID=" + installId + " "), std::string::npos) << audit[0];
    EXPECT_EQ(
        audit[1],
        "3 earlier log entries could not be logged [MESSAGE_ID=4ce9a94ef38f4fd1a86e3dfb23bd04ab "
        "SYSLOG_IDENTIFIER=\"com.zentu.pro.deploy\" LOST_ENTRIES=\"3\"]");
    ASSERT_EQ(::rename((journal + ".away").c_str(), journal.c_str()), 0);
}

// The whole life of an installation: observers old and new, the install, the record, the
// uninstall and the daemon's removal of itself.
TEST_F(DaemonTest, InstallAndUninstallTellEveryLiveObserver) {
    productbundle::make(kBundle, 600);
    startDaemon();
    // Fetched once on the main thread; the late client's thread reads the same copy.
    const plist::Data form = adminForm();
    SandboxLog::clearLogs();

    // A client that registers and quits is dropped without holding up the others.
    ASSERT_EQ(runProcess({kCaller, "observe-and-quit"}), 0);

    std::vector<Note> heard;
    std::promise<void> willRun;
    bool toldLateClient = false;
    auto observer =
        client_->exportObserver([&](const std::string& name, const plist::Dictionary& info) {
            // set_value may be called only once, a second call throws. The flag is needed because
            // this observer stays registered for the uninstall, whose will-run comes through here
            // too.
            if (name == DTDeployProcessWillRunNotification && !toldLateClient) {
                toldLateClient = true;
                willRun.set_value();
            }
            heard.push_back({name, info});
        });
    EXPECT_TRUE(client_->addObserver(observer));
    EXPECT_TRUE(client_->addObserver(observer));  // a second registration changes nothing

    // A client that registers while the install runs is told at once, before its own
    // addObserver returns; an install request of its own is refused and changes nothing.
    std::vector<Note> late;
    std::size_t heardDuringAdd = 0;
    bool lateInstall = true;
    // Waits until the first observer has heard will-run, so its registration falls after the start
    // of the run. late, heardDuringAdd and lateInstall are written on this thread and read by the
    // test only after join.
    std::thread lateClient([&, ready = willRun.get_future()]() mutable {
        ready.wait();
        auto client = DeployToolClient::connect();
        auto lateObserver =
            client->exportObserver([&](const std::string& name, const plist::Dictionary& info) {
                late.push_back({name, info});
            });
        EXPECT_TRUE(client->addObserver(lateObserver));
        // Taken straight after addObserver returns and before anything else runs on this client,
        // so a count of at least 1 proves the notification came within that call.
        heardDuringAdd = late.size();
        // A call that fails counts as true, and lateInstall starts as true, so only a real answer
        // of false passes. The other path and pid 1 would show up in the later checks if this
        // request had touched the run.
        lateInstall = client->install(form, false, "/Applications/Other.app", 1).value_or(true);
        runUntil([&] { return hasFinished(late); });
    });
    ASSERT_EQ(client_->install(form, false, kBundle, kPid), true);
    EXPECT_TRUE(runUntil([&] { return hasFinished(heard); }));
    lateClient.join();

    ASSERT_GE(heard.size(), 2u);
    EXPECT_EQ(heard.front().name, DTDeployProcessWillRunNotification);
    EXPECT_EQ(integerAt(heard.front().userInfo, DTDeployProcessTypeKey), 0);
    EXPECT_EQ(integerAt(heard.front().userInfo, DTDeployProcessPIDKey), kPid);
    // Everything between the first and the last note must be progress. A double delivery from the
    // second registration would put another will-run at index 1 and fail here. With two notes the
    // loop does not run, as 1 + 1 < 2 is false.
    for (std::size_t i = 1; i + 1 < heard.size(); ++i) {
        EXPECT_EQ(heard[i].name, DTDeployProcessProgressChangedNotification);
    }
    EXPECT_FALSE(heard.back().userInfo.contains(DTDeployProcessErrorKey));

    ASSERT_GE(heardDuringAdd, 1u);
    EXPECT_EQ(late.front().name, DTDeployProcessWillRunNotification);
    EXPECT_EQ(integerAt(late.front().userInfo, DTDeployProcessTypeKey), 0);
    EXPECT_EQ(integerAt(late.front().userInfo, DTDeployProcessPIDKey), kPid);
    EXPECT_FALSE(lateInstall);
    EXPECT_TRUE(hasFinished(late));

    struct stat info {};
    ASSERT_EQ(::stat((kAppSupport + "/bin/zentu-configd").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    // The mask keeps the set-user-id, set-group-id and sticky bits, so equality with 0755 also
    // shows that none of them is set.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_TRUE(fs::exists("/Library/LaunchDaemons/com.zentu.pro.configd.plist"));
    // The post-install sequence follows did-finish; this call is served after it. The path
    // the run recorded is its own: the late client's refused request changed nothing.
    EXPECT_EQ(client_->mainBundlePath(), kBundle);
    EXPECT_EQ(client_->isBusy(), false);
    const auto lines = SandboxLog::readCommandLog();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "/bin/launchctl load /Library/LaunchDaemons/com.zentu.pro.configd.plist"),
              lines.end());
    EXPECT_TRUE(client_->setMainBundlePath("/Applications/Moved.app"));
    EXPECT_EQ(client_->mainBundlePath(), "/Applications/Moved.app");

    // Both records are emptied so that heard.front() is the uninstall's will-run, of type 1, and
    // the command log holds nothing from the install.
    heard.clear();
    SandboxLog::clearLogs();
    ASSERT_EQ(client_->uninstall(form, kPid), true);
    ASSERT_TRUE(runUntil([&] { return hasFinished(heard); }));
    EXPECT_EQ(integerAt(heard.front().userInfo, DTDeployProcessTypeKey), 1);
    EXPECT_FALSE(heard.back().userInfo.contains(DTDeployProcessErrorKey));
    // No signal was sent: the daemon ends by itself after the uninstall. Waiting for that before
    // reading the command log makes sure its last command is in it.
    EXPECT_EQ(daemon_.waitExit(), 0);
    EXPECT_FALSE(fs::exists(kAppSupport + "/bin"));
    const auto removal = SandboxLog::readCommandLog();
    ASSERT_FALSE(removal.empty());
    // Removing the daemon's own job has to be the last command, since launchd no longer keeps that
    // job afterwards.
    EXPECT_EQ(removal.back(), "/bin/launchctl remove com.zentu.pro.deploy");
}

}  // namespace
