#include "commands/ShellRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/base/AuditTrail.h"
#include "platform/base/UniqueFd.h"
#include "platform/base/Utf8.h"

extern char** environ;

namespace ShellRunner {
namespace {

// Spawn attributes that give the child an empty signal mask and every signal its
// default disposition.
class DefaultSignals {
  public:
    DefaultSignals() {
        posix_spawnattr_init(&attr_);
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr_, &none);
        posix_spawnattr_setsigdefault(&attr_, &all);
        posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~DefaultSignals() { posix_spawnattr_destroy(&attr_); }
    DefaultSignals(const DefaultSignals&) = delete;
    DefaultSignals& operator=(const DefaultSignals&) = delete;
    const posix_spawnattr_t* get() const { return &attr_; }

  private:
    posix_spawnattr_t attr_;
};

class FileActions {
  public:
    FileActions() { posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    void dup2(int fd, int target) { posix_spawn_file_actions_adddup2(&actions_, fd, target); }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
};

// The first lines of what a command writes to standard error, within the bounds of the
// header; the rest is read and dropped (or only passed on).
class StandardErrorHead {
  public:
    explicit StandardErrorHead(bool passOn) : passOn_(passOn) {}

    void add(const char* data, std::size_t size) {
        if (passOn_) {
            // Best effort, as the child's own writes were.
            [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, data, size);
        }
        for (std::size_t i = 0; i < size && !full_; ++i) {
            if (kept_.size() == kStandardErrorBytes) {
                full_ = true;
                break;
            }
            kept_.push_back(data[i]);
            if (data[i] == '\n' && ++lines_ == kStandardErrorLines) {
                full_ = true;
            }
        }
    }

    std::string text() const {
        std::string text = kept_;
        while (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        return text;
    }

  private:
    bool passOn_;
    std::string kept_;
    std::size_t lines_ = 0;
    bool full_ = false;
};

// Standard-error pipes that outlive their shell because something it left running still
// holds them: one thread drains them (into the daemon's standard error, when that is not the
// journal) until their last writer goes, so that such a process never blocks on a full pipe
// nor dies of SIGPIPE. Past kMostPipes at once a pipe is closed instead. The thread starts
// with the first pipe and lasts as long as the process; at exit() it is stopped and joined
// and the pipes still held are closed, as the process's end would close them.
class LeftoverPipes {
  public:
    static LeftoverPipes& shared() {
        static LeftoverPipes pipes;
        return pipes;
    }

    ~LeftoverPipes() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        if (drainer_.joinable()) {
            const std::uint64_t one = 1;
            while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
            }
            drainer_.join();
        }
    }

    void adopt(UniqueFd fd, bool passOn) {
        std::lock_guard lock(mutex_);
        if (closed_ || !epoll_ || !wake_ || pipes_.size() >= kMostPipes || !startDrainer()) {
            return;
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = static_cast<std::uint64_t>(fd.get()) | (passOn ? kPassOn : 0);
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd.get(), &event) == 0) {
            const int key = fd.get();
            pipes_.emplace(key, std::move(fd));
        }
    }

  private:
    static constexpr std::size_t kMostPipes = 256;
    static constexpr std::uint64_t kPassOn = 1ull << 32;
    static constexpr std::uint64_t kWake = 1ull << 33;

    LeftoverPipes()
        : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = kWake;
        if (epoll_ && wake_ && ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event) != 0) {
            wake_.reset();
        }
    }

    // Under mutex_.
    bool startDrainer() {
        if (!drainer_.joinable()) {
            try {
                drainer_ = std::thread([this] { drain(); });
            } catch (const std::system_error&) {
                return false;  // no thread to be had: the pipe is closed instead
            }
        }
        return true;
    }

    void drain() {
        epoll_event events[16];
        char buffer[16384];
        for (;;) {
            const int ready = ::epoll_wait(epoll_.get(), events, 16, -1);
            for (int i = 0; i < ready; ++i) {
                if (events[i].data.u64 == kWake) {
                    return;
                }
                const int fd = static_cast<int>(events[i].data.u64 & 0xffffffffu);
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n > 0) {
                    if ((events[i].data.u64 & kPassOn) != 0) {
                        [[maybe_unused]] const ssize_t ignored =
                            ::write(STDERR_FILENO, buffer, static_cast<std::size_t>(n));
                    }
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                    std::lock_guard lock(mutex_);
                    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
                    pipes_.erase(fd);
                }
            }
        }
    }

    const UniqueFd epoll_;
    UniqueFd wake_;
    std::mutex mutex_;
    std::map<int, UniqueFd> pipes_;  // by descriptor, as epoll names them
    bool closed_ = false;
    std::thread drainer_;
};

struct Child {
    pid_t pid = -1;
    int spawnError = 0;  // errno of a shell that could not be started
    UniqueFd out;        // the read ends, when piped
    UniqueFd err;
};

Child spawnShell(std::string_view line, bool captureOutput) {
    Child child;
    int errPipe[2];
    int outPipe[2] = {-1, -1};
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        child.spawnError = errno;
        return child;
    }
    child.err.reset(errPipe[0]);
    UniqueFd errWrite(errPipe[1]);
    UniqueFd outWrite;
    FileActions actions;
    if (captureOutput) {
        if (::pipe2(outPipe, O_CLOEXEC) != 0) {
            child.spawnError = errno;
            return child;
        }
        child.out.reset(outPipe[0]);
        outWrite.reset(outPipe[1]);
        actions.dup2(outWrite.get(), STDOUT_FILENO);
    }
    actions.dup2(errWrite.get(), STDERR_FILENO);

    const std::string command(line);
    char sh[] = "/bin/sh";
    char dashC[] = "-c";
    char* argv[] = {sh, dashC, const_cast<char*>(command.c_str()), nullptr};
    DefaultSignals attributes;
    const int result = posix_spawn(&child.pid, sh, actions.get(), attributes.get(), argv, environ);
    if (result != 0) {
        child.pid = -1;
        child.spawnError = result;
    }
    return child;
}

