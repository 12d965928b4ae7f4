// Administrator rights with the real daemon in the sandbox, reached by clients nobody in the
// project wrote (gdbus, python3-dbus) and by deployctl, as root and as nobody; the audit
// trail read back from the sandbox's journal.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "broker/LocalDomainSocket.h"
#include "client/BrokerClient.h"
#include "integration/SandboxDaemon.h"
#include "platform/base/AuditTrail.h"
#include "platform/bus/DeployToolBusInterface.h"
#include "sandbox/SandboxLog.h"
#include "sandbox/SandboxProcess.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sandboxdaemon::Daemon;
using sandboxdaemon::readFile;

const std::string kDaemon = ZT_DAEMON_PATH;
const std::string kDeployctl = ZT_DEPLOYCTL_PATH;
const std::string kClients = ZT_RIGHTS_CLIENTS_SCRIPT;
constexpr uid_t kNobody = 65534;
const std::string kAuthorizations = "/run/com.zentu.authorizations";

using Outcome = SandboxProcess::Output;

// Runs argv to its end, as user when given.
Outcome run(std::vector<std::string> argv, std::optional<uid_t> user = {}) {
    if (!user) {
        return SandboxProcess::run(std::move(argv));
    }
    const passwd* entry = ::getpwuid(*user);
    const auto as = entry != nullptr ? SandboxProcess::lookupUser(entry->pw_name) : std::nullopt;
    if (!as) {
        return {};  // never as root in the user's place
    }
    return SandboxProcess::run(std::move(argv), &*as);
}

Outcome gdbusCall(const std::string& method, const std::vector<std::string>& arguments,
                  std::optional<uid_t> user = {}) {
    std::vector<std::string> argv = sandboxdaemon::gdbusCall(method);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run(std::move(argv), user);
}

// Sends entry to the journal socket at path in the native protocol: a field per line, a value
// holding a newline in the binary form (name, newline, 64-bit little-endian length, value).
bool sendNative(const std::string& path, const SandboxLog::JournalEntry& entry) {
    std::string datagram;
    for (const auto& [name, value] : entry) {
        if (name.starts_with('_')) {
            continue;  // the journal's own
        }
        if (value.find('\n') == std::string::npos) {
            datagram += name + "=" + value + "\n";
            continue;
        }
        datagram += name + "\n";
        std::uint64_t size = value.size();
        for (int i = 0; i < 8; ++i) {
            datagram += static_cast<char>((size >> (8 * i)) & 0xff);
        }
        datagram += value + "\n";
    }
    const UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return fd && ::sendto(fd.get(), datagram.data(), datagram.size(), 0,
                          reinterpret_cast<const sockaddr*>(&address),
                          sizeof address) == static_cast<ssize_t>(datagram.size());
}

std::size_t authorizationFiles() {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(kAuthorizations)) {
        count += entry.is_directory() ? 0 : 1;
    }
    return count;
}

class RightsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!SandboxLog::inSandbox()) {
            GTEST_SKIP() << "needs tools/sandbox";
        }
        RunLoop::markMainThread();
        daemon_.start();
        Error error;
        client_ = DeployToolClient::connect(&error);
        ASSERT_TRUE(client_) << error.describe();
        ASSERT_TRUE(daemon_.waitServing(*client_)) << daemon_.log();
        SandboxLog::clearLogs();
    }

    Daemon daemon_{kDaemon, "/run/daemon.log"};
    std::unique_ptr<DeployToolClient> client_;
};

// Without polkit on the bus only root holds rights, and the refusal says why; the journal
// has one entry per act with the caller and the outcome.
TEST_F(RightsTest, WithoutPolkitOnlyRootMayAndEveryActIsRecorded) {
    const std::string victim = "/run/rights-victim";  // the sandbox's own, not the host's /tmp
    std::ofstream(victim) << "root's";

    const auto refused = gdbusCall("removePath", {victim}, kNobody);
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.output.find("AccessDenied: polkit is not running: only root may removePath"),
              std::string::npos)
        << refused.output;
    EXPECT_TRUE(fs::exists(victim));

    // The option stands before or after the command.
    for (const auto& argv :
         {std::vector<std::string>{kDeployctl, "uninstall", "--no-ask-password"},
          std::vector<std::string>{kDeployctl, "--no-ask-password", "uninstall"}}) {
        const auto uninstall = run(argv, kNobody);
        EXPECT_EQ(uninstall.status, 4) << uninstall.output;
        EXPECT_EQ(uninstall.output,
                  "deployctl: not allowed to act as an administrator (\"com.zentu.adminRights\"): "
                  "polkit is not running: only root may obtain the right "
                  "\"com.zentu.adminRights\"\n");
    }
    EXPECT_EQ(authorizationFiles(), 0u);  // the refused obtain left nothing

    const auto allowed = gdbusCall("removePath", {victim});
    EXPECT_EQ(allowed.status, 0) << allowed.output;
    EXPECT_FALSE(fs::exists(victim));

    const auto operations = SandboxLog::readJournal(audit::kAdministratorOperation);
    ASSERT_EQ(operations.size(), 2u);
    for (const auto& [entry, uid, outcome] : {std::tuple(operations[0], "65534", "refused"),
                                              std::tuple(operations[1], "0", "allowed")}) {
        SCOPED_TRACE(uid);
        auto fields = entry;
        EXPECT_EQ(fields["CALLER_UID"], uid);
        EXPECT_FALSE(fields["CALLER_PID"].empty());
        EXPECT_TRUE(fields["CALLER_BUS_NAME"].starts_with(":"));
        EXPECT_EQ(fields["OPERATION"], "removePath");
        EXPECT_EQ(fields["TARGET"], victim);
        EXPECT_EQ(fields["OUTCOME"], outcome);
    }
    auto rights = SandboxLog::readJournal(audit::kRightRefused);
    ASSERT_EQ(rights.size(), 2u);
    EXPECT_EQ(rights[0]["CALLER_UID"], "65534");
    EXPECT_EQ(rights[0]["TARGET"], "com.zentu.adminRights");
    EXPECT_EQ(rights[0]["OUTCOME"], "refused");
}

