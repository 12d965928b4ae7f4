#pragma once

// Runs programs for tests, as root or as another user of the sandbox: with their output
// captured, or in the background with a handle that ends them. Header-only. A Child belongs
// to the thread that started it; the functions are safe from any thread.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace SandboxProcess {

// Who a program runs as: the passwd entry and every group the user is in.
struct User {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string home;
};

// The user as the passwd and group files say now.
inline std::optional<User> lookupUser(const std::string& name) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return std::nullopt;
    }
    User user{entry.pw_name, entry.pw_uid, entry.pw_gid, {}, entry.pw_dir};
    int count = 64;
    std::vector<gid_t> groups(count);
    while (getgrouplist(name.c_str(), user.gid, groups.data(), &count) < 0) {
        groups.resize(count);
    }
    groups.resize(count);
    user.groups = std::move(groups);
    return user;
}

// The exit status, or 128+N for a death by signal N (as a shell reports it).
inline int statusOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) {
        return WEXITSTATUS(waitStatus);
    }
    return WIFSIGNALED(waitStatus) ? 128 + WTERMSIG(waitStatus) : -1;
}

namespace detail {

// Everything a child needs, prepared before fork so that the child only makes system calls.
struct Launch {
    std::vector<std::string> argv;
    std::vector<std::string> environment;
    std::vector<char*> argvPointers;
    std::vector<char*> environmentPointers;
    std::optional<User> user;

    Launch(std::vector<std::string> args, const User* as) : argv(std::move(args)) {
        if (as != nullptr) {
            user = *as;
        }
        for (char** variable = environ; *variable != nullptr; ++variable) {
            const std::string_view entry(*variable);
            const bool replaced = entry.starts_with("HOME=") || entry.starts_with("USER=") ||
                                  entry.starts_with("LOGNAME=");
            if (!replaced || !user) {
                environment.emplace_back(entry);
            }
        }
        if (user) {
            environment.push_back("HOME=" + user->home);
            environment.push_back("USER=" + user->name);
            environment.push_back("LOGNAME=" + user->name);
        }
        for (std::string& arg : argv) {
            argvPointers.push_back(arg.data());
        }
        argvPointers.push_back(nullptr);
        for (std::string& variable : environment) {
            environmentPointers.push_back(variable.data());
        }
        environmentPointers.push_back(nullptr);
    }

    // In the child: moves each of `inherit` to 3, 4, ..., drops to the user, runs the
    // program. Never returns; on failure writes errno to `report` (which the exec closes).
    [[noreturn]] void exec(const std::vector<int>& inherit, int report = -1) const {
        report = report >= 0 ? fcntl(report, F_DUPFD_CLOEXEC, 100) : -1;
        std::vector<int> high;
        for (int fd : inherit) {
            high.push_back(fcntl(fd, F_DUPFD_CLOEXEC, 100));
        }
        for (size_t i = 0; i < high.size(); ++i) {
            if (high[i] < 0 || dup2(high[i], static_cast<int>(3 + i)) < 0) {
                fail(report, 126);
            }
        }
        if (user && (setgroups(user->groups.size(), user->groups.data()) != 0 ||
                     setresgid(user->gid, user->gid, user->gid) != 0 ||
                     setresuid(user->uid, user->uid, user->uid) != 0)) {
            fail(report, 126);
        }
        if (user && chdir(user->home.c_str()) != 0 && chdir("/") != 0) {
            fail(report, 126);
        }
        signal(SIGPIPE, SIG_DFL);
        execvpe(argvPointers[0], argvPointers.data(), environmentPointers.data());
        fail(report, 127);
    }

    [[noreturn]] static void fail(int report, int status) {
        const int error = errno;
        if (report >= 0) {
            [[maybe_unused]] const ssize_t written = write(report, &error, sizeof error);
        }
        _exit(status);
    }
};

// A pipe whose write end the child's exec closes: once the parent reads its end, the child
// runs the program (as its user), or failed to.
class ExecReport {
  public:
    ExecReport() {
        if (pipe2(fds_, O_CLOEXEC) != 0) {
            fds_[0] = fds_[1] = -1;
        }
    }
    ExecReport(const ExecReport&) = delete;
    ExecReport& operator=(const ExecReport&) = delete;
    ~ExecReport() {
        closeEnd(0);
        closeEnd(1);
    }

    int writeEnd() const { return fds_[1]; }

    // In the parent after fork: true when the child got as far as running the program.
    bool executed() {
        closeEnd(1);
        if (fds_[0] < 0) {
            return false;
        }
        int error = 0;
        ssize_t n;
        while ((n = read(fds_[0], &error, sizeof error)) < 0 && errno == EINTR) {
        }
        return n == 0;
    }

  private:
    void closeEnd(int end) {
        if (fds_[end] >= 0) {
            close(fds_[end]);
            fds_[end] = -1;
        }
    }

    int fds_[2];
};

}  // namespace detail

// A program running in the background; ended with SIGKILL (its whole process group) and
// reaped when the handle goes.
class Child {
  public:
    Child() = default;
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    Child& operator=(Child&& other) noexcept {
        if (this != &other) {
            end();
            pid_ = std::exchange(other.pid_, -1);
        }
        return *this;
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { end(); }

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }

    // The exit status once it ended within the time, nothing while it still runs.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (pid_ > 0) {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return statusOf(status);
            }
            if (done < 0 && errno != EINTR) {
                return std::nullopt;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return std::nullopt;
            }
            poll(nullptr, 0, 10);
        }
        return std::nullopt;
    }

    // Kills it and what it started in its process group, and reaps it.
    void end() {
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
            int status = 0;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
};

// Starts argv in a process group of its own, as `as` when given (root otherwise), with
// standard input from /dev/null and its output to the caller's standard error. Each of
// `inherit` is passed on as descriptor 3, 4, ... in order. Returns once the program runs
// (so with the user's ids); not started when it could not be run.
inline Child spawn(std::vector<std::string> argv, const User* as = nullptr,
                   const std::vector<int>& inherit = {}) {
    const detail::Launch launch(std::move(argv), as);
    detail::ExecReport report;
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
            detail::Launch::fail(report.writeEnd(), 126);
        }
        launch.exec(inherit, report.writeEnd());
    }
    if (pid < 0) {
        return {};
    }
    setpgid(pid, pid);
    Child child(pid);
    if (!report.executed()) {
        child.end();
    }
    return child;
}

struct Output {
    int status = -1;     // as statusOf; -1 when it could not be started
    std::string output;  // standard output and standard error together
};

// Runs argv to its end as `as` (root when null) with `input` on its standard input, and
// returns its status and everything it printed.
inline Output run(std::vector<std::string> argv, const User* as = nullptr,
                  std::string_view input = {}) {
    const detail::Launch launch(std::move(argv), as);
    // Input goes through a socket so that a child that stops reading costs an error, not
    // the caller's SIGPIPE.
    int in[2];
    int out[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
        return {};
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        if (dup2(in[0], STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0 ||
            dup2(out[1], STDERR_FILENO) < 0) {
            _exit(126);
        }
        launch.exec({});
    }
    close(in[0]);
    close(out[1]);
    Output result;
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        return result;
    }
    // Input is small (a password, a line of a file): it fits the socket's buffer, so writing
    // it all first cannot block on a child that waits for its output to be read.
    for (std::string_view rest = input; !rest.empty();) {
        const ssize_t n = send(in[1], rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            break;
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
    close(in[1]);
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        result.output.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = statusOf(status);
    return result;
}

}  // namespace SandboxProcess
