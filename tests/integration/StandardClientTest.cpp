// The real daemon in the sandbox, under its own bus policy, reached by clients nobody in the
// project wrote: python3-dbus on a GLib loop (standard_clients.py), busctl and gdbus, plain
// sockets, some of them as an unprivileged user.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "../platform/BusThread.h"
#include "ProductBundle.h"
#include "broker/DTSocketServer.h"
#include "broker/LocalDomainSocket.h"
#include "client/DeployToolClient.h"
#include "install/DTDeployConstants.h"
#include "platform/bus/AuthorityBusInterface.h"
#include "platform/bus/DeployToolBusInterface.h"
#include "platform/loop/RunLoop.h"
#include "rights/XNTAdminRights.h"
#include "sandbox/SandboxLog.h"
#include "sandbox/SandboxProcess.h"
#include "service/DTNotificationQueue.h"
#include "service/DeployToolImpl.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kDaemon = ZT_DAEMON_PATH;
const std::string kDeployctl = ZT_DEPLOYCTL_PATH;
const std::string kClients = ZT_CLIENTS_SCRIPT;
const std::string kPython = "/usr/bin/python3";
using productbundle::kBundle;
using SandboxProcess::kNobody;
// Guards against a hang, not a measure: every wait ends far sooner when things work.
constexpr auto kGuard = 60s;

std::vector<std::string> split(const std::string& line, char separator = '\t') {
    std::vector<std::string> words;
    std::stringstream in(line);
    for (std::string word; std::getline(in, word, separator);) {
        words.push_back(word);
    }
    return words;
}

// A client program speaking lines on its standard input and output, run as user when given.
class Client {
  public:
    explicit Client(std::vector<std::string> argv, std::optional<uid_t> user = {}) {
        SandboxProcess::Options options;
        const SandboxProcess::User as =
            SandboxProcess::userWithIds(user.value_or(0), user.value_or(0));
        options.user = user ? &as : nullptr;
        options.pipes = true;
        child_ = SandboxProcess::spawn(std::move(argv), options);
    }

    void send(const std::string& line) { EXPECT_TRUE(child_.send(line + "\n")); }
    // The next whole line, waiting at most guard; nullopt at end of output or after guard.
    std::optional<std::string> line(std::chrono::milliseconds guard = kGuard) {
        return child_.line(guard);
    }
    // Lines up to and including the first that starts with word.
    std::vector<std::string> linesThrough(const std::string& word) {
        std::vector<std::string> lines;
        while (auto next = line()) {
            lines.push_back(*next);
            if (split(*next)[0] == word) {
                break;
            }
        }
        return lines;
    }

  private:
    SandboxProcess::Child child_;
};

// Runs argv to its end, as user when given; its exit status and standard output (its
// standard error goes to the test's).
std::pair<int, std::string> capture(std::vector<std::string> argv, std::optional<uid_t> user = {}) {
    SandboxProcess::Options options;
    const SandboxProcess::User as = SandboxProcess::userWithIds(user.value_or(0), user.value_or(0));
    options.user = user ? &as : nullptr;
    options.timeLimit = kGuard;
    const SandboxProcess::Output result = SandboxProcess::runApart(std::move(argv), options);
    std::cerr << result.error;
    return {result.status, result.output};
}

std::size_t residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmRSS:")) {
            return std::stoul(line.substr(6));
        }
    }
    return 0;
}

class StandardClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!SandboxLog::inSandbox()) {
            GTEST_SKIP() << "needs tools/sandbox";
        }
        RunLoop::markMainThread();
        // Under AddressSanitizer freed memory is held back; the memory check is about what
        // the daemon keeps.
        const char* asan = std::getenv("ASAN_OPTIONS");
        SandboxProcess::Options options = SandboxProcess::withVariable(
            "ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=0");
        options.log = "/run/daemon.log";
        daemon_ = SandboxProcess::spawn({kDaemon}, options);
        ASSERT_TRUE(daemon_.started());
        Error error;
        client_ = DeployToolClient::connect(&error);
        ASSERT_TRUE(client_) << error.describe();
        const auto deadline = std::chrono::steady_clock::now() + kGuard;
        while (std::chrono::steady_clock::now() < deadline) {
            if (client_->isBusy().has_value()) {
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
        FAIL() << "the daemon did not come up";
    }
    void TearDown() override { daemon_.end(); }

    std::string adminFormHex() {
        XNTAdminRights& rights = XNTAdminRights::sharedRights();
        EXPECT_TRUE(rights.obtain());
        std::string hex;
        for (const auto byte : *rights.externalForm()) {
            hex += "0123456789abcdef"[byte >> 4];
            hex += "0123456789abcdef"[byte & 0x0f];
        }
        return hex;
    }

    std::vector<std::string> python(std::initializer_list<std::string> args) const {
        std::vector<std::string> argv{kPython, kClients};
        argv.insert(argv.end(), args);
        return argv;
    }

    SandboxProcess::Child daemon_;
    std::unique_ptr<DeployToolClient> client_;
};

struct Note {
    std::string name;
    std::string pid;
    double progress = -1;
    bool operator==(const Note&) const = default;
};

Note noteFrom(const std::vector<std::string>& words) {
    return {words.at(1), words.at(2),
            words.at(3) == "-" ? -1 : std::strtod(words.at(3).c_str(), nullptr)};
}

// A client that makes a plain blocking install call gets its answer at once and then every
// notification in order; one that never answers is dropped within the stated bound and
// costs the other nothing; isBusy is answered all along.
TEST_F(StandardClientTest, ABlockingClientHearsEverythingAndASilentOneIsDropped) {
    productbundle::make(kBundle, 600);
    const std::string form = adminFormHex();

    // The project's own client hears the same run, as a reference.
    std::vector<Note> reference;
    auto observer = client_->exportObserver([&](const std::string& name,
                                                const plist::Dictionary& info) {
        const auto pid = info.find(DTDeployProcessPIDKey);
        const auto progress = info.find(DTDeployProcessProgressKey);
        reference.push_back({name, pid == info.end() ? "-" : std::to_string(*pid->second.integer()),
                             progress == info.end() ? -1 : *progress->second.get<double>()});
    });
    EXPECT_TRUE(client_->addObserver(observer));

    const auto replyTimeout =
        std::chrono::duration_cast<std::chrono::seconds>(DTNotificationQueue::kReplyTimeout);
    Client silent(python({"silent", "/silent", std::to_string(replyTimeout.count() + 2)}), kNobody);
    ASSERT_EQ(silent.line(), "registered");
    Client plain(python({"observe", "/observer"}));
    ASSERT_EQ(plain.line(), "registered");

    const auto started = std::chrono::steady_clock::now();
    plain.send("install " + form + " " + kBundle + " 4242");
    std::vector<std::string> lines;
    ASSERT_TRUE(runUntil([&] {
        while (auto next = plain.line(0ms)) {
            lines.push_back(*next);
        }
        return !lines.empty() && lines.back() == "done" && !reference.empty() &&
               reference.back().name == DTDeployProcessDidFinishNotification;
    }));
    const auto finishedAfter = std::chrono::steady_clock::now() - started;

    std::vector<Note> notes;
    std::vector<double> busyLatencies;
    bool answeredBusy = false;
    for (const auto& line : lines) {
        const auto words = split(line);
        if (words[0] == "install") {
            EXPECT_EQ(words[1], "True");
            std::printf("blocking install answered in %s s\n", words[2].c_str());
        } else if (words[0] == "note") {
            notes.push_back(noteFrom(words));
        } else if (words[0] == "busy") {
            answeredBusy = answeredBusy || words[1] == "True";
            busyLatencies.push_back(std::strtod(words[2].c_str(), nullptr));
        }
    }
    ASSERT_GE(notes.size(), 3u);
    EXPECT_EQ(notes, reference);
    EXPECT_EQ(notes.front(), (Note{std::string(DTDeployProcessWillRunNotification), "4242", -1}));
    for (std::size_t i = 1; i + 1 < notes.size(); ++i) {
        EXPECT_EQ(notes[i].name, DTDeployProcessProgressChangedNotification);
        EXPECT_GE(notes[i].progress, notes[i - 1].progress);
    }
    EXPECT_EQ(notes.back().name, DTDeployProcessDidFinishNotification);
    // The silent observer was still within its bound throughout the run.
    std::sort(busyLatencies.begin(), busyLatencies.end());
    std::printf(
        "install with a silent observer present took %.3f s; %zu isBusy calls, median "
        "%.3f ms, slowest %.3f ms\n",
        std::chrono::duration<double>(finishedAfter).count(), busyLatencies.size(),
        busyLatencies.empty() ? 0 : busyLatencies[busyLatencies.size() / 2] * 1000,
        busyLatencies.empty() ? 0 : busyLatencies.back() * 1000);
    EXPECT_TRUE(answeredBusy);
    EXPECT_LT(finishedAfter, DTNotificationQueue::kReplyTimeout);

    // Once it wakes, the silent client has been dropped: a second run reaches the others only.
    ASSERT_EQ(silent.line(), "awake");
    reference.clear();
    XNTAdminRights& rights = XNTAdminRights::sharedRights();
    const plist::Data adminForm{{rights.externalForm()->begin(), rights.externalForm()->end()}};
    ASSERT_EQ(client_->install(adminForm, false, kBundle, 5151), true);
    ASSERT_TRUE(runUntil([&] {
        return !reference.empty() && reference.back().name == DTDeployProcessDidFinishNotification;
    }));
    silent.send("report");
    const auto heardBySilent = silent.linesThrough("end");
    ASSERT_FALSE(heardBySilent.empty());
    EXPECT_EQ(heardBySilent.back(), "end");
    EXPECT_LE(heardBySilent.size() - 1, DTNotificationQueue::kWindow);
    std::printf(
        "%zu notifications in the first run; the silent client got %zu before it was "
        "dropped\n",
        notes.size(), heardBySilent.size() - 1);
    for (const auto& line : heardBySilent) {
        EXPECT_EQ(line.find("5151"), std::string::npos) << line;
    }
}

