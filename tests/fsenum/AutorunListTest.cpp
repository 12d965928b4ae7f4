#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "../BinaryPlistWriter.h"
#include "TempTree.h"
#include "fsenum/AutorunList.h"
#include "platform/loop/RunLoop.h"

namespace {

using ::testing::UnorderedElementsAre;

class AutorunListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* folder : {"Library", "Library/LaunchAgents", "Library/LaunchDaemons",
                                   "System", "System/Library", "System/Library/LaunchAgents",
                                   "System/Library/LaunchDaemons", "Users"}) {
            tree_.dir(folder);
        }
        roots_ = rootsIn(tree_, "Library", "System/Library", "Users");
    }
    // Every folder inside the tree, and the files there instead of the running manager.
    static DTAutorunRoots rootsIn(const TempTree& tree, std::string_view library,
                                  std::string_view system, std::string_view users) {
        DTAutorunRoots roots;
        roots.localLibrary = tree.path(library);
        roots.systemLibrary = tree.path(system);
        roots.users = {tree.path(users)};
        roots.systemUnitConfig = {tree.path("etc/systemd/system"), tree.path("run/systemd/system")};
        roots.systemUnitSearch = {tree.path("etc/systemd/system"), tree.path("run/systemd/system"),
                                  tree.path("usr/lib/systemd/system")};
        roots.userUnitConfig = {tree.path("etc/systemd/user")};
        roots.userUnitSearch = {tree.path("etc/systemd/user"), tree.path("usr/lib/systemd/user")};
        roots.autostart = tree.path("etc/xdg/autostart");
        roots.askSystemManager = false;
        return roots;
    }
    void home(const std::string& name) const {
        tree_.dir("Users/" + name);
        tree_.dir("Users/" + name + "/Library");
        tree_.dir("Users/" + name + "/Library/LaunchAgents");
        tree_.dir("Users/" + name + "/Library/LaunchDaemons");
    }
    static plist::Dictionary job(plist::Dictionary entries) {
        entries.emplace("Label", "com.example.job");
        return entries;
    }
    TempTree tree_;
    DTAutorunRoots roots_;
};

TEST_F(AutorunListTest, ProgramsFromEveryLaunchFolder) {
    const std::string daemons = "Library/LaunchDaemons/";
    const std::pair<const char*, plist::Dictionary> jobs[] = {
        // "Program" wins over "ProgramArguments".
        {"both.plist", job({{"Program", "/usr/bin/both"},
                            {"ProgramArguments", plist::Array{"/usr/bin/ignored"}}})},
        {"arguments.plist", job({{"ProgramArguments", plist::Array{"/bin/sh", "-c", "x"}}})},
        {"empty-arguments.plist", job({{"ProgramArguments", plist::Array{}}})},
        {"relative.plist", job({{"Program", "bin/relative"}})},
        {"bare.plist", job({{"ProgramArguments", plist::Array{"sh", "/not/first"}}})},
        // A "Program" of the wrong kind is passed over, not replaced by the arguments.
        {"number.plist", job({{"Program", 42}, {"ProgramArguments", plist::Array{"/bin/no"}}})},
        {"not-array.plist", job({{"ProgramArguments", "/bin/not-array"}})},
        {"not-string.plist", job({{"ProgramArguments", plist::Array{7, "/bin/second"}}})},
        {"neither.plist", job({})},
        // Equal programs appear once.
        {"again.plist", job({{"Program", "/usr/bin/both"}})},
    };
    for (const auto& [name, entries] : jobs) {
        tree_.plist(daemons + name, entries);
    }
    tree_.file(daemons + "malformed.plist", "<plist><dict><key>Program</key><string>/bin/m");
    tree_.file(daemons + "empty.plist");
    tree_.plist(daemons + "array.plist", plist::Array{"/bin/array"});
    tree_.fifo(daemons + "pipe.plist");
    tree_.dir(daemons + "sub");
    tree_.plist(daemons + "sub/deeper.plist", job({{"Program", "/bin/deeper"}}));
    tree_.dir(daemons + "folder.plist");
    tree_.plist("System/Library/LaunchAgents/binary.plist", job({{"Program", "/sbin/binary"}}),
                /*binary=*/true);
    tree_.plist("System/Library/LaunchDaemons/no-suffix", job({{"Program", "/sbin/any-name"}}));

    EXPECT_THAT(collectAutorunPrograms(roots_),
                UnorderedElementsAre("/usr/bin/both", "/bin/sh", "/sbin/binary", "/sbin/any-name"));
}

