// The real daemon executable, started inside the sandbox, and the client-side helpers the
// integration tests share: running processes, running the loop until something arrives, and
// an observer that records what the daemon tells it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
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
#include <vector>

#include "client/DeployToolClient.h"
#include "install/DTDeployConstants.h"
#include "observers/EventLoopHelpers.h"
#include "platform/bus/DeployToolBusInterface.h"
#include "platform/loop/RunLoop.h"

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

// One run of the daemon executable, its standard error in a log file; killed when it goes.
class Daemon {
  public:
    Daemon(std::string executable, std::string log)
        : executable_(std::move(executable)), log_(std::move(log)) {}
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;
    ~Daemon() { stop(); }

    void start() {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, STDERR_FILENO);
            ::execl(executable_.c_str(), executable_.c_str(), nullptr);
            ::_exit(127);
        }
    }
    // True once the service answers; false when the daemon ended first.
    bool waitServing(DeployToolClient& client) {
        const auto deadline = std::chrono::steady_clock::now() + kGuard;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            if (client.isBusy().has_value()) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    // The raw wait status after the daemon ended.
    int waitExit() {
        if (pid_ > 0) {
            ::waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
        return status_;
    }
    void signal(int number) const { ::kill(pid_, number); }
    pid_t pid() const { return pid_; }
    std::string log() const { return readFile(log_); }

  private:
    std::string executable_;
    std::string log_;
    pid_t pid_ = -1;
    int status_ = -1;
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
