/*
 * Exercises the deploy process end to end on temporary folders: its path accessors, the flows it
 * builds, the notifications of a run, stopping, the wait for the admin socket and the copy of an
 * application from a disk image. Results arrive through the main run loop, so a test starts the
 * work, calls run() on the loop, and an observer or callback stops the loop when the work has
 * ended. Runs use a neutral process type and hand-made flows, while flows built from the real map
 * are only inspected. The last test compares the command lines of the legacy removal as text.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include "TempDir.h"
#include "files/DTRoomCheck.h"
#include "install/DTDeployProcess.h"
#include "install/DTErrorValue.h"
#include "install/DTLegacyRemoval.h"
#include "platform/loop/DispatchQueue.h"
#include "platform/loop/NotificationCenter.h"
#include "platform/loop/RunLoop.h"

namespace {

// A process type that is neither install nor uninstall: its runs end without the
// post-install sequence or self-removal, which must not touch the machine running the tests.
constexpr DTDeployProcessType kNeutralType = 7;

// The admin socket path is a parameter so that the socket test can point it into its own temporary
// folder.
plist::Dictionary standardInfo(const std::string& adminSocket = "/var/run/.com.zentu.admin") {
    return {
        {"DeployVersion", "11.1.4.201903120"},
        {"MainBundleID", "com.zentu.Zentu4Mac"},
        {"ConfigDPublicSocket", "/var/run/.com.zentu.public"},
        {"ConfigDAdminSocket", adminSocket},
    };
}

DTDeployProcess::Settings settingsWith(std::optional<plist::Dictionary> info) {
    DTDeployProcess::Settings settings;
    // The setting is a function, and the lambda keeps its own copy of the dictionary, so it stays
    // valid after this helper returns. An empty optional stands for a process without an info
    // dictionary.
    settings.infoDictionary = [info] { return info; };
    return settings;
}

struct Posted {
    std::string name;
    plist::Dictionary userInfo;
    // Taken while the notification is being delivered, since the state may be different by the
    // time the loop has ended and the test looks.
    bool busy = false;
};

// Records the deploy notifications of one process and stops the main loop at did-finish.
class Recorder {
  public:
    // The observers capture this recorder, so it must stay at its address while they are
    // registered. It also keeps a reference to the process, which therefore has to outlive it; the
    // tests declare the process first.
    explicit Recorder(DTDeployProcess& process) : process_(process) {
        for (auto name :
             {DTDeployProcessWillRunNotification, DTDeployProcessProgressChangedNotification,
              DTDeployProcessDidFinishNotification}) {
            subscriptions_.push_back(NotificationCenter::defaultCenter().addObserver(
                name, &process, [this](const Notification& n) {
                    // The entry is stored before the hook runs, so a hook that reads the size of
                    // posted already counts the notification it is handling. The hook gets a
                    // reference into the vector, which another post arriving during the hook could
                    // invalidate.
                    posted.push_back({std::string(n.name), n.userInfo, process_.isBusy()});
                    if (onPost) {
                        onPost(posted.back());
                    }
                    if (n.name == DTDeployProcessDidFinishNotification) {
                        // Stopping comes after the recording, so the did-finish entry is in place
                        // when run() returns to the test.
                        RunLoop::main().stop();
                    }
                }));
        }
    }

    std::vector<Posted> posted;
    std::function<void(const Posted&)> onPost;

  private:
    DTDeployProcess& process_;
    // Declared last and so destroyed first, before the vector and the hook that the observers use.
    std::vector<NotificationCenter::Subscription> subscriptions_;
};

class DTDeployProcessTest : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite, so the main thread is marked before a test
    // touches the main loop.
    static void SetUpTestSuite() { RunLoop::markMainThread(); }
};

TEST_F(DTDeployProcessTest, SingleVariableAccessors) {
    DTDeployProcess process(settingsWith(standardInfo()));
    EXPECT_EQ(process.configDPublicSocketPath(), "/var/run/.com.zentu.public");
    EXPECT_EQ(process.configDAdminSocketPath(), "/var/run/.com.zentu.admin");
    EXPECT_EQ(process.deployVersion(), "11.1.4.201903120");
    EXPECT_EQ(process.mainBundleID(), "com.zentu.Zentu4Mac");
    EXPECT_EQ(process.systemDeployFilePath(), "/Library/Application Support/Zentu/install.plist");
    EXPECT_EQ(DTDeployProcess::postInstallCommand(),
              "/bin/launchctl load /Library/LaunchAgents/com.zentu.pro.guiagent.plist");
    EXPECT_EQ(process.preprocessString(std::string("{%LAUNCH_DAEMONS%}/x")),
              "/Library/LaunchDaemons/x");

    DTDeployProcess bare(settingsWith(std::nullopt));
    // Without an info dictionary the accessors return the unexpanded placeholder, not an empty
    // string, so a caller can't detect a missing value by testing for emptiness.
    EXPECT_EQ(bare.deployVersion(), "{%DEPLOY_VERSION%}");
    EXPECT_EQ(bare.configDAdminSocketPath(), "{%CONFIGD_ADMIN_SOCKET%}");
    EXPECT_EQ(bare.variablesDictionary().count("RESOURCES"), 0u);
    EXPECT_TRUE(DTDeployProcess::executablePath().has_value());
}

TEST_F(DTDeployProcessTest, FlowsCarryOperationNames) {
    DTDeployProcess process(settingsWith(standardInfo()));
    const auto install = process.makeOperationFlow(false, false);
    ASSERT_EQ(install->operations().size(), 55u);
    EXPECT_EQ(process.makeOperationFlow(false, true)->operations().size(), 56u);
    // A row's delete and the copy or folder that refills the place are one step: 42 rows.
    const auto continuations = std::ranges::count_if(
        install->operations(), [](const auto& record) { return record.continuesPrevious; });
    // 55 operations less the 13 that continue the one before them leaves 42 steps, one for each
    // row. The count is signed, hence the cast before the subtraction.
    EXPECT_EQ(install->operations().size() - static_cast<std::size_t>(continuations), 42u);
    // Asking for ES mode as well doesn't change an uninstall, which keeps its 16 deletes.
    const auto uninstall = process.makeOperationFlow(true, true);
    ASSERT_EQ(uninstall->operations().size(), 16u);
    for (const auto& record : uninstall->operations()) {
        ASSERT_TRUE(record.userInfo.has_value());
        EXPECT_EQ(*record.userInfo,
                  DTDeployProcess::operationInfoWithName(DTDeployProcessOperationNameDelete));
        EXPECT_TRUE(record.ignoreErrors);
    }
    // The delete in fifth place clears a folder that the create after it makes again, so positions
    // in the flow run ahead of row numbers from here on.
    const std::vector<std::string_view> firstNames = {
        DTDeployProcessOperationNameCreate, DTDeployProcessOperationNameCreate,
        DTDeployProcessOperationNameCreate, DTDeployProcessOperationNameCreate,
        DTDeployProcessOperationNameDelete, DTDeployProcessOperationNameCreate,
    };
    for (std::size_t i = 0; i < firstNames.size(); ++i) {
        const auto& info = *install->operations()[i].userInfo;
        EXPECT_EQ(*plist::find<std::string>(info, DTDeployProcessOperationNameKey), firstNames[i]);
    }
    // Building a flow only collects operations; the process becomes busy when a flow is run.
    EXPECT_FALSE(process.isBusy());
}

TEST_F(DTDeployProcessTest, RunPostsWillRunProgressAndDidFinishInOrder) {
    TempDir dir;
    // A tree with many files gives the delete step a series of objects to report progress on.
    for (int i = 0; i < 300; ++i) {
        writeText(dir / ("tree/f" + std::to_string(i)), "x");
    }
    DTDeployProcess process(settingsWith(standardInfo()));
    Recorder recorder(process);
    bool refusedWhileBusy = false;
    std::size_t postedAtRefusal = 0;
    // Tries to start three further runs from inside the first progress notification. Each must be
    // refused with false and without posting anything, so the number of recorded entries stays the
    // same. The flag keeps later progress notifications from trying again.
    recorder.onPost = [&](const Posted& p) {
        if (p.name == DTDeployProcessProgressChangedNotification && !refusedWhileBusy) {
            postedAtRefusal = recorder.posted.size();
            refusedWhileBusy = !process.install(99, false) && !process.uninstall(98) &&
                               !process.runOperationFlow(DTOperationFlow::create(), 0, 97);
            EXPECT_EQ(recorder.posted.size(), postedAtRefusal);
        }
    };

    auto flow = DTOperationFlow::create();
    flow->addOperation(
        [](const DTOperationProgressCallback& progress, const std::optional<plist::Dictionary>&) {
            // Reports half of the first step, with no further details. Two steps share the whole
            // range equally, so 50 percent of the first becomes 50 / 2 = 25 overall.
            progress(50, std::nullopt, std::nullopt);
            return std::optional<Error>();
        },
        std::nullopt, false);
    flow->addDeleteObjectOperation(
        dir / "tree", DTDeployProcess::operationInfoWithName(DTDeployProcessOperationNameDelete),
        false);
    ASSERT_TRUE(process.runOperationFlow(flow, kNeutralType, 4242));
    // The process is busy as soon as the call returns, before the test has started the loop, so a
    // second start in between would already be refused.
    EXPECT_TRUE(process.isBusy());
    EXPECT_EQ(process.processType(), kNeutralType);
    EXPECT_EQ(process.initiatorPID(), 4242);
    // Gives up the test's own reference before the loop runs. The run has to keep the flow alive
    // by itself.
    flow.reset();
    RunLoop::main().run();

    EXPECT_TRUE(refusedWhileBusy);
    ASSERT_GE(recorder.posted.size(), 3u);
    const auto& willRun = recorder.posted.front();
    EXPECT_EQ(willRun.name, DTDeployProcessWillRunNotification);
    // The whole dictionary is compared, so an extra key fails as much as a missing one.
    EXPECT_EQ(willRun.userInfo, (plist::Dictionary{{"DTDeployProcessTypeKey", kNeutralType},
                                                   {"DTDeployProcessPIDKey", 4242}}));
    EXPECT_TRUE(willRun.busy);

    const auto& first = recorder.posted[1];
    EXPECT_EQ(first.name, DTDeployProcessProgressChangedNotification);
    // The first step has no user info and passed no object, so neither an operation name nor an
    // object path appears beside the 25 percent.
    EXPECT_EQ(first.userInfo, (plist::Dictionary{{"DTDeployProcessTypeKey", kNeutralType},
                                                 {"DTDeployProcessPIDKey", 4242},
                                                 {"DTDeployProcessProgressKey", 25.0}}));
    double last = 0;
    // Starts after will-run and the first progress, and i + 1 leaves out did-finish, so only the
    // progress of the delete step is checked here.
    for (std::size_t i = 2; i + 1 < recorder.posted.size(); ++i) {
        const auto& p = recorder.posted[i];
        EXPECT_EQ(p.name, DTDeployProcessProgressChangedNotification);
        EXPECT_EQ(*plist::find<std::string>(p.userInfo, DTDeployProcessOperationNameKey),
                  DTDeployProcessOperationNameDelete);
        EXPECT_NE(plist::find<std::string>(p.userInfo, DTDeployProcessObjectPathKey), nullptr);
        const double percent = *plist::find<double>(p.userInfo, DTDeployProcessProgressKey);
        // The delete is the second of two steps and so reports above 50. Values may repeat from
        // one post to the next but must not fall.
        EXPECT_GT(percent, 50);
        EXPECT_GE(percent, last);
        last = percent;
    }
    const auto& didFinish = recorder.posted.back();
    EXPECT_EQ(didFinish.name, DTDeployProcessDidFinishNotification);
    EXPECT_EQ(didFinish.userInfo, (plist::Dictionary{{"DTDeployProcessTypeKey", kNeutralType},
                                                     {"DTDeployProcessPIDKey", 4242}}));
    // The busy state is cleared before did-finish goes out, so an observer of that notification
    // already sees an idle process.
    EXPECT_FALSE(didFinish.busy);
    EXPECT_FALSE(process.isBusy());
    EXPECT_FALSE(std::filesystem::exists(dir / "tree"));
}

TEST_F(DTDeployProcessTest, DidFinishCarriesTheStoppingError) {
    TempDir dir;
    DTDeployProcess process(settingsWith(standardInfo()));
    Recorder recorder(process);
    auto flow = DTOperationFlow::create();
    // The parent folder is missing and is not created on the way, so this step fails with ENOENT.
    // Its errors are not ignored, so the run ends here and the second folder must not appear.
    flow->addMakeDirectoryOperation(dir / "missing/child", std::nullopt, false);
    flow->addMakeDirectoryOperation(dir / "never", std::nullopt, false);
    ASSERT_TRUE(process.runOperationFlow(flow, kNeutralType, 1));
    RunLoop::main().run();
    // Only will-run and did-finish are expected, as the failing step posts no progress.
    ASSERT_EQ(recorder.posted.size(), 2u);
    const auto& info = recorder.posted.back().userInfo;
    ASSERT_EQ(info.count("DTDeployProcessErrorKey"), 1u);
    // The error travels in the notification as a plain value and is turned back into an Error for
    // the comparison, which covers domain, code and path.
    const auto error = errorFromValue(info.at("DTDeployProcessErrorKey"));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, Error::posix(ENOENT, dir / "missing/child"));
    EXPECT_FALSE(std::filesystem::exists(dir / "never"));
}

// A stop: the run ends at the next step boundary with an error that says why, the caller is
// told once did-finish has gone out, and no run starts afterwards.
TEST_F(DTDeployProcessTest, AStopEndsTheRunBetweenStepsAndRefusesTheNext) {
    TempDir dir;
    DTDeployProcess process(settingsWith(standardInfo()));
    Recorder recorder(process);
    // Without a run in progress there is nothing to end, and the request returns false.
    EXPECT_FALSE(DTDeployProcess(settingsWith(standardInfo())).requestStop("idle", [] {}));
    auto flow = DTOperationFlow::create();
    bool stoppedAfterDidFinish = false;
    flow->addOperation(
        [&](const DTOperationProgressCallback&, const std::optional<plist::Dictionary>&) {
            // The step waits here until the request has been made on the main queue. The stop is
            // therefore known before this step ends, which makes the boundary where it takes
            // effect predictable.
            MainQueue::sync([&] {
                EXPECT_TRUE(process.requestStop("stopped by the test", [&] {
                    // Two recorded entries mean that will-run and did-finish are both out when the
                    // callback is called.
                    stoppedAfterDidFinish = recorder.posted.size() == 2;
                }));
            });
            return std::optional<Error>();
        },
        std::nullopt, false);
    flow->addMakeDirectoryOperation(dir / "same-step", std::nullopt, false);
    // Ties the folder just added to the operation before it, so the two form one step. The stop is
    // requested during the first half, yet same-step is still made, and the run ends before
    // next-step. The same link keeps a row's delete and its refill together in a real flow.
    flow->joinLastOperationToPrevious();
    flow->addMakeDirectoryOperation(dir / "next-step", std::nullopt, false);
    ASSERT_TRUE(process.runOperationFlow(flow, kNeutralType, 1));
    RunLoop::main().run();
    EXPECT_TRUE(std::filesystem::exists(dir / "same-step"));
    EXPECT_FALSE(std::filesystem::exists(dir / "next-step"));
    ASSERT_EQ(recorder.posted.size(), 2u);
    const auto error =
        errorFromValue(recorder.posted.back().userInfo.at("DTDeployProcessErrorKey"));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, ECANCELED);
    const auto* text = plist::find<std::string>(error->userInfo, "NSLocalizedDescription");
    ASSERT_NE(text, nullptr);
    // Only the beginning is compared, which leaves room for more text after the reason given by
    // the caller.
    EXPECT_TRUE(text->starts_with("stopped by the test")) << *text;
    EXPECT_TRUE(stoppedAfterDidFinish);
    // The stopping state outlasts the run. Later starts are refused without a notification, so the
    // recorded count remains 2.
    EXPECT_TRUE(process.isStopping());
    EXPECT_FALSE(process.runOperationFlow(DTOperationFlow::create(), kNeutralType, 2));
    EXPECT_FALSE(process.install(3, false));
    EXPECT_EQ(recorder.posted.size(), 2u);
}

TEST_F(DTDeployProcessTest, AdminSocketWaitEndsEitherWay) {
    TempDir dir;
    const std::string path = dir / "admin";
    auto settings = settingsWith(standardInfo(path));
    // Three tries one millisecond apart keep the failing waits short.
    settings.adminSocketAttempts = 3;
    settings.adminSocketRetryInterval = std::chrono::milliseconds(1);
    DTDeployProcess process(settings);
    EXPECT_FALSE(process.waitForAdminSocket());  // nothing there: gives up after the bound

    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure is zeroed and one byte is held back, so the path stays terminated. A longer
    // path would be cut off, so the temporary folder's path has to be short enough for sun_path.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_FALSE(process.waitForAdminSocket());  // bound, not listening: refused
    ASSERT_EQ(::listen(listener, 4), 0);
    // Nobody accepts the connection. A listening socket completes the connect through its backlog,
    // so listening alone is enough for the wait to succeed.
    EXPECT_TRUE(process.waitForAdminSocket());
    ::close(listener);

    DTDeployProcess noPath(settingsWith(std::nullopt));
    EXPECT_EQ(noPath.configDAdminSocketPath(), "{%CONFIGD_ADMIN_SOCKET%}");
}

TEST_F(DTDeployProcessTest, CopyFromDiskImageReplacesAndReportsThroughTheCallback) {
    TempDir dir;
    writeText(dir / "Volume/Zentu.app/Contents/Info.plist", "new");
    writeText(dir / "Applications/Zentu.app/Contents/old", "old");
    std::vector<std::optional<Error>> results;
    // Each result is appended and the loop stopped, so every copy needs its own run() before the
    // next one is started.
    const auto record = [&](const std::optional<Error>& error) {
        results.push_back(error);
        RunLoop::main().stop();
    };
    DTDeployProcess::copyApplicationFromDMG(dir / "Volume/Zentu.app", dir / "Applications", record);
    RunLoop::main().run();
    // Puts an application of the same name at the destination, to show that a missing source is
    // noticed before the installed copy is removed.
    writeText(dir / "Applications/Missing.app/kept", "kept");
    DTDeployProcess::copyApplicationFromDMG(dir / "Volume/Missing.app", dir / "Applications",
                                            record);
    RunLoop::main().run();
    // The source ends in "..", which gives no application name to copy to, so the request is
    // refused with EINVAL.
    DTDeployProcess::copyApplicationFromDMG(dir / "Volume/..", dir / "Applications/Zentu.app",
                                            record);
    RunLoop::main().run();

    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0], std::nullopt);
    EXPECT_EQ(readText(dir / "Applications/Zentu.app/Contents/Info.plist"), "new");
    // The old file is gone, so the new application replaces the folder as a whole and is not
    // merged into it.
    EXPECT_FALSE(std::filesystem::exists(dir / "Applications/Zentu.app/Contents/old"));
    // The number is a POSIX one although the domain is the file manager's. Code that reads this
    // error has to look at the domain and the code together.
    EXPECT_EQ(results[1], (Error{std::string(NSOSStatusErrorDomain),
                                 ENOENT,
                                 {{std::string(NSFilePathErrorKey), dir / "Volume/Missing.app"}}}));
    EXPECT_EQ(readText(dir / "Applications/Missing.app/kept"), "kept");  // nothing lost
    ASSERT_TRUE(results[2].has_value());
    EXPECT_EQ(results[2]->code, EINVAL);
    EXPECT_TRUE(std::filesystem::exists(dir / "Applications/Zentu.app/Contents/Info.plist"));
}

// What a copy that cannot start reports: a file reference that cannot be made (the source,
// the folder above it or the destination folder missing) in the file manager's domain with
// the path it was for; a link in a folder a user can change, on either side, as the refusal
// it is (POSIX, ELOOP); in every case the application in place stays.
TEST_F(DTDeployProcessTest, CopyFromDiskImageErrorsNameTheFileReferenceOrTheRefusedLink) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: the folders must be root's own";
    }
    TempDir dir;
    writeText(dir / "Volume/Zentu.app/Contents/Info.plist", "new");
    writeText(dir / "Applications/Zentu.app/Contents/old", "old");
    std::filesystem::create_directories(dir / "open");
    // Every user may write here, which makes a link inside this folder one that a user could have
    // placed. The folders the links lead to remain root's own.
    std::filesystem::permissions(dir / "open", std::filesystem::perms::all);
    std::filesystem::create_symlink(dir / "Volume", dir / "open/volume");
    std::filesystem::create_symlink(dir / "Applications", dir / "open/applications");
    const auto status = [](int code, const std::string& path) {
        return Error{
            std::string(NSOSStatusErrorDomain), code, {{std::string(NSFilePathErrorKey), path}}};
    };
    struct Case {
        const char* what;
        std::string source;
        std::string location;
        Error expected;
    };
    // The error names the path as the caller gave it. With the folder above the source missing, it
    // is still the full source path, Gone/Zentu.app, and not the folder. For the links it is the
    // path through the link, not the place it leads to.
    const Case cases[] = {
        {"no source", dir / "Volume/Missing.app", dir / "Applications",
         status(ENOENT, dir / "Volume/Missing.app")},
        {"no folder above the source", dir / "Gone/Zentu.app", dir / "Applications",
         status(ENOENT, dir / "Gone/Zentu.app")},
        {"no destination folder", dir / "Volume/Zentu.app", dir / "Nowhere",
         status(ENOENT, dir / "Nowhere")},
        {"a destination that is no folder", dir / "Volume/Zentu.app",
         dir / "Volume/Zentu.app/Contents/Info.plist",
         status(ENOTDIR, dir / "Volume/Zentu.app/Contents/Info.plist")},
        {"the source through a user's link", dir / "open/volume/Zentu.app", dir / "Applications",
         Error::posix(ELOOP, dir / "open/volume/Zentu.app")},
        {"the destination through a user's link", dir / "Volume/Zentu.app",
         dir / "open/applications", Error::posix(ELOOP, dir / "open/applications")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<Error> result;
        DTDeployProcess::copyApplicationFromDMG(c.source, c.location,
                                                [&](const std::optional<Error>& error) {
                                                    result = error;
                                                    RunLoop::main().stop();
                                                });
        RunLoop::main().run();
        EXPECT_EQ(result, c.expected) << (result ? result->describe() : "no error");
        // Checked after each case, because the cases share one tree and a lost application would
        // spoil those that follow.
        EXPECT_EQ(readText(dir / "Applications/Zentu.app/Contents/old"), "old");
    }
}

// A copy whose file system cannot hold it is refused before the old one goes; one that
// succeeds leaves no temporary beside it.
TEST_F(DTDeployProcessTest, CopyFromDiskImageNeedsRoomAndLeavesNothingHidden) {
    TempDir dir;
    writeText(dir / "Volume/Zentu.app/Contents/Info.plist", "new");
    writeText(dir / "Huge/Zentu.app/Contents/Info.plist", "huge");
    // Sets the length to 2^43 bytes, 8 TiB, without writing data, so the file looks huge but takes
    // up hardly any space. The shift is done in off_t because it would overflow an int.
    ASSERT_EQ(::truncate((dir / "Huge/Zentu.app/Contents/Info.plist").c_str(), off_t{1} << 43), 0);
    writeText(dir / "Applications/Zentu.app/Contents/old", "old");
    std::optional<Error> result;
    const auto record = [&](const std::optional<Error>& error) {
        result = error;
        RunLoop::main().stop();
    };
    DTDeployProcess::copyApplicationFromDMG(dir / "Huge/Zentu.app", dir / "Applications", record);
    RunLoop::main().run();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->domain, NSPOSIXErrorDomain);
    EXPECT_EQ(result->code, ENOSPC);
    // The error names the application at the destination, where the room is lacking, and not the
    // source.
    EXPECT_EQ(result->filePath(), dir / "Applications/Zentu.app");
    // The number of missing bytes goes along as a 64-bit integer, as a shortfall of terabytes
    // doesn't fit in 32 bits.
    EXPECT_NE(plist::find<std::int64_t>(result->userInfo, DTRoomCheckMissingBytesKey), nullptr);
    EXPECT_EQ(readText(dir / "Applications/Zentu.app/Contents/old"), "old");

    DTDeployProcess::copyApplicationFromDMG(dir / "Volume/Zentu.app", dir / "Applications", record);
    RunLoop::main().run();
    // The variable still held the ENOSPC error from the first copy, so an empty value proves that
    // the second callback ran and reported success.
    EXPECT_EQ(result, std::nullopt);
    std::vector<std::string> names;
    // The iterator also returns names that begin with a dot, so a hidden temporary left behind
    // would show up in the list.
    for (const auto& entry : std::filesystem::directory_iterator(dir / "Applications")) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"Zentu.app"});
}

// Requests whose delete step would reach the source are refused before anything is removed.
TEST_F(DTDeployProcessTest, CopyFromDiskImageNeverDeletesItsOwnSource) {
    TempDir dir;
    const std::string app = dir / "Applications/Zentu.app";
    writeText(app + "/Contents/Info.plist", "installed");
    // The source for the nested case lies inside Outer/Zentu.app, which is the very folder that a
    // copy to Outer would replace.
    writeText(dir / "Outer/Zentu.app/Sub/Zentu.app/Contents/Info.plist", "nested");
    std::filesystem::create_directory_symlink(dir / "Applications", dir / "Link");
    std::filesystem::create_directories(dir / "Volume");
    // The entry on the volume is itself a link to the installed application, so comparing the two
    // paths as text would show them as different.
    std::filesystem::create_directory_symlink(app, dir / "Volume/Zentu.app");
    struct Case {
        const char* what;
        std::string source;
        std::string location;
    };
    // The destination is the location plus the last part of the source. A copy to Outer thus
    // targets Outer/Zentu.app, which holds the source, and a copy to the application's Contents
    // targets Contents/Zentu.app, inside the source. Trailing slashes and linked folders must not
    // hide that two paths meet.
    const Case cases[] = {
        {"same path", app, dir / "Applications"},
        {"trailing slashes", app + "/", dir / "Applications/"},
        {"source through a linked folder", dir / "Link/Zentu.app", dir / "Applications"},
        {"destination through a linked folder", app, dir / "Link"},
        {"source links to the destination", dir / "Volume/Zentu.app", dir / "Applications"},
        {"source below the destination", dir / "Outer/Zentu.app/Sub/Zentu.app", dir / "Outer"},
        {"destination below the source", app, app + "/Contents"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<Error> result;
        DTDeployProcess::copyApplicationFromDMG(c.source, c.location,
                                                [&](const std::optional<Error>& error) {
                                                    result = error;
                                                    RunLoop::main().stop();
                                                });
        RunLoop::main().run();
        // The path in the error is the source exactly as it was passed, including a trailing slash
        // or a linked folder, not a resolved form.
        EXPECT_EQ(result, Error::posix(EINVAL, c.source));
        EXPECT_EQ(readText(app + "/Contents/Info.plist"), "installed");
        EXPECT_EQ(readText(dir / "Outer/Zentu.app/Sub/Zentu.app/Contents/Info.plist"), "nested");
        // For the case with the destination below the source, this shows that no copy was begun
        // inside the application.
        EXPECT_FALSE(std::filesystem::exists(app + "/Contents/Zentu.app"));
    }
}

// Written with ordinary escapes, independently of the raw strings in the code.
TEST(DTLegacyRemovalTest, CommandLinesKeepBackslashesAndLineBreaks) {
    // The order is part of the check: jobs are unloaded before their plists are removed, because
    // launchctl unload needs the file. Neighbouring literals without a comma form one entry, so
    // the loop over users is a single script with real line breaks, and a forgotten comma would
    // merge two commands and change the count. The find over the support folder passes over what
    // lies under keys.
    const std::vector<std::string> expected = {
        "/Library/Application\\ Support/Zentu/LoginItemTest global remove "
        "/Library/Application\\ Support/Zentu/Zentu4MacAgent.app/",
        "/Library/Application\\ Support/Zentu/LoginItemTest global remove "
        "/Library/Application\\ Support/Zentu/ZentuGUIAgent.app/",
        "users=`users`\nfor i in $users\ndo\n    pid=`ps -U \"$i\" | grep 'Dock' | head -1 | "
        "awk '{print $1}'`\n    launchctl bsexec \"$pid\" su \"$i\" -c \"launchctl unload "
        "/Library/LaunchAgents/com.zentu.GUIAgent.plist\"\ndone",
        "killall 'Zentu4MacAgent'",
        "killall 'ZentuGUIAgent'",
        "killall 'Zentu for Mac OS'",
        "launchctl unload ~/Library/LaunchAgents/com.zentu.updater.plist",
        "launchctl unload /Library/LaunchDaemons/com.zentu.zentud.plist",
        "launchctl unload ~/Library/LaunchAgents/com.zentu.scanAgent.plist",
        "launchctl unload /Library/LaunchDaemons/com.zentu.UpdateD.plist",
        "launchctl unload /Library/LaunchDaemons/com.zentu.FileD.plist",
        "launchctl unload /Library/LaunchDaemons/com.zentu.ESAgent.plist",
        "killall -9 ZentuFileD",
        "killall -9 zentud",
        "kextunload /Library/Application\\ Support/Zentu/Zentu4MacMonitor.kext",
        "kextunload -b com.zentu.Zentu4MacMonitor",
        "rm /usr/local/bin/zentu",
        "rm /usr/local/bin/update.pl",
        "rm /usr/local/bin/ZentuUpdaterLauncher.pl",
        "rm /usr/local/bin/UpdateD",
        "rm /usr/local/bin/Zentu4MacFileD",
        "rm /Library/LaunchDaemons/com.zentu.zentud.plist",
        "rm /Users/*/Library/LaunchAgents/com.zentu.updater.plist",
        "rm /Library/LaunchDaemons/com.zentu.UpdateD.plist",
        "rm /Library/LaunchDaemons/com.zentu.FileD.plist",
        "rm /Library/LaunchDaemons/com.zentu.ESAgent.plist",
        "rm /Library/LaunchDaemons/com.zentu.kextload.plist",
        "rm /Library/LaunchAgents/com.zentu.GUIAgent.plist",
        "rm /Users/*/Library/LaunchAgents/com.zentu.scanAgent.plist",
        "rm /Users/*/Library/Preferences/com.zentu.Zentu.plist",
        "rm -r /Users/*/Library/Application\\ Support/Zentu",
        "mdfind 'kMDItemCFBundleIdentifier == com.Zentu.Zentu' -onlyin /Applications | "
        "while read f; do rm -r \"$f\"; done",
        "mdfind 'kMDItemCFBundleIdentifier == com.zentu.Zentu' -onlyin /Applications | "
        "while read f; do rm -r \"$f\"; done",
        "rm -r /Applications/Zentu\\ for\\ Mac\\ OS.app",
        "rm -Rf /Library/Logs/Zentu",
        "rm -r /private/var/zentu/",
        "find -d '/Library/Application Support/Zentu' -not -path "
        "'/Library/Application Support/Zentu/keys/*' -delete",
        "find -d /Library/Receipts/ -name 'com.zentu.zentuforMacOsX.*' -exec rm -r {} \\;",
        "find -d /var/db/receipts/  -name 'com.zentu.zentuforMacOsX.*' -exec rm -r {} \\;",
    };
    const auto lines = DTLegacyRemoval::commandLines();
    // Stops the test on a different count, since the loop below indexes both lists with the same
    // number.
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(lines[i], expected[i]) << "line " << i + 1;
    }
}

}  // namespace