// A job that is a link in one of root's launch folders is read where it leads (through
// further links in folders only root can change); a link in a launch folder a user can
// change, or on the way in one, is not followed.
TEST_F(AutorunListTest, LinksInRootsLaunchFoldersAreFollowedOthersNot) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: the folders must be root's own";
    }
    tree_.dir("opt");
    tree_.dir("opt/jobs");
    tree_.plist("opt/jobs/real.plist", job({{"Program", "/opt/real"}}));
    tree_.link(tree_.path("opt/jobs/real.plist"), "Library/LaunchDaemons/absolute.plist");
    tree_.plist("opt/jobs/relative.plist", job({{"Program", "/opt/relative"}}));
    tree_.link("../../opt/jobs/relative.plist", "Library/LaunchDaemons/relative.plist");
    // Through a linked folder and a second link, both root's.
    tree_.link("jobs", "opt/current");
    tree_.plist("opt/jobs/second.plist", job({{"Program", "/opt/second"}}));
    tree_.link("second.plist", "opt/jobs/chained.plist");
    tree_.link("../../../opt/current/chained.plist", "System/Library/LaunchAgents/chain.plist");
    tree_.link("missing.plist", "Library/LaunchDaemons/dangling.plist");
    // A user's folder: its link on the way is refused, its own launch folder's links too.
    tree_.dir("opt/open", 0777);
    tree_.plist("opt/open/real.plist", job({{"Program", "/opt/open/real"}}));
    tree_.link("real.plist", "opt/open/swapped.plist");
    tree_.link("../../opt/open/swapped.plist", "Library/LaunchDaemons/through-user.plist");
    tree_.plist("opt/jobs/agent.plist", job({{"Program", "/opt/agent"}}));
    tree_.link("../../opt/jobs/agent.plist", "Library/LaunchAgents/in-open-folder.plist");
    tree_.plist("Library/LaunchAgents/plain.plist", job({{"Program", "/opt/plain"}}));
    ASSERT_EQ(::chmod(tree_.path("Library/LaunchAgents").c_str(), 0775), 0);
    // A home's launch folder is never followed, whoever owns it.
    home("alice");
    tree_.plist("opt/jobs/home.plist", job({{"Program", "/opt/home"}}));
    tree_.link("../../../../opt/jobs/home.plist", "Users/alice/Library/LaunchAgents/l.plist");

    EXPECT_THAT(collectAutorunPrograms(roots_),
                UnorderedElementsAre("/opt/real", "/opt/relative", "/opt/second", "/opt/plain"));
}

TEST_F(AutorunListTest, EveryDirectoryInTheUsersFolderIsAHome) {
    home("alice");
    tree_.plist("Users/alice/Library/LaunchAgents/a.plist", job({{"Program", "/alice/agent"}}));
    tree_.plist("Users/alice/Library/LaunchDaemons/d.plist",
                job({{"ProgramArguments", plist::Array{"/alice/daemon"}}}));
    home("Shared");
    tree_.plist("Users/Shared/Library/LaunchAgents/s.plist", job({{"Program", "/shared/agent"}}));
    // Names are bytes: a home and a list named in Latin-1.
    home("Jos\xE9");
    tree_.plist("Users/Jos\xE9/Library/LaunchAgents/\xE9t\xE9.plist",
                job({{"Program", "/jose/agent"}}));
    // A home without launch folders, or without a library, contributes nothing.
    tree_.dir("Users/bob");
    tree_.dir("Users/carol");
    tree_.dir("Users/carol/Library");
    // A link to a home is not a home; nor is a file.
    home("../linked");
    tree_.plist("linked/Library/LaunchAgents/l.plist", job({{"Program", "/linked/agent"}}));
    tree_.link("../linked", "Users/link");
    tree_.file("Users/.localized");
    // Nor is a link anywhere below a home followed.
    tree_.dir("Users/erin");
    tree_.link("../../linked/Library", "Users/erin/Library");
    tree_.dir("Users/frank");
    tree_.dir("Users/frank/Library");
    tree_.link("../../../../linked/Library/LaunchAgents", "Users/frank/Library/LaunchAgents");
    tree_.plist("Library/LaunchAgents/local.plist", job({{"Program", "/local/agent"}}));

    EXPECT_THAT(collectAutorunPrograms(roots_),
                UnorderedElementsAre("/alice/agent", "/alice/daemon", "/shared/agent",
                                     "/jose/agent", "/local/agent"));
}

