// polkit's say over the form-less operations and the authority object, in process: the test
// thread plays the daemon's main thread, a stand-in for polkitd answers on the private bus,
// and the callers are gdbus run as nobody.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "../AuthorityTestBase.h"
#include "../platform/BusThread.h"
#include "../platform/PrivateBus.h"
#include "install/DTDeployProcess.h"
#include "platform/base/UniqueFd.h"
#include "platform/bus/AuthorityBusInterface.h"
#include "platform/bus/DeployToolBusInterface.h"
#include "platform/loop/RunLoop.h"
#include "rights/DTAuthorityService.h"
#include "rights/FakePolkit.h"
#include "rights/XNTAdminRights.h"
#include "sandbox/SandboxProcess.h"
#include "service/DeployToolImpl.h"
#include "service/XNTPOSIXSignalHandler.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using SandboxProcess::kNobody;

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string hex(const AuthorizationExternalForm& form) {
    std::string text;
    for (auto byte : form) {
        text += "0123456789abcdef"[byte >> 4];
        text += "0123456789abcdef"[byte & 0x0f];
    }
    return text;
}

// A command run as nobody while the test thread serves the bus.
class Caller {
  public:
    Caller(const std::vector<std::string>& argv, const fs::path& folder) : out_(folder / "out") {
        SandboxProcess::Options options;
        options.user = &SandboxProcess::nobody();
        options.log = out_;
        child_ = SandboxProcess::spawn(argv, options);
    }
    ~Caller() { wait(); }
    bool done() { return !child_.running(); }
    // The exit status, the loop served meanwhile; -1 when it does not end.
    int wait() {
        if (!runUntil([this] { return done(); })) {
            child_.end();
            return -1;
        }
        return child_.status().value_or(-1);
    }
    std::string output() const { return readFile(out_); }

  private:
    fs::path out_;
    SandboxProcess::Child child_;
};

class DTAdministratorGateTest : public AuthorityTestBase {
  protected:
    void SetUp() override {
        AuthorityTestBase::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        RunLoop::markMainThread();
        // nobody must reach the private bus's socket.
        const std::string address = PrivateBus::address();
        const auto start = address.find("path=") + 5;
        const fs::path socket = address.substr(start, address.find(',', start) - start);
        ASSERT_EQ(::chmod(socket.parent_path().c_str(), 0755), 0);
        connection_ = BusConnection::openAddress(address, RunLoop::current());
        ASSERT_TRUE(connection_);
        service_ = std::make_unique<DeployToolImpl>(*connection_, &process_);
        rootObject_.emplace(service_->publish());
        authority_service_ =
            std::make_unique<DTAuthorityService>(*connection_, service_->gate(), *authority_);
        authorityObject_.emplace(authority_service_->publish());
        ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
    }
    void TearDown() override {
        authorityObject_.reset();
        rootObject_.reset();
        authority_service_.reset();
        service_.reset();
        if (XNTPOSIXSignalHandler* handler = XNTPOSIXSignalHandler::sharedHandler()) {
            handler->removeAllInterceptedSignals();
        }
        AuthorityTestBase::TearDown();
    }

    // gdbus as nobody calling the service; interactive sets the call's flag.
    std::unique_ptr<Caller> gdbus(const std::string& path, const std::string& method,
                                  const std::vector<std::string>& arguments, bool interactive) {
        std::vector<std::string> argv = {"gdbus",         "call",
                                         "--address",     PrivateBus::address(),
                                         "--dest",        connection_->uniqueName(),
                                         "--object-path", path,
                                         "--timeout",     "60",
                                         "--method",      method};
        if (interactive) {
            argv.emplace_back("--interactive");
        }
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return std::make_unique<Caller>(argv, base_);
    }
    std::unique_ptr<Caller> removePath(const fs::path& target, bool interactive = false) {
        return gdbus(std::string(kDeployToolObjectPath),
                     std::string(kDeployToolInterface) + ".removePath",
                     {"'" + target.string() + "'"}, interactive);
    }
    std::unique_ptr<Caller> extendRights(const AuthorizationExternalForm& form,
                                         const std::string& right, int flags, bool interactive) {
        std::string bytes = "[byte ";
        for (std::size_t i = 0; i < form.size(); ++i) {
            bytes += (i == 0 ? "" : ", ") + std::to_string(form[i]);
        }
        bytes += "]";
        return gdbus(std::string(kAuthorityObjectPath),
                     std::string(kAuthorityInterface) + ".extendRights",
                     {bytes, "'" + right + "'", std::to_string(flags)}, interactive);
    }

