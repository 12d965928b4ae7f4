// The fixture of the gate's tests: the test thread plays the daemon's main thread (the
// service object and the authority object on the private bus), a stand-in for polkitd
// answers, and the callers are processes of other users: gdbus, python3-dbus, or sd-bus in a
// forked child for calls pipelined on one connection.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../AuthorityTestBase.h"
#include "../platform/BusThread.h"
#include "../platform/PrivateBus.h"
#include "install/DTDeployProcess.h"
#include "platform/bus/AuthorityBusInterface.h"
#include "platform/bus/DeployToolBusInterface.h"
#include "platform/loop/RunLoop.h"
#include "rights/DTAuthorityService.h"
#include "rights/FakePolkit.h"
#include "rights/XNTAdminRights.h"
#include "sandbox/SandboxProcess.h"
#include "service/DeployToolImpl.h"
#include "service/XNTPOSIXSignalHandler.h"

namespace gatetest {

namespace fs = std::filesystem;

// Runs the service and its authority object in the test process while callers run as child
// processes that write their output to log files. SetUp opens the bus socket to other users,
// connects and publishes both objects; a test then spawns callers and waits on them, and that wait
// turns the run loop that lets the service answer. Results come back through the log and the exit
// status. Blocking the test thread in any other way would leave the callers without replies.
inline std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A process of another user, its output in a log, while the test thread serves the bus.
class Caller {
  public:
    Caller(SandboxProcess::Child child, fs::path log)
        : child_(std::move(child)), log_(std::move(log)) {}
    // Reaps the child through the loop, so a caller local to a test body is over before TearDown
    // takes the service away.
    ~Caller() { wait(); }
    bool done() { return !child_.running(); }
    // The exit status, the loop served meanwhile; -1 when it does not end.
    int wait() {
        // The child may itself be waiting for a reply from this thread, so the loop has to turn
        // here; a plain blocking wait could deadlock.
        if (!runUntil([this] { return done(); })) {
            child_.end();
            return -1;
        }
        // A child that ended without an exit status also gives -1, so -1 alone does not tell a
        // timeout from that.
        return child_.status().value_or(-1);
    }
    std::string output() const { return readFile(log_); }
    // Lines of output so far.
    std::vector<std::string> lines() const {
        std::vector<std::string> lines;
        std::string text = output();
        std::size_t start = 0;
        // Only text closed by a newline counts, because the child may be in the middle of writing:
        // "0.0 ok\n0.1" gives just "0.0 ok".
        for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }
    void end() { child_.end(); }

  private:
    SandboxProcess::Child child_;
    fs::path log_;
};

class GateTestBase : public AuthorityTestBase {
  protected:
    void SetUp() override {
        AuthorityTestBase::SetUp();
        // A skip or a fatal failure in the base only returns from the base's SetUp, so it has to
        // be checked before anything here relies on that setup.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        RunLoop::markMainThread();
        // Other users must reach the private bus's socket.
        const std::string address = PrivateBus::address();
        // From "unix:path=/tmp/x/bus,guid=ab" start is 10 and the comma is at 20, which leaves
        // "/tmp/x/bus". Without a comma the length is huge and substr stops at the end of the
        // string.
        const auto start = address.find("path=") + 5;
        const fs::path socket = address.substr(start, address.find(',', start) - start);
        ASSERT_EQ(::chmod(socket.parent_path().c_str(), 0755), 0);
        connection_ = BusConnection::openAddress(address, RunLoop::current());
        ASSERT_TRUE(connection_);
        startService();
        ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
    }
    // GoogleTest calls this after a skipped or failed SetUp too, so it must cope with members that
    // were never filled; resetting empty ones does nothing.
    void TearDown() override {
        stopService();
        if (XNTPOSIXSignalHandler* handler = XNTPOSIXSignalHandler::sharedHandler()) {
            handler->removeAllInterceptedSignals();
        }
        AuthorityTestBase::TearDown();
    }
    // The service comes first because the authority service is built from its gate. Together with
    // stopService this lets a test restart both on the same connection and the same process_.
    void startService() {
        service_ = std::make_unique<DeployToolImpl>(*connection_, &process_);
        rootObject_.emplace(service_->publish());
        authorityService_ =
            std::make_unique<DTAuthorityService>(*connection_, service_->gate(), *authority_);
        authorityObject_.emplace(authorityService_->publish());
    }
    // Undoes startService backwards: the exports go before the objects they publish, and the
    // authority service before the service whose gate it was given.
    void stopService() {
        authorityObject_.reset();
        rootObject_.reset();
        authorityService_.reset();
        service_.reset();
    }

    // The log's number is raised before use, so the first caller writes to caller-1. pipelined
    // draws on the same counter, which keeps the logs of one test apart.
    std::unique_ptr<Caller> spawn(const std::vector<std::string>& argv,
                                  const SandboxProcess::User& user = SandboxProcess::nobody()) {
        SandboxProcess::Options options;
        options.user = &user;
        const fs::path log = base_ / ("caller-" + std::to_string(++callers_));
        options.log = log;
        return std::make_unique<Caller>(SandboxProcess::spawn(argv, options), log);
    }