// An unprivileged user floods addObserver: refused past the bounds, and the daemon keeps
// next to nothing of it.
TEST_F(StandardClientTest, AnObserverFloodIsRefusedPastTheBounds) {
    const std::size_t before = residentKiB(daemon_.pid());
    Client flood(python({"flood", "6", "20", "1000"}), kNobody);
    const auto lines = flood.linesThrough("end");
    std::map<std::string, std::string> counts;
    for (const auto& line : lines) {
        const auto words = split(line);
        if (words[0] == "accepted") {
            counts["accepted"] = words[1];
        } else if (words[0] == "refused") {
            counts[words[1]] = words[2];
        }
    }
    const std::size_t after = residentKiB(daemon_.pid());
    std::printf("daemon resident memory %zu KiB before the flood, %zu KiB after\n", before, after);
    // Sixteen per connection, sixty-four for the user: of 6 x 20, 64 accepted.
    EXPECT_EQ(counts["accepted"], std::to_string(DeployToolImpl::kMaxObserversPerUser));
    EXPECT_EQ(counts[std::string(kBusErrorLimitsExceeded)],
              std::to_string(6 * 20 - DeployToolImpl::kMaxObserversPerUser));
    EXPECT_EQ(counts[std::string(kBusErrorInvalidArgs)], "1000");
    EXPECT_LT(after, before + 8 * 1024);
    // Everyone else is still served, and an administrator can still register.
    EXPECT_EQ(client_->isBusy(), false);
    auto observer = client_->exportObserver([](const std::string&, const plist::Dictionary&) {});
    EXPECT_TRUE(client_->addObserver(observer));
}