TEST_F(AutorunListTest, MissingAndUnreadableFoldersContributeNothing) {
    EXPECT_TRUE(collectAutorunPrograms(rootsIn(tree_, "none", "none2", "none3")).empty());
    EXPECT_TRUE(collectAutorunPrograms(roots_).empty());

    home("dave");
    tree_.plist("Users/dave/Library/LaunchAgents/secret.plist", job({{"Program", "/dave/secret"}}));
    ASSERT_EQ(chmod(tree_.path("Users/dave/Library/LaunchAgents/secret.plist").c_str(), 0600), 0);
    tree_.plist("Users/dave/Library/LaunchDaemons/d.plist", job({{"Program", "/dave/hidden"}}));
    ASSERT_EQ(chmod(tree_.path("Users/dave/Library/LaunchDaemons").c_str(), 0), 0);
    tree_.plist("Library/LaunchAgents/open.plist", job({{"Program", "/open/agent"}}));

    const auto unprivileged = runUnprivileged([&] {
        std::string out;
        for (const auto& program : collectAutorunPrograms(roots_)) {
            out += program + "\n";
        }
        return out;
    });
    ASSERT_TRUE(unprivileged.has_value());
    EXPECT_EQ(*unprivileged, "/open/agent\n");
}

// On Linux what systemd starts on its own counts too: the programs of the units enabled by
// the links in the managers' configuration folders (drop-ins, aliases, templates, masks and
// the services of enabled timers and sockets as systemd resolves them), and the desktop's
// autostart entries that are neither hidden nor switched off.
TEST_F(AutorunListTest, EnabledUnitsAndAutostartEntries) {
    for (const char* folder : {"etc",
                               "etc/systemd",
                               "etc/systemd/system",
                               "etc/systemd/system/multi-user.target.wants",
                               "etc/systemd/system/timers.target.wants",
                               "etc/systemd/system/sockets.target.wants",
                               "etc/systemd/system/getty.target.wants",
                               "etc/systemd/system/b.service.d",
                               "run",
                               "run/systemd",
                               "run/systemd/system",
                               "run/systemd/system/multi-user.target.wants",
                               "usr",
                               "usr/lib",
                               "usr/lib/systemd",
                               "usr/lib/systemd/system",
                               "usr/lib/systemd/system/a.service.d",
                               "usr/lib/systemd/user",
                               "etc/systemd/user",
                               "etc/systemd/user/default.target.wants",
                               "etc/xdg",
                               "etc/xdg/autostart"}) {
        tree_.dir(folder);
    }
    const std::string wants = "etc/systemd/system/multi-user.target.wants/";
    const std::string lib = "usr/lib/systemd/system/";
    const auto unit = [&](const std::string& path, const std::string& service) {
        tree_.file(path, "[Unit]\nDescription=x\n\n[Service]\n" + service + "\n[Install]\n");
    };
    // Enabled, with a drop-in that adds a command, and one whose drop-in resets the list.
    tree_.link("/" + lib + "a.service", wants + "a.service");
    unit(lib + "a.service", "Type=oneshot\nExecStart=/usr/bin/a --flag");
    tree_.file(lib + "a.service.d/10-more.conf", "[Service]\nExecStart=-/usr/bin/a-second\n");
    tree_.link("/" + lib + "b.service", wants + "b.service");
    unit(lib + "b.service", "ExecStart=/usr/bin/b-old");
    tree_.file("etc/systemd/system/b.service.d/override.conf",
               "[Service]\nExecStart=\nExecStart=@/usr/bin/b-new b\n");
    // Not enabled; masked by a link to /dev/null and by an empty file.
    unit(lib + "disabled.service", "ExecStart=/usr/bin/disabled-program");
    tree_.link("/" + lib + "masked.service", wants + "masked.service");
    unit(lib + "masked.service", "ExecStart=/usr/bin/masked-program");
    tree_.link("/dev/null", "etc/systemd/system/masked.service");
    tree_.link("/" + lib + "empty.service", wants + "empty.service");
    tree_.file("etc/systemd/system/empty.service");
    unit(lib + "empty.service", "ExecStart=/usr/bin/empty-program");
    // An alias, a template instance, quoting, continued lines, specifiers, a bare name.
    tree_.link("/" + lib + "alias.service", wants + "alias.service");
    tree_.link("/" + lib + "real.service", "etc/systemd/system/alias.service");
    unit(lib + "real.service", "ExecStart=\"/usr/bin/real program\" \\\n  --and more");
    tree_.link("/" + lib + "getty@.service",
               "etc/systemd/system/getty.target.wants/getty@tty9.service");
    unit(lib + "getty@.service", "ExecStart=-/sbin/agetty-x %I");
    tree_.link("/" + lib + "percent.service", wants + "percent.service");
    unit(lib + "percent.service", "ExecStart=/usr/lib/%N/helper\nExecStart=/usr/bin/100%%done");
    tree_.link("/" + lib + "bare.service", wants + "bare.service");
    unit(lib + "bare.service", "ExecStart=sh -c true");
    // What enabled timers and sockets start.
    tree_.link("/" + lib + "backup.timer", "etc/systemd/system/timers.target.wants/backup.timer");
    tree_.file(lib + "backup.timer", "[Timer]\nOnCalendar=daily\n");
    unit(lib + "backup.service", "ExecStart=/usr/bin/backup-program");
    tree_.link("/" + lib + "echo.socket", "etc/systemd/system/sockets.target.wants/echo.socket");
    tree_.file(lib + "echo.socket", "[Socket]\nListenStream=7\nAccept=yes\n");
    unit(lib + "echo@.service", "ExecStart=/usr/bin/echo-server");
    // Enabled for this boot only.
    tree_.link("/" + lib + "runtime.service",
               "run/systemd/system/multi-user.target.wants/runtime.service");
    unit(lib + "runtime.service", "ExecStart=/usr/bin/runtime-program");
    // User units: enabled for every user, and by one user in their home.
    tree_.link("/usr/lib/systemd/user/global.service",
               "etc/systemd/user/default.target.wants/global.service");
    unit("usr/lib/systemd/user/global.service", "ExecStart=/usr/bin/global-user-program");
    home("alice");
    for (const char* folder :
         {".config", ".config/systemd", ".config/systemd/user",
          ".config/systemd/user/default.target.wants", ".local", ".local/share",
          ".local/share/systemd", ".local/share/systemd/user", ".config/autostart"}) {
        tree_.dir("Users/alice/" + std::string(folder));
    }
    const std::string alice = "Users/alice/.config/systemd/user/";
    tree_.link("../mine.service", alice + "default.target.wants/mine.service");
    unit(alice + "mine.service", "ExecStart=/home/alice/bin/mine");
    tree_.link("/anywhere/shared.service", alice + "default.target.wants/shared.service");
    unit("Users/alice/.local/share/systemd/user/shared.service",
         "ExecStart=/home/alice/bin/shared");
    unit(alice + "idle.service", "ExecStart=/home/alice/bin/idle");
    // A link below a home is never followed.
    tree_.dir("elsewhere");
    tree_.dir("elsewhere/systemd");
    tree_.dir("elsewhere/systemd/user");
    tree_.dir("elsewhere/systemd/user/default.target.wants");
    tree_.link("../x.service", "elsewhere/systemd/user/default.target.wants/x.service");
    unit("elsewhere/systemd/user/x.service", "ExecStart=/elsewhere/program");
    tree_.dir("elsewhere/autostart");
    tree_.file("elsewhere/autostart/e.desktop", "[Desktop Entry]\nExec=/elsewhere/entry\n");
    home("mallory");
    tree_.link("../../elsewhere", "Users/mallory/.config");
    // Autostart entries.
    const std::string autostart = "etc/xdg/autostart/";
    tree_.file(autostart + "applet.desktop",
               "[Desktop Entry]\nType=Application\nName=Applet\nExec=\"/opt/My App/run\" %U\n"
               "Exec[de]=/opt/other\n");
    tree_.file(autostart + "hidden.desktop",
               "[Desktop Entry]\nExec=/usr/bin/hidden-entry\nHidden=true\n");
    tree_.file(autostart + "off.desktop",
               "[Desktop Entry]\nExec=/usr/bin/off-entry\nX-GNOME-Autostart-enabled=false\n");
    tree_.file(autostart + "other-group.desktop", "[Desktop Action x]\nExec=/usr/bin/action\n");
    tree_.file(autostart + "notes.txt", "[Desktop Entry]\nExec=/usr/bin/not-an-entry\n");
    tree_.file("Users/alice/.config/autostart/own.desktop",
               "# mine\n[Desktop Entry]\nExec=/home/alice/bin/own-entry --now\n");
    tree_.link("../../../../elsewhere/autostart/e.desktop",
               "Users/alice/.config/autostart/l.desktop");

    EXPECT_THAT(collectAutorunPrograms(roots_),
                UnorderedElementsAre(
                    "/usr/bin/a", "/usr/bin/a-second", "/usr/bin/b-new", "/usr/bin/real program",
                    "/sbin/agetty-x", "/usr/bin/100%done", "/usr/bin/sh", "/usr/bin/backup-program",
                    "/usr/bin/echo-server", "/usr/bin/runtime-program",
                    "/usr/bin/global-user-program", "/home/alice/bin/mine",
                    "/home/alice/bin/shared", "/opt/My App/run", "/home/alice/bin/own-entry"));
}

