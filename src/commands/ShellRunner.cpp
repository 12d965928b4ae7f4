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
#include <memory>
#include <thread>
#include <vector>

#include "commands/TransientUnit.h"
#include "platform/base/AuditTrail.h"
#include "platform/base/Log.h"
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

// The shell's end, as the follow loop waits for it: the process itself, or the transient
// unit the service manager runs it in.
class ShellEnd {
  public:
    virtual ~ShellEnd() = default;
    // Adds what to wait on; returns the poll timeout in milliseconds, -1 for none.
    virtual int watch(std::vector<pollfd>& fds) = 0;
    // After a poll: looks at what came; true once the shell has ended.
    virtual bool check(const std::vector<pollfd>& fds) = 0;
    // Blocks until the shell has ended, when nothing else is left to wait on.
    virtual void finish() = 0;
    // The shell's termination status as waitpid reports it, or -1 when it cannot be known.
    virtual int status() const = 0;
};

class ProcessEnd final : public ShellEnd {
  public:
    explicit ProcessEnd(pid_t pid)
        : pid_(pid), exitFd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    int watch(std::vector<pollfd>& fds) override {
        if (exitFd_) {
            fds.push_back({exitFd_.get(), POLLIN, 0});
            return -1;
        }
        return 20;  // without a process descriptor the shell's end is looked for at intervals
    }
    bool check(const std::vector<pollfd>&) override {
        int value = 0;
        const pid_t done = ::waitpid(pid_, &value, WNOHANG);
        if (done == pid_ || (done < 0 && errno != EINTR)) {
            status_ = done == pid_ ? value : -1;
            return true;
        }
        return false;
    }
    void finish() override {
        int value = 0;
        while (::waitpid(pid_, &value, 0) < 0) {
            if (errno != EINTR) {
                status_ = -1;
                return;
            }
        }
        status_ = value;
    }
    int status() const override { return status_; }

  private:
    pid_t pid_;
    UniqueFd exitFd_;
    int status_ = -1;
};

class UnitEnd final : public ShellEnd {
  public:
    explicit UnitEnd(TransientUnit& unit) : unit_(unit) {}
    int watch(std::vector<pollfd>& fds) override {
        fds.push_back({unit_.fd(), unit_.events(), 0});
        return unit_.timeout();
    }
    bool check(const std::vector<pollfd>&) override {
        unit_.process();
        return over();
    }
    void finish() override {
        while (!over()) {
            std::vector<pollfd> fds;
            const int timeout = watch(fds);
            if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
                return;
            }
            unit_.process();
        }
    }
    int status() const override {
        return unit_.state() == TransientUnit::State::Ended ? unit_.status() : -1;
    }

  private:
    bool over() const {
        return unit_.state() != TransientUnit::State::Starting &&
               unit_.state() != TransientUnit::State::Running;
    }
    TransientUnit& unit_;
};

// A shell on its way: the read ends of its pipes and what tells its end.
struct Child {
    int spawnError = 0;  // errno of a shell that could not be started
    UniqueFd out;        // the read ends, when piped
    UniqueFd err;
    std::unique_ptr<TransientUnit> unit;
    std::unique_ptr<ShellEnd> end;
};

// The pipes a shell writes to: standard error always, standard output when captured.
struct Pipes {
    UniqueFd errWrite;
    UniqueFd outWrite;
};

bool makePipes(Child& child, Pipes& pipes, bool captureOutput) {
    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        child.spawnError = errno;
        return false;
    }
    child.err.reset(errPipe[0]);
    pipes.errWrite.reset(errPipe[1]);
    if (captureOutput) {
        int outPipe[2];
        if (::pipe2(outPipe, O_CLOEXEC) != 0) {
            child.spawnError = errno;
            return false;
        }
        child.out.reset(outPipe[0]);
        pipes.outWrite.reset(outPipe[1]);
    }
    return true;
}

void spawnShell(std::string_view line, Child& child, const Pipes& pipes) {
    FileActions actions;
    if (pipes.outWrite) {
        actions.dup2(pipes.outWrite.get(), STDOUT_FILENO);
    }
    actions.dup2(pipes.errWrite.get(), STDERR_FILENO);
    const std::string command(line);
    char sh[] = "/bin/sh";
    char dashC[] = "-c";
    char* argv[] = {sh, dashC, const_cast<char*>(command.c_str()), nullptr};
    DefaultSignals attributes;
    pid_t pid = -1;
    const int result = posix_spawn(&pid, sh, actions.get(), attributes.get(), argv, environ);
    if (result != 0) {
        child.spawnError = result;
        return;
    }
    child.end = std::make_unique<ProcessEnd>(pid);
}

// Says once in the log that command lines run in the service's own control group, and why.
void noteRunningHere(const std::string& why) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
        logMessage(LOG_WARNING,
                   "command lines run in the service's own control group: the service manager "
                   "did not start one in a unit of its own (" +
                       why + ")");
    }
}

// Waits for the manager's answer to the start, the bus alone.
void awaitStart(TransientUnit& unit) {
    while (unit.state() == TransientUnit::State::Starting) {
        pollfd fd{unit.fd(), unit.events(), 0};
        if (::poll(&fd, 1, unit.timeout()) < 0 && errno != EINTR) {
            return;
        }
        unit.process();
    }
}

// Starts the shell: in a transient unit of its own where a service manager runs the system,
// else (or when the manager will not) as a child of this process.
Child startShell(std::string_view line, bool captureOutput) {
    Child child;
    Pipes pipes;
    if (!makePipes(child, pipes, captureOutput)) {
        return child;
    }
    if (TransientUnit::managerRuns()) {
        std::string why;
        child.unit = TransientUnit::start(
            line,
            {STDIN_FILENO, pipes.outWrite ? pipes.outWrite.get() : STDOUT_FILENO,
             pipes.errWrite.get()},
            &why);
        if (child.unit) {
            awaitStart(*child.unit);
            if (child.unit->state() != TransientUnit::State::Refused) {
                // Running, or lost with its outcome unknown: never run a second time.
                child.end = std::make_unique<UnitEnd>(*child.unit);
                return child;
            }
            why = child.unit->problem();
            child.unit.reset();
        }
        noteRunningHere(why);
    }
    spawnShell(line, child, pipes);
    return child;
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
    ShellEnd& end = *child.end;
    bool ended = false;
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
        std::vector<pollfd> fds;
        if (child.out) {
            fds.push_back({child.out.get(), POLLIN, 0});
        }
        if (child.err) {
            fds.push_back({child.err.get(), POLLIN, 0});
        }
        if (!ended && fds.empty()) {
            end.finish();
            ended = true;
            continue;
        }
        const std::size_t pipeCount = fds.size();
        const int timeout = ended ? -1 : end.watch(fds);
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            break;
        }
        for (std::size_t i = 0; i < pipeCount; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            if (child.out && fds[i].fd == child.out.get()) {
                if (readAvailable(fds[i].fd, toOutput, true)) {
                    child.out.reset();
                }
            } else if (child.err && fds[i].fd == child.err.get() &&
                       readAvailable(fds[i].fd, toHead, true)) {
                child.err.reset();
            }
        }
        if (!ended) {
            ended = end.check(fds);
        }
    }
    if (!ended) {
        end.finish();
    }
    drainErrors();
    return end.status();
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
    Child child = startShell(line, output != nullptr);
    int status = -1;
    if (child.end) {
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
