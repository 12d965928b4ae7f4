#pragma once

// The machinery under SandboxProcess.h: who a child runs as and with what (User, Options),
// what comes back (Output), what a child is given before fork so that it only makes system
// calls after it (detail::Launch), and the parent's collection of a child's output until it
// ends or its time limit passes (detail::collect). Header-only; tests use SandboxProcess.h.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/UniqueFd.h"

extern char** environ;

namespace SandboxProcess {

// Who a program runs as: the passwd entry and every group the user is in. A user known only
// by number has no name: the child then keeps the caller's environment and working folder.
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

// uid and gid only, no supplementary groups.
inline User userWithIds(uid_t uid, gid_t gid) {
    return User{{}, uid, gid, {}, {}};
}

// The user of uid and gid only, kept for the process's life so that Options can point to it.
inline const User& userOfIds(uid_t uid, gid_t gid) {
    static std::mutex lock;
    static std::map<std::pair<uid_t, gid_t>, User> users;
    const std::lock_guard held(lock);
    return users.try_emplace({uid, gid}, userWithIds(uid, gid)).first->second;
}

inline constexpr uid_t kNobody = 65534;

// 65534:65534, the unprivileged user of every test.
inline const User& nobody() {
    static const User user = userWithIds(kNobody, kNobody);
    return user;
}

// The exit status, or 128+N for a death by signal N (as a shell reports it).
inline int statusOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) {
        return WEXITSTATUS(waitStatus);
    }
    return WIFSIGNALED(waitStatus) ? 128 + WTERMSIG(waitStatus) : -1;
}

// Where a child's standard output and error go.
enum class Capture {
    Together,  // both into Output::output
    Apart,     // standard output into Output::output, standard error into Output::error
    Inherit,   // the caller's own
};

struct Options {
    const User* user = nullptr;  // root (the caller) when null
    // The working folder. By default a named user's home ("/" when it cannot be entered),
    // else the caller's.
    std::string directory;
    std::vector<std::pair<std::string, std::string>> environment;  // set in the child
    std::string input;         // run: on standard input (small: it is written first)
    std::vector<int> inherit;  // passed on as descriptor 3, 4, ... in order
    // run, runFunction: the child (and its process group) is killed past it; zero for none.
    std::chrono::milliseconds timeLimit{0};
    Capture capture = Capture::Together;  // run, runFunction
    // spawn, spawnFunction: standard output and error go to this file (made or emptied), else
    // to the caller's standard error.
    std::string log;
    // spawn, spawnFunction: standard input and output on pipes the Child holds (Child::send,
    // line, read); standard error then goes to the log or the caller's.
    bool pipes = false;
};

struct Output {
    int status = -1;        // as statusOf; -1 when it could not be started
    std::string output;     // standard output, and standard error with Capture::Together
    std::string error;      // standard error with Capture::Apart
    bool timedOut = false;  // killed at the time limit
};

namespace detail {

inline void setVariable(std::vector<std::string>& environment, std::string_view name,
                        std::string_view value) {
    const std::string prefix = std::string(name) + "=";
    std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(prefix); });
    environment.push_back(prefix + std::string(value));
}

// Everything a child needs, prepared before fork so that the child only makes system calls.
struct Launch {
    std::vector<std::string> argv;
    std::vector<std::string> environment;
    std::vector<char*> argvPointers;
    std::vector<char*> environmentPointers;
    std::optional<User> user;
    std::string directory;
    bool homeOrRoot = false;  // directory is the user's home: "/" when it cannot be entered

    Launch(std::vector<std::string> args, const User* as)
        : Launch(std::move(args), optionsFor(as)) {}