// A user swaps a launch agent between a list and a link to a pipe while the list is read: the
// pipe must never be opened (a device or pipe opened by root can block it or act on open).
TEST_F(AutorunListTest, NeverOpensWhatALinkSwappedInPointsAt) {
    home("mallory");
    const std::string agents = tree_.path("Users/mallory/Library/LaunchAgents");
    tree_.fifo("pipe");
    tree_.plist("list.plist", job({{"Program", "/bin/agent"}}));
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, tree_.path("pipe").c_str(), IN_OPEN), 0);

    std::atomic<bool> stop = false;
    std::thread swapper([&] {
        const std::string agent = agents + "/agent.plist";
        const std::string staged = tree_.path("staged");
        while (!stop) {
            ::link(tree_.path("list.plist").c_str(), staged.c_str());
            ::rename(staged.c_str(), agent.c_str());
            ::symlink(tree_.path("pipe").c_str(), staged.c_str());
            ::rename(staged.c_str(), agent.c_str());
        }
    });
    bool sawProgram = false;
    for (int i = 0; i < 3000; ++i) {
        sawProgram |= collectAutorunPrograms(roots_).count("/bin/agent") != 0;
    }
    stop = true;
    swapper.join();
    char events[4096];
    EXPECT_LT(::read(watch, events, sizeof events), 0) << "the pipe was opened";
    ::close(watch);
    EXPECT_TRUE(sawProgram);
}

