// deployctl as a user runs it, in the sandbox against the real daemon on a bus that enforces
// the daemon's policy: exit statuses and messages for every way a command can go wrong, and
// its JSON read back by a parser nobody here wrote (python3's).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ProductBundle.h"
#include "client/DeployctlCommandLine.h"
#include "sandbox/SandboxLog.h"
#include "sandbox/SandboxProcess.h"

namespace {

using SandboxProcess::runApart;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The path is compiled in by the build, so the tests run that one program whatever PATH holds.
const std::string kDeployctl = ZT_DEPLOYCTL_PATH;
const std::string kDaemon = ZT_DAEMON_PATH;
using productbundle::kBundle;
using SandboxProcess::kNobody;

// A socket that listens but that nobody may connect to: deployctl pointed at it as its bus
// must never try.
class UntouchableBus {
  public:
    // After listen() the kernel completes a client's connect() by itself and queues it. A program
    // that tried this bus therefore leaves its mark even if it has already ended when touched()
    // looks.
    UntouchableBus() {
        // Non-blocking, because touched() calls accept() when it expects nobody: a blocking socket
        // would hang there. Close-on-exec keeps the listening socket out of the programs the tests
        // start.
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", kPath);
        ::unlink(kPath);
        // bind() refuses a path that already exists, hence the unlink() just before it. Only when
        // both calls succeed does ready() hold, and only then does an untouched bus mean anything.
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(fd_, 8) == 0;
    }
    // Closing a Unix socket leaves its file behind, so the path is removed as well.
    ~UntouchableBus() {
        ::close(fd_);
        ::unlink(kPath);
    }
    bool ready() const { return bound_; }
    std::string address() const { return std::string("unix:path=") + kPath; }
    // Takes at most one waiting connection off the queue, so a call uses up what it reports. With
    // an empty queue accept() fails at once and the answer is false.
    bool touched() const {
        const int connection = ::accept(fd_, nullptr, nullptr);
        if (connection >= 0) {
            ::close(connection);
            return true;
        }
        return false;
    }

  private:
    static constexpr const char* kPath = "/run/untouchable-bus";
    int fd_ = -1;
    bool bound_ = false;
};

// One run of deployctl and what it must give. The texts are looked for as substrings, so an empty
// one matches whatever was printed: {"help", {"--help"}, 0, "", kUsage} checks the status and
// standard output and leaves standard error open.
struct Case {
    const char* what;
    std::vector<std::string> arguments;
    int exit;
    std::string err;       // found in standard error
    std::string out = {};  // found in standard output
    std::optional<uid_t> user = {};
};

// Works on a copy of base, so the caller's environment settings carry over while the user is set
// for this case alone. The expectations are non-fatal: one wrong case still lets the rest of a
// table run, and the trace names it.
void expectCase(const Case& c, const SandboxProcess::Options& base) {
    SCOPED_TRACE(c.what);
    SandboxProcess::Options options = base;
    // Options holds a pointer to the user, so the object must live in this scope until runApart
    // has returned. It is built even when the case names no user; the zeros are then unused, since
    // the pointer stays null.
    const SandboxProcess::User user =
        SandboxProcess::userWithIds(c.user.value_or(0), c.user.value_or(0));
    options.user = c.user ? &user : nullptr;
    std::vector<std::string> argv{kDeployctl};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const auto result = runApart(argv, options);
    EXPECT_EQ(result.status, c.exit) << result.error;
    // find() of an empty string gives 0, not npos, which is how an empty expectation passes.
    EXPECT_NE(result.error.find(c.err), std::string::npos) << result.error;
    EXPECT_NE(result.output.find(c.out), std::string::npos) << result.output;
}

class DeployctlTest : public ::testing::Test {
  protected:
    // A skip in SetUp keeps the test body from running, so outside the sandbox no test here
    // installs, removes or unmounts anything.
    void SetUp() override {
        if (!SandboxLog::inSandbox()) {
            GTEST_SKIP() << "needs tools/sandbox";
        }
    }