// A client that writes the right into its own file and holds it gains nothing: the form
// does not pass, and the authority will not extend it without polkit's yes.
TEST_F(RightsTest, AClientWritingTheRightIntoItsOwnFileGainsNothing) {
    const auto forged = run({"/usr/bin/python3", kClients, "forge"}, kNobody);
    EXPECT_EQ(forged.status, 0) << forged.output;
    EXPECT_NE(forged.output.find("install False\n"), std::string::npos) << forged.output;
    EXPECT_NE(forged.output.find("extendRights org.freedesktop.DBus.Error.AccessDenied polkit is "
                                 "not running"),
              std::string::npos)
        << forged.output;
    EXPECT_EQ(client_->isBusy(), false);
    auto installs = SandboxLog::readJournal(audit::kInstall);
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0]["CALLER_UID"], "65534");
    EXPECT_EQ(installs[0]["OUTCOME"], "refused");
    EXPECT_EQ(installs[0]["REASON"], "the authorization does not hold com.zentu.adminRights");
    EXPECT_NE(installs[0]["MESSAGE"].find(": the authorization does not hold "
                                          "com.zentu.adminRights"),
              std::string::npos)
        << installs[0]["MESSAGE"];
}

// A failed install leaves its request's entry and its end's, with the outcome and the error;
// a request refused before it starts says why in its message. Every entry names the place in
// the daemon that sent it, not the journal's helper.
TEST_F(RightsTest, AFailedInstallIsRecordedFromItsRequestToItsEnd) {
    const std::string bundle = "/Applications/Broken.app";
    fs::create_directories(bundle + "/Contents");
    std::ofstream(bundle + "/Contents/Info.plist") << "<plist><dict/></plist>";
    const auto failed = run({kDeployctl, "--no-progress", "install", bundle});
    EXPECT_EQ(failed.status, 1) << failed.output;
    const auto relative = gdbusCall("install", {"@ay []", "false", "Broken.app", "7"});
    EXPECT_NE(relative.status, 0) << relative.output;

    auto requests = SandboxLog::readJournal(audit::kInstall);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["OUTCOME"], "started");
    EXPECT_EQ(requests[0]["TARGET"], bundle);
    EXPECT_EQ(requests[0]["CALLER_UID"], "0");
    EXPECT_EQ(requests[1]["OUTCOME"], "refused");
    EXPECT_EQ(requests[1]["MESSAGE"],
              "install of Broken.app refused for uid 0: install takes absolute paths only: "
              "\"Broken.app\"");

    auto ends = SandboxLog::readJournal(audit::kInstallFinished);
    ASSERT_EQ(ends.size(), 1u);
    auto& end = ends[0];
    EXPECT_EQ(end["OUTCOME"], "failed");
    EXPECT_EQ(end["OPERATION"], "install");
    EXPECT_EQ(end["TARGET"], bundle);
    EXPECT_EQ(end["CALLER_UID"], "0");
    EXPECT_EQ(end["CALLER_BUS_NAME"], requests[0]["CALLER_BUS_NAME"]);
    EXPECT_FALSE(end["ERROR_DOMAIN"].empty());
    EXPECT_FALSE(end["ERROR_CODE"].empty());
    EXPECT_TRUE(end["ERROR_PATH"].starts_with(bundle)) << end["ERROR_PATH"];
    EXPECT_TRUE(end["MESSAGE"].starts_with("install of " + bundle + " failed: ")) << end["MESSAGE"];
    EXPECT_EQ(end["PRIORITY"], "3");

    for (auto& entry : SandboxLog::readJournal()) {
        if (entry["SYSLOG_IDENTIFIER"] != "com.zentu.pro.deploy") {
            continue;
        }
        SCOPED_TRACE(entry["MESSAGE"]);
        EXPECT_TRUE(entry["CODE_FILE"].starts_with("src/")) << entry["CODE_FILE"];
        EXPECT_NE(entry["CODE_FILE"], "src/platform/base/Journal.cpp");
        EXPECT_NE(entry["CODE_FILE"], "src/platform/base/AuditTrail.cpp");
        EXPECT_GT(std::atoi(entry["CODE_LINE"].c_str()), 0);
        EXPECT_FALSE(entry["CODE_FUNC"].empty());
    }
    EXPECT_EQ(end["CODE_FILE"], "src/service/DeployToolImpl.cpp");
    EXPECT_EQ(end["CODE_FUNC"], "recordFinish");
    fs::remove_all(bundle);

    // The journal explains it: the entry as the daemon sent it, given to a journald of its
    // own (a namespace, in the sandbox's /run and /var), read back with journalctl -x once
    // the package's catalog is installed.
    const std::string journald = "/lib/systemd/systemd-journald";
    if (!fs::exists(journald)) {
        GTEST_SKIP() << "no systemd-journald here";
    }
    fs::create_directories("/usr/lib/systemd/catalog");
    fs::copy_file(ZT_CATALOG_FILE, "/usr/lib/systemd/catalog/zentu-deploy.catalog",
                  fs::copy_options::overwrite_existing);
    ASSERT_EQ(run({"journalctl", "--update-catalog"}).status, 0);
    SandboxProcess::Child server = SandboxProcess::spawn({journald, "zentu-test"});
    const std::string socket = "/run/systemd/journal.zentu-test/socket";
    ASSERT_TRUE(sandboxdaemon::runUntil([&] { return fs::exists(socket); }, 30s));
    ASSERT_TRUE(sendNative(socket, end));
    const auto explained = [&] {
        return run({"journalctl", "--namespace=zentu-test", "-x", "--no-pager", "-o", "short",
                    "MESSAGE_ID=" + std::string(audit::kInstallFinished)})
            .output;
    };
    ASSERT_TRUE(sandboxdaemon::runUntil(
        [&] { return explained().find("install of") != std::string::npos; }, 30s));
    const std::string text = explained();
    EXPECT_NE(text.find("Subject: Install of the Zentu product ended: failed"), std::string::npos)
        << text;
    EXPECT_NE(text.find("An install from the bundle " + bundle + ", started for uid 0, has"),
              std::string::npos)
        << text;
}