    Launch(std::vector<std::string> args, const Options& options) : argv(std::move(args)) {
        if (options.user != nullptr) {
            user = *options.user;
        }
        const bool named = user && !user->name.empty();
        for (char** variable = environ; *variable != nullptr; ++variable) {
            environment.emplace_back(*variable);
        }
        if (named) {
            setVariable(environment, "HOME", user->home);
            setVariable(environment, "USER", user->name);
            setVariable(environment, "LOGNAME", user->name);
        }
        for (const auto& [name, value] : options.environment) {
            setVariable(environment, name, value);
        }
        if (!options.directory.empty()) {
            directory = options.directory;
        } else if (named) {
            directory = user->home;
            homeOrRoot = true;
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

    // In the child: moves each of `inherit` to 3, 4, ..., drops to the user and enters the
    // working folder. False (errno set) when one of them failed.
    bool enter(const std::vector<int>& inherit) const {
        std::vector<int> high;
        for (int fd : inherit) {
            high.push_back(fcntl(fd, F_DUPFD_CLOEXEC, 100));
        }
        for (size_t i = 0; i < high.size(); ++i) {
            if (high[i] < 0 || dup2(high[i], static_cast<int>(3 + i)) < 0) {
                return false;
            }
        }
        if (user && (setgroups(user->groups.size(), user->groups.data()) != 0 ||
                     setresgid(user->gid, user->gid, user->gid) != 0 ||
                     setresuid(user->uid, user->uid, user->uid) != 0)) {
            return false;
        }
        if (!directory.empty() && chdir(directory.c_str()) != 0 &&
            (!homeOrRoot || chdir("/") != 0)) {
            return false;
        }
        return true;
    }

    // In the child: enter, then runs the program. Never returns; on failure writes errno to
    // `report` (which the exec closes).
    [[noreturn]] void exec(const std::vector<int>& inherit, int report = -1) const {
        report = report >= 0 ? fcntl(report, F_DUPFD_CLOEXEC, 100) : -1;
        if (!enter(inherit)) {
            fail(report, 126);
        }
        signal(SIGPIPE, SIG_DFL);
        execvpe(argvPointers[0], argvPointers.data(), environmentPointers.data());
        fail(report, 127);
    }

    // In a function child: enter, and the environment. False when that failed.
    bool enterFunction(const std::vector<int>& inherit) const {
        if (!enter(inherit)) {
            return false;
        }
        environ = const_cast<char**>(environmentPointers.data());
        return true;
    }

    [[noreturn]] static void fail(int report, int status) {
        const int error = errno;
        if (report >= 0) {
            [[maybe_unused]] const ssize_t written = write(report, &error, sizeof error);
        }
        _exit(status);
    }

  private:
    static Options optionsFor(const User* as) {
        Options options;
        options.user = as;
        return options;
    }
};

// A pipe whose write end the child's exec closes: once the parent reads its end, the child
// runs the program (as its user), or failed to.
class ExecReport {
  public:
    ExecReport() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            read_.reset(fds[0]);
            write_.reset(fds[1]);
        }
    }

    int writeEnd() const { return write_.get(); }

    // In the parent after fork: true when the child got as far as running the program.
    bool executed() {
        write_.reset();
        if (!read_) {
            return false;
        }
        int error = 0;
        ssize_t n;
        while ((n = read(read_.get(), &error, sizeof error)) < 0 && errno == EINTR) {
        }
        return n == 0;
    }

  private:
    UniqueFd read_;
    UniqueFd write_;
};

struct Pipe {
    UniqueFd read;
    UniqueFd write;
    bool open() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return false;
        }
        read.reset(fds[0]);
        write.reset(fds[1]);
        return true;
    }
};

// A descriptor that tells when the child ended (a pidfd), or none where the kernel has none.
inline UniqueFd endOf(pid_t pid) {
#ifdef SYS_pidfd_open
    return UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
#else
    (void)pid;
    return UniqueFd();
#endif
}

// In the parent: the child's output on out and err (either may be closed) until it ended, or
// until the time limit, when it and its process group are killed. The child is reaped.
inline Output collect(pid_t pid, UniqueFd out, UniqueFd err, std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    Output result;
    const auto deadline = limit.count() > 0 ? Clock::now() + limit : Clock::time_point::max();
    const UniqueFd ended = endOf(pid);
    std::string* into[2] = {&result.output, err ? &result.error : &result.output};
    UniqueFd* streams[2] = {&out, &err};
    bool reaped = false;
    int status = 0;
    for (;;) {
        if (!reaped) {
            const pid_t done = waitpid(pid, &status, WNOHANG);
            reaped = done == pid || (done < 0 && errno != EINTR);
        }
        pollfd ready[3];
        int count = 0;
        for (UniqueFd* stream : streams) {
            if (*stream) {
                ready[count++] = {stream->get(), POLLIN, 0};
            }
        }
        if (reaped && count == 0) {
            break;
        }
        int wait = 0;
        if (!reaped) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // Without a pidfd the end is looked for every 20 ms.
            wait = static_cast<int>(std::clamp<long long>(left.count(), 0, ended ? 1000 : 20));
            if (ended) {
                ready[count++] = {ended.get(), POLLIN, 0};
            }
        }
        const int polled = poll(ready, static_cast<nfds_t>(count), wait);
        if (polled < 0 && errno != EINTR) {
            break;
        }
        bool read_any = false;
        for (int i = 0; i < 2; ++i) {
            UniqueFd& stream = *streams[i];
            if (!stream) {
                continue;
            }
            const auto entry = std::find_if(ready, ready + count,
                                            [&](const pollfd& p) { return p.fd == stream.get(); });
            if (entry == ready + count || entry->revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = read(stream.get(), buffer, sizeof buffer);
            if (n > 0) {
                into[i]->append(buffer, static_cast<size_t>(n));
                read_any = true;
            } else if (n == 0 || errno != EINTR) {
                stream.reset();
            }
        }
        // Once the child ended, what it wrote is in the pipes: take it, but wait for no one
        // it left behind holding them.
        if (reaped && polled <= 0 && !read_any) {
            break;
        }
        if (!reaped && Clock::now() >= deadline) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            reaped = true;
            result.timedOut = true;
        }
    }
    result.status = statusOf(status);
    return result;
}

}  // namespace detail
}  // namespace SandboxProcess