    // Returns once a real status command has succeeded, so callers can use the service straight
    // away. It has to return void because FAIL() does.
    void startDaemon() {
        SandboxProcess::Options background;
        background.log = "/run/daemon.log";
        daemon_ = SandboxProcess::spawn({kDaemon}, background);
        // At most 500 tries with 20 ms between them, so about ten seconds of sleeping plus the
        // time of the status runs. A daemon that has ended stops the loop early instead of using
        // up the tries.
        for (int attempt = 0; attempt < 500 && daemon_.running(); ++attempt) {
            if (runApart({kDeployctl, "status"}).status == 0) {
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
        FAIL() << "the daemon did not come up";
    }

    SandboxProcess::Child daemon_;
};

// The opening of the general usage, expected on standard error after a mistake and on standard
// output for --help. A mistake within a known command shows that command's own line instead, such
// as "usage: deployctl install BUNDLE".
const std::string kUsage = "usage: deployctl [OPTIONS] COMMAND";

// Runs a python3 check over text on standard input; its exit status.
int python(const std::string& script, const std::string& input) {
    // Script and input go through files so that quotes in either need no escaping for the shell.
    // Each stream is a temporary that closes, and so flushes, at the end of its statement, before
    // python3 opens the file.
    std::ofstream("/run/check.py") << script;
    std::ofstream("/run/check.in") << input;
    const auto result = runApart({"/bin/sh", "-c", "python3 /run/check.py < /run/check.in"});
    // A failed assert or a parse error in the script makes python3 exit non-zero. The failure is
    // recorded here with the input that caused it, so callers may ignore the returned status.
    if (result.status != 0) {
        ADD_FAILURE() << result.error << "\non:\n" << input;
    }
    return result.status;
}

// deployctl's output on a terminal (a pty that script(1) makes), with TERM as given.
SandboxProcess::Output onTerminal(const std::string& command, const std::string& term) {
    // With -e script(1) exits with the command's own status, and -q leaves out its start and end
    // messages, so the result reads like a plain run. The typescript goes to /dev/null; what the
    // terminal showed arrives on standard output.
    return runApart({"script", "-q", "-e", "-c", command, "/dev/null"},
                    SandboxProcess::withVariable("TERM", term));
}

// The environment variable sends every run of this test to the watched socket, so a command that
// opens the bus before it has checked its arguments is caught, even if its message and status are
// right.
TEST_F(DeployctlTest, MistakesOnTheCommandLineNeverTouchTheBus) {
    UntouchableBus bus;
    // Without a listening socket touched() would be false for every case and the test would prove
    // nothing.
    ASSERT_TRUE(bus.ready());
    const auto options = SandboxProcess::withVariable("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    // Options are tried before and after the command, since both places are allowed. The byte 0xff
    // occurs in no valid UTF-8 text, and D-Bus strings must be UTF-8, so that path has to be
    // refused before a call is made.
    const Case cases[] = {
        {"no command", {}, 2, "deployctl: no command given\n" + kUsage},
        {"unknown command", {"frob"}, 2, "deployctl: unknown command \"frob\"\n" + kUsage},
        {"missing argument",
         {"install"},
         2,
         "deployctl: install needs BUNDLE\nusage: deployctl install BUNDLE"},
        {"missing second argument", {"copy-from-dmg", "/a"}, 2, "needs SOURCE FOLDER"},
        {"extra argument", {"status", "now"}, 2, "too many arguments for status"},
        {"unknown option", {"status", "--frob"}, 2, "unknown option --frob for status"},
        {"unknown option first", {"--frob", "status"}, 2, "unknown option --frob for status"},
        {"another command's option", {"uninstall", "--es-mode"}, 2, "unknown option --es-mode"},
        {"bytes the bus cannot carry", {"remove", "/tmp/\xff"}, 2, "is not valid UTF-8"},
        {"help", {"--help"}, 0, "", kUsage},
        {"a command's help", {"kext-allowed", "--help"}, 0, "", "usage: deployctl kext-allowed ID"},
        {"help on a command", {"help", "watch"}, 0, "", "usage: deployctl watch [OPTIONS]"},
        {"help on an unknown command", {"help", "frob"}, 2, "deployctl: unknown command \"frob\""},
        {"help beats a missing argument", {"install", "-h"}, 0, "", "Needs administrator"},
        {"version", {"--version"}, 0, "", "deployctl 11.1.4.201903120\n"},
        {"version beats the command", {"-q", "status", "--version"}, 0, "", "deployctl 11."},
        // Checked before anything else: nothing there is no bus call.
        {"nothing to remove",
         {"remove", "/nonexistent"},
         1,
         "deployctl: nothing at /nonexistent\n"},
        {"nothing to move",
         {"--quiet", "move-from-trash", "/nonexistent/Zentu.app", "/Applications"},
         1,
         "deployctl: nothing at /nonexistent/Zentu.app\n"},
        {"an error as JSON",
         {"--json", "remove", "/nonexistent"},
         1,
         "{\"error\":\"nothing at /nonexistent\",\"exit\":1}\n"},
        {"a usage error as JSON",
         {"frob", "--json"},
         2,
         "{\"error\":\"unknown command \\\"frob\\\"\""},
    };
    for (const auto& c : cases) {
        expectCase(c, options);
        // Asked after each case rather than once at the end, so that the failure names the case
        // that connected.
        EXPECT_FALSE(bus.touched()) << c.what;
    }
    // Every command has its own help.
    for (const auto& row : DeployctlCommandLine::commands()) {
        const std::string command(row.name);
        // No arguments are given even to commands that need some: a request for help has to win
        // over the missing argument.
        const auto result = runApart({kDeployctl, command, "--help"}, options);
        EXPECT_EQ(result.status, 0) << command;
        EXPECT_TRUE(result.output.starts_with("usage: deployctl " + command)) << result.output;
    }
    // One look is enough for all the help runs above, as a connection from any of them would still
    // be queued.
    EXPECT_FALSE(bus.touched());
}

// The order matters: the first four cases need a service that has never run, the table needs it
// running, and the last loop breaks its authorities directory for good. The statuses kept apart
// are 1 for an operation that failed, 3 for something that cannot be reached and 4 for a refusal.
TEST_F(DeployctlTest, FailuresAreSaidInWordsWithTheirExitStatus) {
    // Made up front for the one case in the table that installs successfully.
    productbundle::make(kBundle, 100);
    // No socket exists at this path, so connecting fails with ENOENT, the "No such file or
    // directory" of the next two cases.
    const auto noBus =
        SandboxProcess::withVariable("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/no-bus-here");
    expectCase({"no bus",
                {"status"},
                3,
                "deployctl: cannot reach the system bus: No such file or directory\n"},
               noBus);
    // The same failure as above; --verbose adds the error's domain and code, here 2, which is
    // ENOENT.
    expectCase({"no bus, verbose",
                {"--verbose", "status"},
                3,
                "No such file or directory [NSPOSIXErrorDomain 2]\n"},
               noBus);
    expectCase({"no service", {"version"}, 3, "deployctl: the deployment service is not running"},
               {});
    // Has to come before startDaemon(), as it expects the message for a service that is not there.
    expectCase({"no broker before the service ever ran",
                {"socket", "/run/anything"},
                3,
                "deployctl: the service's socket broker cannot be reached at "
                "/var/run/com.zentu.pro.deploy: the service is not running\n"},
               {});

    startDaemon();
    // The file must exist: deployctl looks for the path first and would answer "nothing at" with
    // status 1, and the refusal by the service, status 4, would never be reached.
    std::ofstream("/tmp/anything") << "x";
    // Cases with kNobody spell out an empty output text only to reach the user field that follows
    // it. The others run without a user set, which lets the installs get past the rights check and
    // fail, or succeed, on their own account.
    const Case cases[] = {
        {"access denied",
         {"remove", "/tmp/anything"},
         4,
         "deployctl: permission denied: polkit is not running: only root may removePath\n",
         "",
         kNobody},
        {"access denied, verbose",
         {"remove", "/tmp/anything", "--verbose"},
         4,
         "[org.freedesktop.DBus.Error.AccessDenied: polkit is not running: only root may "
         "removePath]",
         "",
         kNobody},
        {"no administrator rights",
         {"uninstall"},
         4,
         "deployctl: not allowed to act as an administrator "
         "(\"com.zentu.pro.deploy.uninstall\"): polkit is not running: only root may obtain the "
         "right \"com.zentu.pro.deploy.uninstall\"\n",
         "",
         kNobody},
        {"a run that fails",
         {"install", "/Applications/Missing.app"},
         1,
         "deployctl: install failed: No such file or directory: /Applications/Missing.app\n"},
        {"a run that fails, verbose",
         {"install", "/Applications/Missing.app", "--verbose"},
         1,
         "/Applications/Missing.app [NSPOSIXErrorDomain 2]\n"},
        {"a copy that fails",
         {"copy-from-dmg", "/Volumes/None/Zentu.app", "/Applications"},
         1,
         "deployctl: copy failed: "},
        {"a run that succeeds", {"install", kBundle}, 0, "", "100% done in "},
        {"a socket nobody listens on",
         {"socket", "/run/nothing-here"},
         1,
         "deployctl: cannot connect to /run/nothing-here through the broker: "},
    };
    for (const auto& c : cases) {
        expectCase(c, {});
    }
    // Without its authorities directory no right can be obtained: said as such, not as a
    // refusal.
    // (The daemon made it a file system of its own.)
    ::umount2("/run/com.zentu.authorizations", MNT_DETACH);
    // A mount point cannot be removed, so the file system has to be detached first. MNT_DETACH
    // does that even while the daemon still has it in use.
    fs::remove_all("/run/com.zentu.authorizations");
    // The first list names its type so that the loop can deduce its element type; the other two
    // are converted to it.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"uninstall"}, {"autorun"}, {"socket", "/run/x"}}) {
        // Status 3 and not 4, as nobody refused anything. The socket command gives this message
        // too, although nothing listens on /run/x: the right is sought before the connection,
        // whereas with the directory in place a dead socket gives status 1.
        expectCase({"no authorities directory", arguments, 3,
                    "deployctl: the authorities directory /run/com.zentu.authorizations cannot be "
                    "reached (No such file or directory)"},
                   {});
    }
}

// status says first whether the product is installed, and what is installed where, from
// before the service ever ran to after the uninstall that ends it; bundle-version reads the
// version an install records.
TEST_F(DeployctlTest, StatusSaysWhetherTheProductIsInstalledFirst) {
    productbundle::make(kBundle, 10);
    // The version expected throughout this test is the two version keys joined by a dot: 11.1.5
    // and 201904021 give 11.1.5.201904021.
    productbundle::writeFile(kBundle + "/Contents/Info.plist",
                             "<plist version=\"1.0\"><dict>"
                             "<key>CFBundleIdentifier</key><string>com.zentu.Zentu4Mac</string>"
                             "<key>CFBundleShortVersionString</key><string>11.1.5</string>"
                             "<key>CFBundleVersion</key><string>201904021</string>"
                             "</dict></plist>",
                             0644);
    const std::string record = "/Library/Application Support/Zentu/install.plist";
    // Each call is a fresh run of deployctl, so the same helper shows the state before the
    // service, after the install and after the uninstall.
    const auto status = [](std::vector<std::string> options = {}) {
        std::vector<std::string> argv{kDeployctl, "status"};
        argv.insert(argv.end(), options.begin(), options.end());
        return runApart(argv);
    };
    // Keeps what stands before the first colon of each line, so "busy: no" becomes "busy". A line
    // without a colon is kept whole, as find() then gives npos.
    const auto lines = [](const std::string& text) {
        std::vector<std::string> all;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            all.push_back(line.substr(0, line.find(':')));
        }
        return all;
    };

    // No service yet: what the record's place says, then the failure.
    auto before = status();
    // The command fails for want of a service, yet its standard output already holds the answer
    // about the installation. Both halves are checked.
    EXPECT_EQ(before.status, 3);
    EXPECT_TRUE(before.output.starts_with("installed: no (no installation record at " + record))
        << before.output;
    before = status({"--json"});
    EXPECT_EQ(before.status, 3);
    // Compares the whole object, so an extra key fails as surely as a missing one.
    python(
        "import json, sys\nv = json.loads(sys.stdin.read())\n"
        "assert v == {'installed': False, 'systemDeployFilePath': '" +
            record + "'}, v\n",
        before.output);

    // What the service answers, as a client nobody here wrote reads it.
    const auto installedVersion = [] {
        // gdbus prints the reply in GVariant text form: a boolean, then an array of strings that
        // is empty when nothing is installed. The "@as" in the first expected reply is the type
        // that an empty array needs spelled out.
        return runApart({"gdbus", "call", "--system", "--dest", "com.zentu.pro.deploy",
                         "--object-path", "/com/zentu/pro/deploy", "--method",
                         "com.zentu.pro.deploy.IDeployTool.installedVersion"})
            .output;
    };

    startDaemon();
    EXPECT_EQ(installedVersion(), "(false, @as [])\n");
    const auto fresh = status();
    ASSERT_EQ(fresh.status, 0) << fresh.error;
    // Both the set of lines and their order are fixed here. The version, bundle and folder lines
    // of an installed product must be absent.
    EXPECT_EQ(lines(fresh.output),
              (std::vector<std::string>{"installed", "busy", "service's deploy version",
                                        "post-install command", "public socket", "admin socket"}))
        << fresh.output;
    // "is False" and "is None" are stricter than a truth test: 0 or an empty string would fail,
    // and a missing key raises KeyError, which also ends the script with a failure.
    python(
        "import json, sys\nv = json.loads(sys.stdin.read())\n"
        "assert v['installed'] is False and v['installedVersion'] is None, v\n"
        "assert v['mainBundlePath'] is None and v['busy'] is False, v\n",
        status({"--json"}).output);

    const auto version = runApart({kDeployctl, "bundle-version", kBundle});
    // Read from the bundle before it is installed, so this answer cannot come from the
    // installation record.
    EXPECT_EQ(version.output, "11.1.5.201904021\n") << version.error;
    python(
        "import json, sys\nv = json.loads(sys.stdin.read())\n"
        "assert v == {'bundlePath': '" +
            kBundle +
            "', 'version': '11.1.5.201904021', "
            "'bundleID': 'com.zentu.Zentu4Mac'}, v\n",
        runApart({kDeployctl, "--json", "bundle-version", kBundle}).output);
    EXPECT_EQ(runApart({kDeployctl, "bundle-version", "/Applications/None.app"}).status, 1);

    // Install returns only when the run is over, so the queries that follow must already see the
    // new record.
    ASSERT_EQ(runApart({kDeployctl, "install", kBundle}).status, 0);
    EXPECT_EQ(installedVersion(), "(true, ['11.1.5.201904021'])\n");
    const auto installed = status();
    ASSERT_EQ(installed.status, 0) << installed.error;
    // Everything up to the busy line is compared exactly, values included; the lines after it are
    // left open.
    EXPECT_TRUE(installed.output.starts_with(
        "installed: yes\nversion: 11.1.5.201904021\nbundle: " + kBundle +
        "\nproduct folder: /Library/Application "
        "Support/Zentu\ninstallation record: " +
        record + "\nbusy: no\n"))
        << installed.output;
    python(
        "import json, sys\nv = json.loads(sys.stdin.read())\n"
        "assert v['installed'] is True and v['installedVersion'] == '11.1.5.201904021', v\n"
        "assert v['mainBundlePath'] == '" +
            kBundle +
            "', v\n"
            "assert v['productFolder'] == '/Library/Application Support/Zentu', v\n",
        status({"--json"}).output);

    // The uninstall ends the service; the record went with the product.
    ASSERT_EQ(runApart({kDeployctl, "uninstall"}).status, 0);
    // The service ends on its own after the uninstall, and the wait is bounded so that a daemon
    // that stays up fails the test instead of hanging it. Without the wait, the next status might
    // still find the service and succeed.
    ASSERT_TRUE(daemon_.wait(std::chrono::minutes(1)).has_value());
    const auto after = status();
    EXPECT_EQ(after.status, 3);
    EXPECT_TRUE(after.output.starts_with("installed: no")) << after.output;
}

// Every --json output is read back by python3's parser; watch gives one object a line.
TEST_F(DeployctlTest, JsonOutputParsesAndWatchFollowsARun) {
    productbundle::make(kBundle, 100);
    startDaemon();
    const std::string watchOut = "/run/watch.json";
    // The shell sends watch's standard output to a file, which the test can read while the watcher
    // is still running.
    std::vector<std::string> watch{"/bin/sh", "-c", kDeployctl + " watch --json > " + watchOut};
    SandboxProcess::Options watching;
    watching.log = "/run/watch.err";
    SandboxProcess::Child watcher = SandboxProcess::spawn(watch, watching);
    // Time for the watcher to register; one that comes late is still told of the run by
    // will-run when it registers.
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(runApart({kDeployctl, "install", kBundle}).status, 0);
    // The watcher is a separate process and may write the last notification after install has
    // returned. The file is reopened on every try, for about ten seconds of sleeping at most; if
    // the notification never comes, the check of the last name below fails.
    for (int attempt = 0; attempt < 500; ++attempt) {
        std::ifstream in(watchOut);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        if (text.find("DTDeployProcessDidFinishNotification") != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }

    // Parsing line by line demands one complete value on each line. The text is put between single
    // quotes on a shell command line further down, so it must not contain a single quote itself.
    const std::string check =
        "import json, sys\n"
        "for line in sys.stdin:\n"
        "    json.loads(line)\n";
    for (const auto& command : std::vector<std::vector<std::string>>{
             {"status", "--json"},
             {"version", "--json"},
             {"kext-allowed", "com.zentu.kext.ZentuMonitor", "--json"},
             {"kext-registered", "com.zentu.kext.ZentuMonitor", "--json"},
             {"trash", "--json"},
             {"autorun", "--json"}}) {
        std::vector<std::string> argv{kDeployctl};
        argv.insert(argv.end(), command.begin(), command.end());
        const auto result = runApart(argv);
        ASSERT_EQ(result.status, 0) << command[0] << result.error;
        std::ofstream("/run/one.json") << result.output;
        EXPECT_EQ(runApart({"/bin/sh", "-c", "python3 -c '" + check + "' < /run/one.json"}).status,
                  0)
            << result.output;
    }
    const auto status = runApart({kDeployctl, "status", "--json"});
    // Matched as text, so this also fixes the compact form, with no space after the colon.
    EXPECT_NE(status.output.find("\"busy\":false"), std::string::npos) << status.output;
    EXPECT_NE(status.output.find("\"mainBundlePath\":\"" + kBundle + "\""), std::string::npos)
        << status.output;

    // This script uses single quotes, so it goes into a file rather than on the shell's command
    // line. The first and last names show that the watcher saw the run from its start to its end.
    std::ofstream("/run/notes.py") << "import json, sys\n"
                                      "notes = [json.loads(line) for line in sys.stdin]\n"
                                      "names = [n['notification'] for n in notes]\n"
                                      "assert names[0] == 'DTDeployProcessWillRunNotification'\n"
                                      "assert names[-1] == 'DTDeployProcessDidFinishNotification'\n"
                                      "assert notes[0]['userInfo']['DTDeployProcessTypeKey'] == 0\n"
                                      "print(len(notes))\n";
    // The size of the watch file is added to the message to tell an empty file from one with wrong
    // content.
    const auto notes = runApart({"/bin/sh", "-c", "python3 /run/notes.py < " + watchOut});
    EXPECT_EQ(notes.status, 0) << notes.error << fs::file_size(watchOut);

    // A run with --json: each notification, then the outcome; options before the command.
    const auto run = runApart({kDeployctl, "--json", "install", kBundle});
    ASSERT_EQ(run.status, 0) << run.error;
    // The outcome is a line of its own after the notifications, which is why the finish
    // notification is expected second to last.
    python(
        "import json, sys\n"
        "lines = [json.loads(line) for line in sys.stdin]\n"
        "assert lines[0]['notification'] == 'DTDeployProcessWillRunNotification'\n"
        "assert lines[-2]['notification'] == 'DTDeployProcessDidFinishNotification'\n"
        "assert lines[-1]['outcome'] == 'succeeded' and lines[-1]['seconds'] >= 0\n",
        run.output);
    // A failed run: the outcome on standard output, the error on standard error, both JSON.
    const auto failed = runApart({kDeployctl, "install", "/Applications/Missing.app", "--json"});
    EXPECT_EQ(failed.status, 1);
    python(
        "import json, sys\n"
        "lines = [json.loads(line) for line in sys.stdin]\n"
        "assert lines[-1]['outcome'] == 'failed', lines[-1]\n"
        "assert 'Missing.app' in lines[-1]['error']\n",
        failed.output);
    // Standard error is parsed as a whole, so it must hold exactly one JSON value and no plain
    // message beside it.
    python(
        "import json, sys\n"
        "error = json.loads(sys.stdin.read())\n"
        "assert error['exit'] == 1 and error['error'].startswith('install failed: '), error\n",
        failed.error);
    // The other commands' JSON.
    fs::create_directories("/tmp/to-remove/inside");
    // Each check is a python expression over the parsed object v. The socket command is meant to
    // fail, so its JSON is taken from standard error; for a run with status 0 it is taken from
    // standard output.
    for (const auto& [arguments, check] :
         std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"remove", "/tmp/to-remove", "--json"}, "v['removed'] == '/tmp/to-remove'"},
             {{"help", "status", "--json"}, "v['usage'].startswith('usage: deployctl status')"},
             {{"--version", "--json"}, "v['usage'].startswith('deployctl ')"},
             {{"socket", "/run/nothing-here", "--json"}, "v['exit'] == 1"},
         }) {
        std::vector<std::string> argv{kDeployctl};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const auto result = runApart(argv);
        python("import json, sys\nv = json.loads(sys.stdin.read())\nassert " + check + ", v\n",
               result.status == 0 ? result.output : result.error);
    }
    // The JSON said the folder was removed; this confirms it on disk, including the folder inside
    // it.
    EXPECT_FALSE(fs::exists("/tmp/to-remove"));
}