// Sixteen users, each at its share, fill what the total leaves to everyone; an administrator
// still registers, in the places kept for administrators (polkit is not running here, so root
// is the one administrator).
TEST_F(StandardClientTest, UsersAtTheirShareLeaveTheAdministratorsPlaces) {
    // Users of the base system, each with a passwd entry the bus can look up.
    const uid_t users[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 13, 33, 34, 38, 39, 42};
    std::vector<std::unique_ptr<Client>> floods;
    std::size_t accepted = 0;
    for (const uid_t user : users) {
        floods.push_back(std::make_unique<Client>(python({"flood", "4", "16", "0"}), user));
        for (const auto& line : floods.back()->linesThrough("end")) {
            const auto words = split(line);
            if (words[0] == "accepted") {
                accepted += std::stoul(words[1]);
            }
        }
    }
    EXPECT_EQ(accepted, DeployToolImpl::kMaxObservers - DeployToolImpl::kAdministratorObservers);
    auto observer = client_->exportObserver([](const std::string&, const plist::Dictionary&) {});
    EXPECT_TRUE(client_->addObserver(observer));
}

std::string listeningSocket(const std::string& path, std::unique_ptr<FileHandle>& handle) {
    handle = LocalDomainSocket::fileHandleWithServerSocketAtPath(path);
    EXPECT_NE(handle, nullptr);
    return path;
}

TEST_F(StandardClientTest, BrokerPlacesAndPathsCannotBeTakenByAnUnprivilegedUser) {
    std::unique_ptr<FileHandle> target;
    listeningSocket("/run/zt-target.sock", target);

    // An unprivileged user holds as many broker connections as it can.
    Client holder(python({"hold-broker", std::string(DTSocketServer::kDaemonSocketPath), "64"}),
                  kNobody);
    ASSERT_EQ(holder.line(), "opened\t64");
    // Served after all of those: an administrator still gets through.
    const auto [status, output] = capture({kDeployctl, "socket", "/run/zt-target.sock"});
    EXPECT_EQ(status, 0) << output;
    holder.send("look");
    EXPECT_EQ(holder.line(), "closed\t" + std::to_string(64 - DTSocketServer::kMaxUnprovenPerUser));

    // The 103-byte prefix of a long path, bound by that user, receives nothing.
    fs::create_directories("/run/zt-prefix");
    ASSERT_EQ(::chown("/run/zt-prefix", kNobody, kNobody), 0);
    std::string longPath = "/run/zt-prefix/";
    longPath += std::string(150 - longPath.size(), 'p');
    Client binder(python({"bind", longPath.substr(0, 103)}), kNobody);
    ASSERT_EQ(binder.line(), "bound");
    const auto refused = capture({kDeployctl, "socket", longPath});
    EXPECT_NE(refused.first, 0) << refused.second;
    // Asked directly, the broker answers "E" and connects nothing.
    ASSERT_TRUE(XNTAdminRights::sharedRights().obtain());
    const auto& form = *XNTAdminRights::sharedRights().externalForm();
    std::vector<std::uint8_t> request;
    const auto appendLength = [&](std::uint32_t length) {
        const auto* raw = reinterpret_cast<const std::uint8_t*>(&length);
        request.insert(request.end(), raw, raw + sizeof length);
    };
    appendLength(static_cast<std::uint32_t>(form.size()));
    request.insert(request.end(), form.begin(), form.end());
    appendLength(static_cast<std::uint32_t>(longPath.size()));
    request.insert(request.end(), longPath.begin(), longPath.end());
    const int broker = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    DTSocketServer::kDaemonSocketPath.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(broker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(broker, request.data(), request.size(), 0),
              static_cast<ssize_t>(request.size()));
    char reply = 0;
    EXPECT_EQ(::recv(broker, &reply, 1, 0), 1);
    EXPECT_EQ(reply, 'E');
    ::close(broker);
    binder.send("look");
    EXPECT_EQ(binder.line(), "accepted\t0");
}