    // A form file owned by nobody, held by a lock of this process.
    UniqueFd holdAsNobody(const AuthorizationExternalForm& form) {
        const fs::path file = fs::path(authority_->directory()) / hex(form);
        UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        EXPECT_TRUE(fd);
        EXPECT_EQ(::fchown(fd.get(), kNobody, kNobody), 0);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        EXPECT_EQ(::fcntl(fd.get(), F_OFD_SETLK, &lock), 0);
        return fd;
    }
    bool passes(const AuthorizationExternalForm& form) {
        return XNTAdminRights::checkExternalForm(form, *authority_);
    }

    DTDeployProcess process_;
    std::unique_ptr<BusConnection> connection_;
    std::unique_ptr<DeployToolImpl> service_;
    std::unique_ptr<DTAuthorityService> authority_service_;
    std::optional<BusConnection::Export> rootObject_;
    std::optional<BusConnection::Export> authorityObject_;
};

TEST_F(DTAdministratorGateTest, PolkitDecidesEachFormlessOperation) {
    using Answer = FakePolkit::Answer;
    struct Case {
        const char* what;
        std::optional<Answer> answer;  // nothing: no polkit on the bus
        bool interactive;
        bool removed;
        std::string said;  // in busctl's output
    };
    const Case cases[] = {
        {"yes", Answer::Yes, false, true, ""},
        {"no", Answer::No, true, false, "polkit refused \"com.zentu.adminRights\""},
        {"a password, not allowed", Answer::Challenge, false, false,
         "did not allow a password prompt"},
        {"a password, allowed but not given", Answer::Challenge, true, false, "polkit refused"},
        {"no polkit", std::nullopt, true, false, "polkit is not running: only root may removePath"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<FakePolkit> polkit;
        if (c.answer) {
            polkit = std::make_unique<FakePolkit>(*c.answer);
        }
        const fs::path target = base_ / "target";
        std::ofstream(target) << "x";
        auto caller = removePath(target, c.interactive);
        const int status = caller->wait();
        EXPECT_EQ(status == 0, c.removed) << caller->output();
        EXPECT_EQ(fs::exists(target), !c.removed);
        EXPECT_NE(caller->output().find(c.said), std::string::npos) << caller->output();
        if (polkit) {
            const auto asked = polkit->asked();
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(asked[0].action, "com.zentu.adminRights");
            EXPECT_TRUE(asked[0].subject.starts_with("system-bus-name::")) << asked[0].subject;
            EXPECT_EQ(asked[0].flags, c.interactive ? 1u : 0u);
        }
        fs::remove(target);
    }
}

TEST_F(DTAdministratorGateTest, AWaitingCheckBlocksNobodyElse) {
    FakePolkit polkit(FakePolkit::Answer::Hold);
    const fs::path target = base_ / "target";
    std::ofstream(target) << "x";
    auto waiting = removePath(target, true);
    ASSERT_TRUE(runUntil([&] { return polkit.held() == 1; }));

    // Another client's call is answered at once meanwhile.
    BusThread other([](BusConnection&) { return std::vector<BusConnection::Export>{}; });
    const auto started = std::chrono::steady_clock::now();
    bool answered = false;
    std::thread ask([&] {
        auto connection = BusConnection::openAddress(PrivateBus::address(), RunLoop::current());
        answered = connection
                       ->call<deploytool::IDeployTool::isBusy>(
                           {connection_->uniqueName(), std::string(kDeployToolObjectPath)})
                       .has_value();
    });
    ASSERT_TRUE(runUntil([&] { return answered; }));
    ask.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_TRUE(fs::exists(target));

    polkit.release(true);
    EXPECT_EQ(waiting->wait(), 0) << waiting->output();
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(service_->gate().waiting(), 0u);
}

TEST_F(DTAdministratorGateTest, AGrantIsRecordedOnlyOnPolkitsYesForTheCallersOwnForm) {
    FakePolkit polkit(FakePolkit::Answer::No);
    AuthorizationExternalForm form{};
    form.fill(0x61);
    const UniqueFd held = holdAsNobody(form);

    auto refused = extendRights(form, kXNTAdminRightsName, 1, true);
    EXPECT_NE(refused->wait(), 0);
    EXPECT_NE(refused->output().find("polkit refused"), std::string::npos) << refused->output();
    EXPECT_FALSE(passes(form));
    EXPECT_TRUE(fs::is_empty(fs::path(authority_->directory()) / "granted"));

    polkit.setAnswer(FakePolkit::Answer::Yes);
    // Interaction is asked only when both the flags and the call allow it.
    auto granted = extendRights(form, kXNTAdminRightsName, 1, false);
    EXPECT_EQ(granted->wait(), 0) << granted->output();
    EXPECT_TRUE(passes(form));
    const auto asked = polkit.asked();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].flags, 1u);
    EXPECT_EQ(asked[1].flags, 0u);

    // Not the caller's form, not a right this authority grants: polkit is not even asked.
    AuthorizationExternalForm roots{};
    roots.fill(0x62);
    auto notHeld = extendRights(roots, kXNTAdminRightsName, 0, false);
    EXPECT_NE(notHeld->wait(), 0);
    EXPECT_NE(notHeld->output().find("does not hold"), std::string::npos) << notHeld->output();
    auto unknown = extendRights(form, "com.zentu.otherRights", 0, false);
    EXPECT_NE(unknown->wait(), 0);
    EXPECT_EQ(polkit.asked().size(), 2u);
}

