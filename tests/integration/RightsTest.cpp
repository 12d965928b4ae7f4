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
#include <thread>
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
                  "deployctl: not allowed to act as an administrator "
                  "(\"com.zentu.pro.deploy.uninstall\"): polkit is not running: only root may "
                  "obtain the right \"com.zentu.pro.deploy.uninstall\"\n");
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
    EXPECT_EQ(rights[0]["TARGET"], "com.zentu.pro.deploy.uninstall");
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

// The files sd-login reads for one seat whose active session is session, of uid, local or
// not: logind as it would leave them. The sandbox's /run is its own.
void writeLogindState(const std::string& session, uid_t uid, bool remote) {
    fs::create_directories("/run/systemd/seats");
    fs::create_directories("/run/systemd/sessions");
    std::ofstream("/run/systemd/seats/seat0")
        << "IS_SEAT0=1\nACTIVE=" << session << "\nACTIVE_UID=" << uid << "\nSESSIONS=" << session
        << "\nUIDS=" << uid << "\n";
    std::ofstream("/run/systemd/sessions/" + session)
        << "UID=" << uid << "\nUSER=u" << uid
        << "\nACTIVE=1\nSTATE=active\nREMOTE=" << (remote ? 1 : 0)
        << "\nSEAT=seat0\nTYPE=x11\nCLASS=user\n";
}

// The user in front of the machine (the active local session's, as logind tells it) may
// point the Trash watch at her own home (her passwd entry's, owned by her) without polkit;
// anyone else, anything else, and everyone where logind does not run, needs the right, and
// without polkit only root has it.
TEST_F(RightsTest, OnlyTheActiveLocalUsersOwnHomeNeedsNoRight) {
    constexpr uid_t kUser = 4300;
    std::ofstream("/etc/passwd", std::ios::app)
        << "zt-home:x:4300:4300::/home/zt-home:/usr/sbin/nologin\n";
    fs::create_directories("/home/zt-home");
    ASSERT_EQ(::chown("/home/zt-home", kUser, kUser), 0);
    fs::create_directories("/home/zt-other");
    enum class Logind { Absent, UserInFront, UserRemote, OtherInFront };
    const struct {
        Logind logind;
        std::string path;
        bool allowed;
    } cases[] = {
        {Logind::Absent, "/home/zt-home", false},
        {Logind::UserInFront, "/home/zt-home", true},
        {Logind::UserInFront, "/home/zt-home/", true},
        {Logind::UserInFront, "/home/zt-other", false},  // root's, not in her passwd entry
        {Logind::UserInFront, "/root", false},
        {Logind::UserRemote, "/home/zt-home", false},  // active, but over the network
        {Logind::OtherInFront, "/home/zt-home", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " logind " + std::to_string(static_cast<int>(c.logind)));
        fs::remove_all("/run/systemd/seats");
        fs::remove_all("/run/systemd/sessions");
        if (c.logind != Logind::Absent) {
            writeLogindState("c7", c.logind == Logind::OtherInFront ? kUser + 1 : kUser,
                             c.logind == Logind::UserRemote);
        }
        const auto outcome = gdbusCall("setActiveUserHomeDirectory", {c.path}, kUser);
        EXPECT_EQ(outcome.status == 0, c.allowed) << outcome.output;
        if (!c.allowed) {
            EXPECT_NE(outcome.output.find("only root may setActiveUserHomeDirectory"),
                      std::string::npos)
                << outcome.output;
        }
    }
    fs::remove_all("/run/systemd/seats");
    fs::remove_all("/run/systemd/sessions");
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
    // Each entry is written once its answer has gone out.
    std::vector<SandboxLog::JournalEntry> entries;
    for (int wait = 0; wait < 3000 && entries.size() < 2; ++wait) {
        if (wait > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        entries = SandboxLog::readJournal(audit::kBrokerConnection);
    }
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["CALLER_UID"], "0");
    EXPECT_EQ(entries[0]["CALLER_PID"], std::to_string(::getpid()));
    EXPECT_EQ(entries[0]["TARGET"], target);
    EXPECT_EQ(entries[0]["OUTCOME"], "handed-out");
    EXPECT_EQ(entries[1]["TARGET"], "/run/nobody-listens");
    EXPECT_EQ(entries[1]["OUTCOME"], "failed");
}

// Whatever a user makes in the forms folder before the daemon starts (a "granted" folder of
// hers among it), the daemon starts, and root's grants are recorded where no user writes.
TEST_F(RightsTest, WhatAUserMakesInTheFormsFolderCannotStopTheStart) {
    daemon_.stop();
    for (const auto& argv : {std::vector<std::string>{"mkdir", kAuthorizations + "/granted"},
                             std::vector<std::string>{"touch", kAuthorizations + "/granted/x"},
                             std::vector<std::string>{"mkdir", kAuthorizations + ".granted"}}) {
        run(argv, kNobody);  // the last one cannot be made: /run is root's
    }
    ASSERT_TRUE(fs::is_directory(kAuthorizations + "/granted"));
    daemon_.start();
    ASSERT_TRUE(daemon_.waitServing(*client_)) << daemon_.log();
    const auto autorun = run({kDeployctl, "autorun"});
    EXPECT_EQ(autorun.status, 0) << autorun.output;
    struct stat st {};
    ASSERT_EQ(::lstat((kAuthorizations + ".granted").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