TEST_F(StandardClientTest, BusToolsSeeTheInterfaceAndCallIt) {
    const std::string service(kDeployToolServiceName);
    const std::string path(kDeployToolObjectPath);
    const std::string interface(kDeployToolInterface);
    const auto [status, introspection] =
        capture({"/usr/bin/busctl", "--system", "--no-pager", "introspect", service, path});
    ASSERT_EQ(status, 0) << introspection;
    // The interface's members, as "name signature result".
    std::map<std::string, std::string> members;
    bool inInterface = false;
    for (const auto& line : split(introspection, '\n')) {
        std::istringstream words(line);
        std::string name, type, signature, result;
        words >> name >> type >> signature >> result;
        if (type == "interface") {
            inInterface = name == interface;
        } else if (inInterface && type == "method") {
            members[name] = signature + " " + result;
        }
    }
    EXPECT_EQ(members.size(), deploytool::IDeployTool::Methods::size) << introspection;
    EXPECT_EQ(members[".isBusy"], "- b");
    EXPECT_EQ(members[".install"], "aybsi b");
    EXPECT_EQ(members[".copyApplicationFromDMG"], "sso -");
    EXPECT_EQ(members[".deployedVersion"], "- a(tttadt)");

    EXPECT_EQ(capture({"/usr/bin/busctl", "--system", "call", service, path, interface, "isBusy"}),
              std::pair(0, std::string("b false\n")));
    EXPECT_EQ(capture({"/usr/bin/busctl", "--system", "call", service, path, interface,
                       "postInstallCommand"}),
              std::pair(0, std::string("as 1 \"/bin/launchctl load "
                                       "/Library/LaunchAgents/com.zentu.pro.guiagent.plist\"\n")));
    // GDBus reads the same description, argument names included.
    const auto gdbus = capture(
        {"/usr/bin/gdbus", "introspect", "--system", "--dest", service, "--object-path", path});
    EXPECT_EQ(gdbus.first, 0);
    EXPECT_NE(gdbus.second.find("install(in  ay form,"), std::string::npos) << gdbus.second;
}

// The <interface name="NAME"> element of an introspection document, or empty.
std::string interfaceElement(const std::string& xml, std::string_view name) {
    const auto begin = xml.find("<interface name=\"" + std::string(name) + "\">");
    const auto end = xml.find("</interface>", begin);
    return begin == std::string::npos || end == std::string::npos
               ? std::string()
               : xml.substr(begin, end + std::string_view("</interface>").size() - begin);
}

// What the running daemon answers to Introspect, as busctl receives it, describes each of
// its objects' interfaces exactly as the interface files the package installs.
TEST_F(StandardClientTest, TheRunningDaemonDescribesItselfAsItsInterfaceFiles) {
    const struct {
        std::string_view path;
        std::string_view interface;
    } objects[] = {
        {kDeployToolObjectPath, kDeployToolInterface},
        {kAuthorityObjectPath, kAuthorityInterface},
    };
    for (const auto& object : objects) {
        SCOPED_TRACE(object.interface);
        const auto [status, answer] =
            capture({"/usr/bin/busctl", "--system", "--xml-interface", "introspect",
                     std::string(kDeployToolServiceName), std::string(object.path)});
        ASSERT_EQ(status, 0) << answer;
        std::ifstream in(std::string(ZT_INTERFACES_DIR) + "/" + std::string(object.interface) +
                         ".xml");
        const std::string file{std::istreambuf_iterator<char>(in), {}};
        const std::string expected = interfaceElement(file, object.interface);
        ASSERT_FALSE(expected.empty()) << file;
        EXPECT_EQ(interfaceElement(answer, object.interface), expected) << answer;
    }
}

}  // namespace