// A job file speaks for the owner of its folder: a user's own jobs count, and root's that
// she could read herself; a hard link to a job of root's alone or of another user's (where
// the kernel lets users link others' files) gives nothing, nor does a user's file in root's
// folder.
TEST_F(AutorunListTest, AJobCountsOnlyForItsFoldersOwner) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to make files of other owners";
    }
    constexpr uid_t kAlice = 1000;
    constexpr uid_t kBob = 1001;
    home("alice");
    home("bob");
    const std::string alice = "Users/alice/Library/LaunchAgents/";
    const struct {
        std::string path;  // the file, made by root
        const char* program;
        uid_t owner;
        mode_t mode;
    } files[] = {
        {alice + "own.plist", "/bin/alice", kAlice, 0644},
        {alice + "roots.plist", "/bin/roots-for-alice", 0, 0644},
        {"private.plist", "/bin/root-only", 0, 0600},
        {"shared.plist", "/bin/linked-shared", 0, 0644},
        {"Users/bob/Library/LaunchAgents/bob.plist", "/bin/bob", kBob, 0600},
        {"Library/LaunchDaemons/planted.plist", "/bin/planted", kAlice, 0644},
    };
    for (const auto& f : files) {
        tree_.plist(f.path, job({{"Program", f.program}}));
        ASSERT_EQ(::chown(tree_.path(f.path).c_str(), f.owner, f.owner), 0);
        ASSERT_EQ(::chmod(tree_.path(f.path).c_str(), f.mode), 0);
    }
    // Links alice made in her folder where the kernel allows links to others' files.
    for (const char* linked :
         {"private.plist", "shared.plist", "Users/bob/Library/LaunchAgents/bob.plist"}) {
        const std::string name = std::string(linked).substr(std::string(linked).rfind('/') + 1);
        ASSERT_EQ(::link(tree_.path(linked).c_str(), tree_.path(alice + "l-" + name).c_str()), 0);
    }
    ASSERT_EQ(::chown(tree_.path(alice).c_str(), kAlice, kAlice), 0);
    ASSERT_EQ(::chown(tree_.path("Users/bob/Library/LaunchAgents").c_str(), kBob, kBob), 0);
    EXPECT_THAT(collectAutorunPrograms(roots_),
                UnorderedElementsAre("/bin/alice", "/bin/roots-for-alice", "/bin/bob"));
}

}  // namespace

