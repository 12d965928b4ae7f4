// Child processes for tests that drive programs as a user would: run one to its end with
// its output captured, or keep one (a daemon) running in the background.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct ChildOptions {
    std::optional<uid_t> asUser;  // uid and gid, no supplementary groups
    std::vector<std::pair<std::string, std::string>> environment;  // set in the child
    std::string directory;
};

struct ChildResult {
    int status = -1;  // the exit status; 128 + N when killed by signal N; -1 when not run
    std::string out;
    std::string err;
};

namespace childprocess {

inline std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// In the child: user, directory, environment, then exec; never returns.
[[noreturn]] inline void execChild(const std::vector<std::string>& argv,
                                   const ChildOptions& options) {
    if (!options.directory.empty() && ::chdir(options.directory.c_str()) != 0) {
        ::_exit(126);
    }
    if (options.asUser && (::setgroups(0, nullptr) != 0 ||
                           ::setresgid(*options.asUser, *options.asUser, *options.asUser) != 0 ||
                           ::setresuid(*options.asUser, *options.asUser, *options.asUser) != 0)) {
        ::_exit(126);
    }
    for (const auto& [name, value] : options.environment) {
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
}

inline int decodeStatus(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

}  // namespace childprocess

// Runs argv (looked up in PATH) to its end; standard input is /dev/null.
inline ChildResult runChild(const std::vector<std::string>& argv,
                            const ChildOptions& options = {}) {
    const int out = ::memfd_create("child-out", MFD_CLOEXEC);
    const int err = ::memfd_create("child-err", MFD_CLOEXEC);
    ChildResult result;
    const pid_t child = ::fork();
    if (child == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        childprocess::execChild(argv, options);
    }
    int status = 0;
    if (child > 0 && ::waitpid(child, &status, 0) == child) {
        result.status = childprocess::decodeStatus(status);
    }
    result.out = childprocess::readAll(out);
    result.err = childprocess::readAll(err);
    ::close(out);
    ::close(err);
    return result;
}

// A program left running, its standard error in a log file; killed when the object goes.
class BackgroundChild {
  public:
    BackgroundChild(const std::vector<std::string>& argv, const std::string& log,
                    const ChildOptions& options = {}) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, STDERR_FILENO);
            childprocess::execChild(argv, options);
        }
    }
    ~BackgroundChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    BackgroundChild(const BackgroundChild&) = delete;
    BackgroundChild& operator=(const BackgroundChild&) = delete;

    pid_t pid() const { return pid_; }

    bool running() {
        if (pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_) {
            pid_ = -1;
        }
        return pid_ > 0;
    }

    // The exit status (as ChildResult::status) once the program has ended, waiting at most
    // timeout; nullopt when it still runs.
    std::optional<int> waitExit(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (running()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return childprocess::decodeStatus(status_);
    }

  private:
    pid_t pid_ = -1;
    int status_ = 0;
};