TEST_F(DTAdministratorGateTest, ACallerTheBusCannotTellIsNoAdministrator) {
    FakePolkit polkit(FakePolkit::Answer::Yes);
    const fs::path target = base_ / "target";
    std::ofstream(target) << "x";
    // Root's call, but its sender has left the bus before the service asks who it was.
    sd_bus* bus = nullptr;
    ASSERT_GE(sd_bus_new(&bus), 0);
    ASSERT_GE(sd_bus_set_address(bus, PrivateBus::address().c_str()), 0);
    ASSERT_GE(sd_bus_set_bus_client(bus, 1), 0);
    ASSERT_GE(sd_bus_start(bus), 0);
    sd_bus_message* call = nullptr;
    ASSERT_GE(
        sd_bus_message_new_method_call(bus, &call, connection_->uniqueName().c_str(),
                                       std::string(kDeployToolObjectPath).c_str(),
                                       std::string(kDeployToolInterface).c_str(), "removePath"),
        0);
    ASSERT_GE(sd_bus_message_append(call, "s", target.c_str()), 0);
    ASSERT_GE(sd_bus_send(bus, call, nullptr), 0);
    sd_bus_message_unref(call);
    sd_bus_flush_close_unref(bus);

    runUntil([] { return false; }, 500ms);
    EXPECT_TRUE(fs::exists(target));
    EXPECT_TRUE(polkit.asked().empty());
}

TEST_F(DTAdministratorGateTest, TheLastObserverPlacesAreKeptForAdministrators) {
    FakePolkit polkit(FakePolkit::Answer::No);
    rootObject_.reset();
    DeployToolImpl service(*connection_, &process_, {},
                           DeployToolImpl::Limits{.observers = 4, .administratorObservers = 2});
    const auto exported = service.publish();
    const auto addObserver = [&](const std::string& path) {
        return gdbus(std::string(kDeployToolObjectPath),
                     std::string(kDeployToolInterface) + ".addObserver", {"'" + path + "'"}, true);
    };
    // (gdbus leaves the bus when its call is done, and its observer goes with it.)
    auto first = addObserver("/first");
    EXPECT_EQ(first->wait(), 0) << first->output();
    EXPECT_TRUE(polkit.asked().empty());  // a place for anyone: nothing asked

    for (const char* path : {"/root/1", "/root/2"}) {
        ASSERT_EQ(service.addObserver({connection_->uniqueName(), path}), std::nullopt);
    }
    ASSERT_TRUE(service.observersNeedAdministrator());
    auto refused = addObserver("/second");
    EXPECT_NE(refused->wait(), 0);
    EXPECT_NE(refused->output().find("no more observers for anyone"), std::string::npos)
        << refused->output();
    polkit.setAnswer(FakePolkit::Answer::Yes);
    auto administrator = addObserver("/third");
    EXPECT_EQ(administrator->wait(), 0) << administrator->output();
    const auto asked = polkit.asked();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].flags, 0u);  // never a prompt for this
}