// A user may point the Trash watch at the home that is theirs (their passwd entry's, owned
// by them) without polkit; any other folder needs the right.
TEST_F(RightsTest, TheCallersOwnHomeNeedsNoRight) {
    constexpr uid_t kUser = 4300;
    std::ofstream("/etc/passwd", std::ios::app)
        << "zt-home:x:4300:4300::/home/zt-home:/usr/sbin/nologin\n";
    fs::create_directories("/home/zt-home");
    ASSERT_EQ(::chown("/home/zt-home", kUser, kUser), 0);
    fs::create_directories("/home/zt-other");
    const struct {
        std::string path;
        bool allowed;
    } cases[] = {
        {"/home/zt-home", true},
        {"/home/zt-home/", true},
        {"/home/zt-other", false},  // root's, not in the caller's passwd entry
        {"/root", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto outcome = gdbusCall("setActiveUserHomeDirectory", {c.path}, kUser);
        EXPECT_EQ(outcome.status == 0, c.allowed) << outcome.output;
        if (!c.allowed) {
            EXPECT_NE(outcome.output.find("only root may setActiveUserHomeDirectory"),
                      std::string::npos)
                << outcome.output;
        }
    }
}

// Each socket the broker hands out, and each it cannot, leaves an entry with the peer.
TEST_F(RightsTest, BrokerConnectionsAreRecorded) {
    const std::string target = "/run/zt-target";
    auto listening = LocalDomainSocket::fileHandleWithServerSocketAtPath(target);
    ASSERT_NE(listening, nullptr);
    BrokerClient broker;
    Error error;
    EXPECT_NE(broker.connectedSocket(target, &error), nullptr) << error.describe();
    EXPECT_EQ(broker.connectedSocket("/run/nobody-listens", &error), nullptr);
    auto entries = SandboxLog::readJournal(audit::kBrokerConnection);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["CALLER_UID"], "0");
    EXPECT_EQ(entries[0]["CALLER_PID"], std::to_string(::getpid()));
    EXPECT_EQ(entries[0]["TARGET"], target);
    EXPECT_EQ(entries[0]["OUTCOME"], "handed-out");
    EXPECT_EQ(entries[1]["TARGET"], "/run/nobody-listens");
    EXPECT_EQ(entries[1]["OUTCOME"], "failed");
}

}  // namespace
