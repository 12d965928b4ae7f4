// The real daemon executable, started inside the sandbox, and the client-side helpers the
// integration tests share: running processes, running the loop until something arrives, and
// an observer that records what the daemon tells it.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "client/DeployToolClient.h"
#include "install/DTDeployConstants.h"
#include "observers/EventLoopHelpers.h"
#include "platform/bus/DeployToolBusInterface.h"
#include "platform/loop/RunLoop.h"
#include "sandbox/SandboxProcess.h"

namespace sandboxdaemon {

using namespace std::chrono_literals;

using testloop::kGuard;
using testloop::runUntil;
using testloop::sh;

// The command line with which gdbus, a client nobody here wrote, calls method of the deploy
// tool on the system bus; the method's arguments follow.
inline std::vector<std::string> gdbusCall(std::string_view method) {
    return {"/usr/bin/gdbus",
            "call",
            "--system",
            "--dest",
            std::string(kDeployToolServiceName),
            "--object-path",
            std::string(kDeployToolObjectPath),
            "--method",
            std::string(kDeployToolInterface) + "." + std::string(method)};
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One run of the daemon executable, its output in a log file; killed when it goes.
class Daemon {
  public:
    // A bound on waiting for the daemon to end, far above what an end takes (the leak
    // checker's pass included): a daemon that never ends fails its test.
    static constexpr std::chrono::minutes kEndLimit{5};

    Daemon(std::string executable, std::string log)
        : executable_(std::move(executable)), log_(std::move(log)) {}
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;
    ~Daemon() { stop(); }

    // Starts it with environment set in its own besides the test's.
    void start(std::vector<std::pair<std::string, std::string>> environment = {}) {
        SandboxProcess::Options options;
        options.log = log_;
        options.environment = std::move(environment);
        child_ = SandboxProcess::spawn({executable_}, options);
    }
    // True once the service answers; false when the daemon ended first.
    bool waitServing(DeployToolClient& client) {
        const auto deadline = std::chrono::steady_clock::now() + kGuard;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!child_.running()) {
                return false;
            }
            if (client.isBusy().has_value()) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // Kills the daemon (not what it started) and reaps it.
    void stop() {
        if (child_.running()) {
            child_.signal(SIGKILL);
            child_.wait(kEndLimit);
        }
    }
    // The daemon's exit status once it ended (128+N for signal N), -1 when it did not.
    int waitExit() { return child_.wait(kEndLimit).value_or(-1); }
    void signal(int number) const { child_.signal(number); }
    pid_t pid() const { return child_.pid(); }
    std::string log() const { return readFile(log_); }

  private:
    std::string executable_;
    std::string log_;
    SandboxProcess::Child child_;
};

// What the daemon told one observer about the application in a Trash, as "+path" for an
// appearance and "-path" for a departure.
class TrashWatcher {
  public:
    explicit TrashWatcher(DeployToolClient& client)
        : client_(client),
          observer_(
              client.exportObserver([this](const std::string& name, const plist::Dictionary& info) {
                  hear(name, info);
              })) {}
    Expected<void> add() { return client_.addObserver(observer_); }
    bool waitFor(const std::string& note) {
        return runUntil([&] { return count(note) > 0; });
    }
    std::size_t count(const std::string& note) const {
        std::size_t n = 0;
        for (const auto& h : heard) {
            n += h == note ? 1 : 0;
        }
        return n;
    }

    std::vector<std::string> heard;

  private:
    void hear(const std::string& name, const plist::Dictionary& info) {
        const auto* path = plist::find<std::string>(info, XNTApplicationBundlePathKey);
        if (path == nullptr) {
            return;
        }
        if (name == DTApplicationAppearedInTrashNotification) {
            heard.push_back("+" + *path);
        } else if (name == DTApplicationDisappearedFromTrashNotification) {
            heard.push_back("-" + *path);
        }
    }

    DeployToolClient& client_;
    DeployToolClient::ExportedObject observer_;
};

}  // namespace sandboxdaemon