namespace {

// What users control is bounded; what passes a bound is left out and the list says so,
// never holding a program that no launch job names.
TEST_F(AutorunListTest, BoundsLeaveOutWhatPassesThemAndSaySo) {
    home("alice");
    tree_.plist("Users/alice/Library/LaunchAgents/a.plist", job({{"Program", "/bin/a"}}));
    tree_.plist("Users/alice/Library/LaunchAgents/b.plist", job({{"Program", "/bin/b"}}));
    // Sparse and huge: never read, and no launch job.
    tree_.file("Users/alice/Library/LaunchAgents/huge.plist");
    ASSERT_EQ(
        ::truncate(tree_.path("Users/alice/Library/LaunchAgents/huge.plist").c_str(), 16 << 20), 0);
    struct Case {
        const char* name;
        DTAutorunBounds bounds;
        std::size_t programs;  // how many of /bin/a and /bin/b
        bool complete;
    };
    const Case cases[] = {
        {"defaults", {}, 2, true},
        {"one entry per folder", {.entriesPerFolder = 1}, 1, false},
        {"small files only", {.bytesPerFile = 8}, 0, true},
        {"bytes for one list", {.bytesInAll = 300}, 1, false},
        {"no time", {.time = std::chrono::milliseconds(0)}, 0, false},
    };
    for (const auto& c : cases) {
        const auto list = collectAutorunPrograms(roots_, c.bounds);
        EXPECT_EQ(list.complete, c.complete) << c.name;
        EXPECT_EQ(list.programs.size(), c.programs) << c.name;
        for (const auto& program : list.programs) {
            EXPECT_TRUE(program == "/bin/a" || program == "/bin/b") << c.name << ": " << program;
        }
    }
    // A list whose shared references would expand to 2^26 nodes is ignored at once.
    const auto bomb = testplist::expansionBomb(25);
    tree_.file("Users/alice/Library/LaunchAgents/bomb.plist",
               std::string_view(reinterpret_cast<const char*>(bomb.data()), bomb.size()));
    const auto list = collectAutorunPrograms(roots_, {});
    EXPECT_TRUE(list.complete);
    EXPECT_EQ(list.programs, (std::set<std::string>{"/bin/a", "/bin/b"}));
}

// The users folder is a folder like the others: its homes count against the bound on
// entries, whatever a home holds.
TEST_F(AutorunListTest, TheBoundOnEntriesCountsHomes) {
    for (const char* name : {"alice", "bob"}) {
        home(name);
        tree_.plist("Users/" + std::string(name) + "/Library/LaunchAgents/a.plist",
                    job({{"Program", "/bin/" + std::string(name)}}));
    }
    ASSERT_EQ(collectAutorunPrograms(roots_).size(), 2u);
    const auto list = collectAutorunPrograms(roots_, {.entriesPerFolder = 1});
    EXPECT_FALSE(list.complete);
    EXPECT_EQ(list.programs.size(), 1u);
}

// Requests are answered later on the loop; requests made meanwhile share one gathering, and
// the loop serves other work while it runs.
TEST_F(AutorunListTest, GathererAnswersLaterAndSharesOneGathering) {
    RunLoop::markMainThread();
    home("bob");
    tree_.plist("Users/bob/Library/LaunchAgents/j.plist", job({{"Program", "/bin/j"}}));
    DTAutorunGatherer gatherer(RunLoop::current(), roots_);
    std::vector<DTAutorunList> answers;
    const auto thread = std::this_thread::get_id();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(gatherer.request([&](const DTAutorunList& list) {
            EXPECT_EQ(std::this_thread::get_id(), thread);
            answers.push_back(list);
        }));
    }
    EXPECT_TRUE(answers.empty());  // nothing before the loop runs
    EXPECT_TRUE(gatherer.isGathering());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (answers.size() < 3 && std::chrono::steady_clock::now() < deadline) {
        sd_event_run(RunLoop::current().event(), 50000);
    }
    ASSERT_EQ(answers.size(), 3u);
    for (const auto& list : answers) {
        EXPECT_EQ(list.programs, std::set<std::string>{"/bin/j"});
    }
    EXPECT_FALSE(gatherer.isGathering());
    // The next request gathers afresh.
    tree_.plist("Users/bob/Library/LaunchAgents/k.plist", job({{"Program", "/bin/k"}}));
    std::optional<DTAutorunList> later;
    gatherer.request([&](const DTAutorunList& list) { later = list; });
    while (!later && std::chrono::steady_clock::now() < deadline) {
        sd_event_run(RunLoop::current().event(), 50000);
    }
    ASSERT_TRUE(later);
    EXPECT_EQ(later->programs, (std::set<std::string>{"/bin/j", "/bin/k"}));
}

}  // namespace