// The bar only on a terminal that can redraw a line; plain lines on TERM=dumb and pipes,
// nothing of the progress with --no-progress, nothing at all with --quiet.
TEST_F(DeployctlTest, ProgressFitsWhereItIsShown) {
    productbundle::make(kBundle, 300);
    startDaemon();
    const std::string install = kDeployctl + " install " + kBundle;
    // A bar is redrawn by going back to the start of the line with "\r" and clearing what is left
    // of the old text with the escape sequence ESC [ K. Both must appear on a capable terminal.
    const auto bar = onTerminal(install, "xterm");
    ASSERT_EQ(bar.status, 0) << bar.output << bar.error;
    EXPECT_NE(bar.output.find("\r["), std::string::npos) << bar.output;
    EXPECT_NE(bar.output.find("\033[K"), std::string::npos);
    // The two runs take place while this list is built, before the first check. In the pipe's
    // output neither "\r" nor "\r\n" should occur, so both searches below give npos and compare
    // equal; on the dumb terminal the first "\r" must belong to a line end.
    for (const auto& [what, output] : std::vector<std::pair<std::string, SandboxProcess::Output>>{
             {"dumb terminal", onTerminal(install, "dumb")},
             {"pipe", runApart({"/bin/sh", "-c", install + " | cat"})}}) {
        SCOPED_TRACE(what);
        EXPECT_EQ(output.status, 0) << output.error;
        // A pty's line ends only.
        EXPECT_EQ(output.output.find('\r', 0), output.output.find("\r\n")) << output.output;
        // No escape sequence at all may reach a place that cannot interpret it.
        EXPECT_EQ(output.output.find('\033'), std::string::npos) << output.output;
        EXPECT_NE(output.output.find("100% done in "), std::string::npos) << output.output;
    }
    // The closing line must be the very first output, which rules out any progress line before it.
    const auto plain = runApart({kDeployctl, "--no-progress", "install", kBundle});
    EXPECT_EQ(plain.status, 0) << plain.error;
    EXPECT_TRUE(plain.output.starts_with("100% done in ")) << plain.output;
    // The short option is given after the command here. Unlike --no-progress, it drops the closing
    // line too, so standard output must be empty.
    const auto quiet = runApart({kDeployctl, "install", kBundle, "-q"});
    EXPECT_EQ(quiet.status, 0) << quiet.error;
    EXPECT_EQ(quiet.output, "");
}

}  // namespace
