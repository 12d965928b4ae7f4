#pragma once

// The tests' one way to run another process: a program or a function of the test in a forked
// child, as root or as another user, to its end with a time limit and its output and status
// captured (run, runFunction), or in the background with a handle that ends it (spawn,
// spawnFunction). Header-only. A Child belongs to the thread that started it; the functions
// are safe from any thread.
//
// A function child is a fork of the test process: with other threads running it may only
// count on what it does itself (no locks another thread may have held). It exits with the
// function's return value, after flushing stdio, without running exit handlers.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "SandboxProcessLaunch.h"
#include "platform/base/UniqueFd.h"

namespace SandboxProcess {

namespace detail {
struct Background;
}  // namespace detail

// A process running in the background; ended with SIGKILL (its whole process group) and
// reaped when the handle goes.
class Child {
  public:
    Child() = default;
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(Child&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)),
          lastPid_(std::exchange(other.lastPid_, -1)),
          status_(std::exchange(other.status_, std::nullopt)),
          input_(std::move(other.input_)),
          output_(std::move(other.output_)),
          buffered_(std::move(other.buffered_)) {}
    Child& operator=(Child&& other) noexcept {
        if (this != &other) {
            end();
            pid_ = std::exchange(other.pid_, -1);
            lastPid_ = std::exchange(other.lastPid_, -1);
            status_ = std::exchange(other.status_, std::nullopt);
            input_ = std::move(other.input_);
            output_ = std::move(other.output_);
            buffered_ = std::move(other.buffered_);
        }
        return *this;
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { end(); }

    // Its process id while it runs (and after it ended, until the handle goes): -1 when it
    // was never started.
    pid_t pid() const { return pid_ > 0 ? pid_ : lastPid_; }
    bool started() const { return pid_ > 0 || status_.has_value(); }

    // True while it runs; reaps it once it ended.
    bool running() {
        wait(std::chrono::milliseconds(0));
        return pid_ > 0;
    }

    // The exit status once it ended within the time, nothing while it still runs.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (pid_ > 0) {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                reaped(status);
                break;
            }
            if (done < 0 && errno != EINTR) {
                return std::nullopt;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return std::nullopt;
            }
            poll(nullptr, 0, 10);
        }
        return status_;
    }

    // Its exit status once it has been reaped.
    std::optional<int> status() const { return status_; }

    void signal(int number) const {
        if (pid_ > 0) {
            kill(pid_, number);
        }
    }

    // Kills it and what it started in its process group, and reaps it.
    void end() {
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
            int status = 0;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            reaped(status);
        }
        input_.reset();
    }

    // With Options::pipes: writes text to its standard input; false when it could not.
    bool send(std::string_view text) {
        while (!text.empty()) {
            const ssize_t n = ::send(input_.get(), text.data(), text.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            text.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    void closeInput() { input_.reset(); }

    // With Options::pipes: the next whole line it printed, waiting at most timeout; nothing
    // at the end of its output or after the time.
    std::optional<std::string> line(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (const auto end = buffered_.find('\n'); end != std::string::npos) {
                std::string line = buffered_.substr(0, end);
                buffered_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{output_.get(), POLLIN, 0};
            if (!output_ || left.count() < 0 ||
                poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char chunk[4096];
            const ssize_t n = ::read(output_.get(), chunk, sizeof chunk);
            if (n <= 0) {
                return std::nullopt;
            }
            buffered_.append(chunk, static_cast<size_t>(n));
        }
    }

    // With Options::pipes: exactly count bytes of what it printed, waiting at most timeout;
    // nothing when its output ended first or the time passed.
    std::optional<std::string> read(size_t count, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (buffered_.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{output_.get(), POLLIN, 0};
            if (!output_ || left.count() < 0 ||
                poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char chunk[4096];
            const ssize_t n = ::read(output_.get(), chunk, sizeof chunk);
            if (n <= 0) {
                return std::nullopt;
            }
            buffered_.append(chunk, static_cast<size_t>(n));
        }
        std::string bytes = buffered_.substr(0, count);
        buffered_.erase(0, count);
        return bytes;
    }

  private:
    friend struct detail::Background;

    void reaped(int status) {
        status_ = statusOf(status);
        lastPid_ = pid_;
        pid_ = -1;
    }

    pid_t pid_ = -1;
    pid_t lastPid_ = -1;
    std::optional<int> status_;
    UniqueFd input_;
    UniqueFd output_;
    std::string buffered_;
};

namespace detail {

// Where a background child's standard streams go: input from /dev/null, or a pipe the Child
// keeps; output to a pipe the Child keeps, or options.log, or the caller's standard error;
// standard error to options.log, or the caller's.
struct Background {
    UniqueFd log;
    UniqueFd inRead;
    UniqueFd inWrite;
    Pipe out;
    bool ready = true;

    explicit Background(const Options& options) {
        if (!options.log.empty()) {
            log.reset(open(options.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            ready = static_cast<bool>(log);
        }
        if (options.pipes) {
            // Input through a socket, so that a child that stops reading costs an error, not
            // the caller's SIGPIPE.
            int in[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0 || !out.open()) {
                ready = false;
                return;
            }
            inRead.reset(in[0]);
            inWrite.reset(in[1]);
        }
    }

    // In the child; false when it failed. The parent's ends are closed here, so that a
    // function child sees the end of its input once the parent closes it.
    bool redirect() {
        inWrite.reset();
        out.read.reset();
        const UniqueFd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
        const int in = inRead ? inRead.get() : null.get();
        const int output = out.write ? out.write.get() : log ? log.get() : STDERR_FILENO;
        return in >= 0 && dup2(in, STDIN_FILENO) >= 0 && dup2(output, STDOUT_FILENO) >= 0 &&
               (!log || dup2(log.get(), STDERR_FILENO) >= 0);
    }

    // In the parent after fork: the child's process group, and the pipes' ends for it.
    Child handTo(pid_t pid) {
        setpgid(pid, pid);
        Child child(pid);
        child.input_ = std::move(inWrite);
        child.output_ = std::move(out.read);
        return child;
    }
};

}  // namespace detail

// Starts argv in a process group of its own, as options say, with standard input from
// /dev/null and its output to the caller's standard error (or options.log, or pipes).
// Returns once the program runs (so with the user's ids); not started when it could not be
// run.
inline Child spawn(std::vector<std::string> argv, const Options& options) {
    const detail::Launch launch(std::move(argv), options);
    detail::ExecReport report;
    detail::Background streams(options);
    if (!streams.ready) {
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        if (!streams.redirect()) {
            detail::Launch::fail(report.writeEnd(), 126);
        }
        launch.exec(options.inherit, report.writeEnd());
    }
    if (pid < 0) {
        return {};
    }
    Child child = streams.handTo(pid);
    if (!report.executed()) {
        child.end();
        return {};
    }
    return child;
}

// As spawn, as `as` (root when null), each of `inherit` passed on as 3, 4, ...
inline Child spawn(std::vector<std::string> argv, const User* as = nullptr,
                   const std::vector<int>& inherit = {}) {
    Options options;
    options.user = as;
    options.inherit = inherit;
    return spawn(std::move(argv), options);
}

namespace detail {

// Forks a child in a process group of its own whose outputs go as capture says (pipes
// returned in out and err); the child runs body, which never returns. -1 when fork failed.
inline pid_t forkCapturing(Capture capture, UniqueFd* out, UniqueFd* err,
                           const std::function<void()>& body) {
    Pipe outPipe;
    Pipe errPipe;
    if (capture != Capture::Inherit && !outPipe.open()) {
        return -1;
    }
    if (capture == Capture::Apart && !errPipe.open()) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        if ((outPipe.write && dup2(outPipe.write.get(), STDOUT_FILENO) < 0) ||
            (capture == Capture::Together && dup2(outPipe.write.get(), STDERR_FILENO) < 0) ||
            (errPipe.write && dup2(errPipe.write.get(), STDERR_FILENO) < 0)) {
            _exit(126);
        }
        body();
        _exit(126);
    }
    if (pid > 0) {
        setpgid(pid, pid);
        *out = std::move(outPipe.read);
        *err = std::move(errPipe.read);
    }
    return pid;
}

}  // namespace detail

// Runs argv to its end as options say (standard input from options.input), and returns its
// status and, as options.capture says, what it printed.
inline Output run(std::vector<std::string> argv, const Options& options) {
    const detail::Launch launch(std::move(argv), options);
    // Input goes through a socket so that a child that stops reading costs an error, not
    // the caller's SIGPIPE.
    int in[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
        return {};
    }
    UniqueFd inRead(in[0]);
    UniqueFd inWrite(in[1]);
    UniqueFd out;
    UniqueFd err;
    const pid_t pid = detail::forkCapturing(options.capture, &out, &err, [&] {
        if (dup2(inRead.get(), STDIN_FILENO) < 0) {
            _exit(126);
        }
        launch.exec(options.inherit);
    });
    inRead.reset();
    if (pid < 0) {
        return {};
    }
    // Input is small (a password, a line of a file): it fits the socket's buffer, so writing
    // it all first cannot block on a child that waits for its output to be read.
    for (std::string_view rest = options.input; !rest.empty();) {
        const ssize_t n = send(inWrite.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            break;
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
    inWrite.reset();
    return detail::collect(pid, std::move(out), std::move(err), options.timeLimit);
}

// Runs argv to its end as `as` (root when null) with `input` on its standard input, and
// returns its status and everything it printed.
inline Output run(std::vector<std::string> argv, const User* as = nullptr,
                  std::string_view input = {}) {
    Options options;
    options.user = as;
    options.input = std::string(input);
    return run(std::move(argv), options);
}

// As run, with standard output and standard error apart (Output::output, Output::error).
inline Output runApart(std::vector<std::string> argv, Options options = {}) {
    options.capture = Capture::Apart;
    return run(std::move(argv), options);
}

// Options that set one variable in the child's environment.
inline Options withVariable(std::string name, std::string value) {
    Options options;
    options.environment.emplace_back(std::move(name), std::move(value));
    return options;
}

namespace detail {

[[noreturn]] inline void runBody(const Launch& launch, const Options& options,
                                 const std::function<int()>& body) {
    if (!launch.enterFunction(options.inherit)) {
        _exit(126);
    }
    const int status = body();
    std::fflush(nullptr);
    _exit(status);
}

}  // namespace detail

// Runs body in a forked child as options say (user, working folder, environment, time
// limit), which exits with body's return value; returns its status and, as options.capture
// says, what it printed. Standard input is /dev/null.
inline Output runFunction(const std::function<int()>& body, const Options& options = {}) {
    const detail::Launch launch({}, options);
    UniqueFd out;
    UniqueFd err;
    const pid_t pid = detail::forkCapturing(options.capture, &out, &err, [&] {
        const UniqueFd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!null || dup2(null.get(), STDIN_FILENO) < 0) {
            _exit(126);
        }
        detail::runBody(launch, options, body);
    });
    if (pid < 0) {
        return {};
    }
    return detail::collect(pid, std::move(out), std::move(err), options.timeLimit);
}

// Runs body in the background in a forked child as options say (its streams as for spawn);
// the child exits with body's return value.
inline Child spawnFunction(const std::function<int()>& body, const Options& options = {}) {
    const detail::Launch launch({}, options);
    detail::Background streams(options);
    if (!streams.ready) {
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        if (!streams.redirect()) {
            _exit(126);
        }
        detail::runBody(launch, options, body);
    }
    if (pid < 0) {
        return {};
    }
    return streams.handTo(pid);
}

}  // namespace SandboxProcess