    // gdbus as user calling the service; interactive sets the call's flag.
    std::unique_ptr<Caller> gdbus(const std::string& path, const std::string& method,
                                  const std::vector<std::string>& arguments, bool interactive,
                                  const SandboxProcess::User& user = SandboxProcess::nobody()) {
        // The unique name addresses this connection directly, so no well-known name has to be
        // owned on the bus. The timeout is in seconds.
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
        return spawn(argv, user);
    }
    std::unique_ptr<Caller> tool(const std::string& method,
                                 const std::vector<std::string>& arguments, bool interactive,
                                 const SandboxProcess::User& user = SandboxProcess::nobody()) {
        return gdbus(std::string(kDeployToolObjectPath),
                     std::string(kDeployToolInterface) + "." + method, arguments, interactive,
                     user);
    }
    std::unique_ptr<Caller> removePath(
        const fs::path& target, bool interactive = false,
        const SandboxProcess::User& user = SandboxProcess::nobody()) {
        // gdbus parses arguments as GVariant text, so the quotes make the path a string: /T/a b is
        // passed as '/T/a b'. A path holding an apostrophe would end the string early.
        return tool("removePath", {"'" + target.string() + "'"}, interactive, user);
    }

    // removePath of paths (in turn), calls deep on each of connections connections of user,
    // sent all at once with sd-bus in a forked child: one line per reply, "<connection>.<call>
    // ok" or "<connection>.<call> <error name>", in the order they come.
    std::unique_ptr<Caller> pipelined(const SandboxProcess::User& user, int connections, int calls,
                                      bool interactive, const std::vector<std::string>& paths) {
        SandboxProcess::Options options;
        options.user = &user;
        const fs::path log = base_ / ("caller-" + std::to_string(++callers_));
        options.log = log;
        const std::string address = PrivateBus::address();
        const std::string destination = connection_->uniqueName();
        // Captures by copy, so the child works on its own strings and paths. The value returned
        // becomes what the caller reports as status: 2 for a connection that could not be set up,
        // 3 for a call that could not be sent, 0 once every reply is in.
        auto child = SandboxProcess::spawnFunction(
            [=] {
                // One per call, allocated at sending and deleted by its reply handler; pending
                // points to the one counter shared by all connections.
                struct Tag {
                    std::string name;
                    int* pending;
                };
                int pending = 0;
                std::vector<sd_bus*> buses;
                for (int c = 0; c < connections; ++c) {
                    sd_bus* bus = nullptr;
                    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 ||
                        sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
                        return 2;
                    }
                    buses.push_back(bus);
                    for (int i = 0; i < calls; ++i) {
                        sd_bus_message* m = nullptr;
                        sd_bus_message_new_method_call(bus, &m, destination.c_str(),
                                                       std::string(kDeployToolObjectPath).c_str(),
                                                       std::string(kDeployToolInterface).c_str(),
                                                       "removePath");
                        // With two paths, calls 0, 1 and 2 take paths 0, 1 and 0. The list must
                        // not be empty, since its size is the divisor.
                        sd_bus_message_append(
                            m, "s", paths[static_cast<std::size_t>(i) % paths.size()].c_str());
                        sd_bus_message_set_allow_interactive_authorization(m, interactive ? 1 : 0);
                        auto* tag = new Tag{std::to_string(c) + "." + std::to_string(i), &pending};
                        const auto answered = [](sd_bus_message* reply, void* userdata,
                                                 sd_bus_error*) {
                            auto* done = static_cast<Tag*>(userdata);
                            const sd_bus_error* error = sd_bus_message_get_error(reply);
                            std::printf("%s %s\n", done->name.c_str(), error ? error->name : "ok");
                            // Stdout is a file here and would be buffered; flushing makes each
                            // reply visible to lines() while the child still runs.
                            std::fflush(stdout);
                            --*done->pending;
                            delete done;
                            return 0;
                        };
                        // The limit is in microseconds, 120 seconds. A call that runs out of time
                        // reaches the handler as an error reply, so pending still falls to zero.
                        if (sd_bus_call_async(bus, nullptr, m, answered, tag, 120'000'000) < 0) {
                            return 3;
                        }
                        ++pending;
                        // The bus keeps its own reference to a message it has queued.
                        sd_bus_message_unref(m);
                    }
                }
                while (pending > 0) {
                    for (sd_bus* bus : buses) {
                        // Drains whatever this connection has ready before moving on. The wait
                        // below is at most 5 ms, so a silent connection cannot hold up the replies
                        // of the others for long.
                        while (sd_bus_process(bus, nullptr) > 0) {
                        }
                        sd_bus_wait(bus, 5'000);
                    }
                }
                for (sd_bus* bus : buses) {
                    sd_bus_flush_close_unref(bus);
                }
                return 0;
            },
            options);
        return std::make_unique<Caller>(std::move(child), log);
    }

    // Members are destroyed in reverse order, so the exports go first, then the two services, then
    // the connection, and the process last. Keep this order when adding members.
    DTDeployProcess process_;
    std::unique_ptr<BusConnection> connection_;
    std::unique_ptr<DeployToolImpl> service_;
    std::unique_ptr<DTAuthorityService> authorityService_;
    std::optional<BusConnection::Export> rootObject_;
    std::optional<BusConnection::Export> authorityObject_;
    int callers_ = 0;
};

}  // namespace gatetest