TEST_F(DTAdministratorGateTest, ChecksAreBoundedPerCallerAndPerUser) {
    FakePolkit polkit(FakePolkit::Answer::Hold);
    const fs::path target = base_ / "target";
    // One connection (python3-dbus) with two calls: the second is refused while the first
    // waits for polkit.
    const std::string script = R"(
import dbus, sys
from gi.repository import GLib
from dbus.mainloop.glib import DBusGMainLoop
DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(sys.argv[1])
tool = dbus.Interface(bus.get_object(sys.argv[2], "/com/zentu/pro/deploy"),
                      "com.zentu.pro.deploy.IDeployTool")
loop = GLib.MainLoop()
def first_done(*args):
    print("first", *args, flush=True); loop.quit()
def second_failed(e):
    print("second", e.get_dbus_name(), flush=True)
tool.removePath(sys.argv[3], reply_handler=first_done, error_handler=first_done, timeout=60)
tool.removePath(sys.argv[3], reply_handler=lambda: print("second allowed", flush=True),
                error_handler=second_failed, timeout=60)
loop.run()
)";
    Caller pair({"/usr/bin/python3", "-c", script, PrivateBus::address(), connection_->uniqueName(),
                 target.string()},
                base_);
    ASSERT_TRUE(runUntil([&] {
        return pair.output().find("second org.freedesktop.DBus.Error.LimitsExceeded") !=
               std::string::npos;
    })) << pair.output();
    EXPECT_EQ(polkit.held(), 1u);

    // Each further connection of the same user waits too, up to the user's bound.
    std::vector<std::unique_ptr<Caller>> more;
    for (std::size_t i = 1; i < DTAdministratorGate::kMaxChecksPerUser; ++i) {
        more.push_back(removePath(target));
    }
    ASSERT_TRUE(runUntil([&] { return polkit.held() == DTAdministratorGate::kMaxChecksPerUser; }));
    auto over = removePath(target);
    EXPECT_NE(over->wait(), 0);
    EXPECT_NE(over->output().find("too many checks of this user"), std::string::npos)
        << over->output();
    polkit.release(false);
    EXPECT_EQ(pair.wait(), 0) << pair.output();
    for (auto& caller : more) {
        EXPECT_NE(caller->wait(), 0);
    }
    EXPECT_EQ(service_->gate().waiting(), 0u);
}

// The client library's request: the flags and the call's own flag say the same.
TEST_F(DTAdministratorGateTest, TheClientsRequestAllowsAPromptExactlyWhenAsked) {
    FakePolkit polkit(FakePolkit::Answer::Yes);
    ASSERT_TRUE(connection_->registerName(kDeployToolServiceName));
    for (const bool interactive : {true, false}) {
        SCOPED_TRACE(interactive);
        SandboxProcess::Options options =
            SandboxProcess::withVariable("DBUS_SYSTEM_BUS_ADDRESS", PrivateBus::address());
        options.user = &SandboxProcess::nobody();
        SandboxProcess::Child child = SandboxProcess::spawnFunction(
            [&] {
                XNTAdminRights rights(kXNTAdminRightsName, *authority_);
                if (!rights.obtain(interactive ? kAuthorizationFlagInteractionAllowed : 0)) {
                    std::fprintf(stderr, "obtain: %s\n", rights.lastError()->describe().c_str());
                    ::_exit(1);
                }
                ::_exit(0);
                return 0;
            },
            options);
        ASSERT_TRUE(runUntil([&] { return !child.running(); }));
        ASSERT_EQ(child.status(), 0);
        const auto asked = polkit.asked();
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked.back().flags, interactive ? 1u : 0u);
    }
}

}  // namespace