int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

// Reads what is there without waiting; true once the writers have all gone.
bool readAvailable(int fd, const std::function<void(const char*, std::size_t)>& sink, bool wait) {
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            sink(buffer, static_cast<std::size_t>(n));
            if (wait) {
                return false;  // one read per wake-up keeps both pipes moving
            }
        } else if (n == 0) {
            return true;
        } else if (errno != EINTR) {
            return errno != EAGAIN;
        }
    }
}

// Follows the child until the shell has ended and, when its output is captured, until
// that output is closed. Standard error is read meanwhile and, once the shell has ended,
// drained of what is there and closed: whatever the shell left running may keep it open.
// Returns the shell's termination status.
int follow(Child& child, std::string* output, StandardErrorHead& head, bool passOn) {
    UniqueFd exitFd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
    bool ended = false;
    int status = -1;
    const auto reap = [&](bool block) {
        if (block) {
            status = waitFor(child.pid);
            ended = true;
            return;
        }
        int value = 0;
        const pid_t done = ::waitpid(child.pid, &value, WNOHANG);
        if (done == child.pid || (done < 0 && errno != EINTR)) {
            status = done == child.pid ? value : -1;
            ended = true;
        }
    };
    const auto toOutput = [&](const char* data, std::size_t size) { output->append(data, size); };
    const auto toHead = [&](const char* data, std::size_t size) { head.add(data, size); };

    const auto drainErrors = [&] {
        if (child.err) {
            ::fcntl(child.err.get(), F_SETFL, O_NONBLOCK);
            if (readAvailable(child.err.get(), toHead, false)) {
                child.err.reset();
            } else {
                LeftoverPipes::shared().adopt(std::move(child.err), passOn);
            }
        }
    };

    while (!ended || child.out) {
        if (ended) {
            drainErrors();
        }
        if (!ended && !child.out && !child.err && !exitFd) {
            reap(true);
            continue;
        }
        pollfd fds[3];
        nfds_t count = 0;
        const auto watch = [&](const UniqueFd& fd) {
            if (fd) {
                fds[count++] = {fd.get(), POLLIN, 0};
            }
        };
        watch(child.out);
        watch(child.err);
        if (!ended) {
            watch(exitFd);
        }
        // Without a process descriptor the shell's end is looked for at intervals.
        const int timeout = !ended && !exitFd ? 20 : -1;
        if (::poll(fds, count, timeout) < 0 && errno != EINTR) {
            break;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            if (fds[i].fd == exitFd.get()) {
                reap(false);
            } else if (fds[i].fd == child.out.get()) {
                if (readAvailable(fds[i].fd, toOutput, true)) {
                    child.out.reset();
                }
            } else if (readAvailable(fds[i].fd, toHead, true)) {
                child.err.reset();
            }
        }
        if (!ended && !exitFd) {
            reap(false);
        }
    }
    if (!ended) {
        reap(true);
    }
    drainErrors();
    return status;
}

void recordEnd(std::string_view line, int status, int spawnError, const StandardErrorHead& head) {
    std::vector<JournalField> fields;
    std::string what;
    std::string outcome = "failed";
    if (spawnError != 0) {
        what = "could not be started (" + std::string(std::strerror(spawnError)) + ")";
        outcome = "not started";
        fields.push_back({"ERRNO", std::to_string(spawnError)});
    } else if (status >= 0 && WIFEXITED(status)) {
        what = "exited with status " + std::to_string(WEXITSTATUS(status));
        fields.push_back({"EXIT_STATUS", std::to_string(WEXITSTATUS(status))});
        if (WEXITSTATUS(status) == 0) {
            outcome = "succeeded";
        }
    } else if (status >= 0 && WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        const char* name = sigabbrev_np(signal);
        what = "was killed by signal " + std::to_string(signal);
        if (name != nullptr) {
            what += std::string(" (SIG") + name + ")";
        }
        fields.push_back({"SIGNAL", std::to_string(signal)});
    } else {
        what = "ended in a way that could not be read";
    }
    const std::string errorText = head.text();
    std::string message = "command line " + what + ": " + std::string(line);
    if (!errorText.empty()) {
        message += "; standard error: " + errorText.substr(0, errorText.find('\n'));
        fields.push_back({"STDERR", errorText});
    }
    audit::record(audit::kCommandLine, outcome == "succeeded" ? LOG_INFO : LOG_WARNING, message,
                  audit::Caller{}, "command line", line, outcome, std::move(fields));
}

int runShell(std::string_view line, std::string* output) {
    const bool passOn = !standardErrorIsJournal();
    StandardErrorHead head(passOn);
    Child child = spawnShell(line, output != nullptr);
    int status = -1;
    if (child.pid >= 0) {
        status = follow(child, output, head, passOn);
    }
    recordEnd(line, status, child.spawnError, head);
    return status;
}

}  // namespace

int run(std::string_view line) {
    return runShell(line, nullptr);
}

std::string capture(std::string_view line) {
    std::string output;
    runShell(line, &output);
    return utf8::isValid(output) ? output : std::string();
}

}  // namespace ShellRunner
