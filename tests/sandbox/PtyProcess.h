#pragma once

// A program on a pseudo-terminal of its own, for tests that answer its prompts as a person
// would (a text authentication agent asking for a password): wait for a text, type a line,
// wait for the end. Header-only. One PtyProcess belongs to one thread.

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "SandboxProcess.h"

class PtyProcess {
  public:
    // Starts argv on a new pseudo-terminal, which becomes its controlling terminal and its
    // standard input and output, as `as` (root when null). Each of `inherit` is passed on
    // as descriptor 3, 4, ... (for pkttyagent --notify-fd 3). Returns once the program
    // runs; null when it cannot.
    static std::unique_ptr<PtyProcess> start(std::vector<std::string> argv,
                                             const SandboxProcess::User* as = nullptr,
                                             const std::vector<int>& inherit = {}) {
        const SandboxProcess::detail::Launch launch(std::move(argv), as);
        SandboxProcess::detail::ExecReport report;
        int master = -1;
        const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            launch.exec(inherit, report.writeEnd());
        }
        if (pid < 0) {
            return nullptr;
        }
        std::unique_ptr<PtyProcess> process(new PtyProcess(pid, master));
        return report.executed() ? std::move(process) : nullptr;
    }

    PtyProcess(const PtyProcess&) = delete;
    PtyProcess& operator=(const PtyProcess&) = delete;
    ~PtyProcess() {
        child_.end();
        close(master_);
    }

    pid_t pid() const { return child_.pid(); }

    // Everything the program wrote to the terminal so far (with the terminal's "\r\n").
    const std::string& output() const { return output_; }

    // Waits until the output since the last text found holds `text`; true when it came in
    // time. The search goes on after it.
    bool expect(std::string_view text,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const size_t found = output_.find(text, searched_);
            if (found != std::string::npos) {
                searched_ = found + text.size();
                return true;
            }
            if (!readSome(deadline)) {
                return false;
            }
        }
    }

    // Types `line` and Return.
    bool sendLine(std::string_view line) {
        std::string typed(line);
        typed += '\r';
        for (std::string_view rest = typed; !rest.empty();) {
            const ssize_t n = write(master_, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            rest.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // Types `secret` and Return once the program turned the terminal's echo off, as a
    // password prompt does (often flushing what was typed before); false when it did not
    // within the time.
    bool sendPassword(std::string_view secret,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            termios modes{};
            if (tcgetattr(master_, &modes) != 0) {
                return false;
            }
            if ((modes.c_lflag & ECHO) == 0) {
                return sendLine(secret);
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                return false;
            }
            readSome(std::min(deadline, now + std::chrono::milliseconds(10)));
        }
    }

    // The exit status (128+N for signal N) once it ended in time; reads its output
    // meanwhile so that it never blocks on a full terminal.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (const std::optional<int> status = child_.wait(std::chrono::milliseconds(0))) {
                drain();
                return status;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                return std::nullopt;
            }
            if (eof_) {
                poll(nullptr, 0, 10);
            } else {
                readSome(std::min(deadline, now + std::chrono::milliseconds(20)));
            }
        }
    }

  private:
    PtyProcess(pid_t pid, int master) : child_(pid), master_(master) {}

    // Reads what is there before the deadline; false when nothing came (time out, or the
    // terminal's other side closed).
    bool readSome(std::chrono::steady_clock::time_point deadline) {
        if (eof_) {
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{master_, POLLIN, 0};
        const int polled = poll(&ready, 1, static_cast<int>(std::max<long>(0, left.count())));
        if (polled <= 0) {
            return false;
        }
        char buffer[4096];
        const ssize_t n = read(master_, buffer, sizeof buffer);
        if (n <= 0) {
            // EIO once every holder of the terminal's other side has closed it.
            if (n == 0 || errno != EINTR) {
                eof_ = true;
            }
            return false;
        }
        output_.append(buffer, static_cast<size_t>(n));
        return true;
    }

    void drain() {
        while (readSome(std::chrono::steady_clock::now())) {
        }
    }

    SandboxProcess::Child child_;
    int master_;
    std::string output_;
    size_t searched_ = 0;
    bool eof_ = false;
};
