/*
 * Starts /bin/sh with posix_spawn and waits for it, either leaving its output alone or collecting
 * it through a pipe. Both ways share the same spawn and wait helpers, and a successful spawn is
 * followed by a wait, which frees the child's process entry.
 */
#include "deploy/ShellRunner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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
        // Without these flags posix_spawn ignores the mask and the signal set stored above.
        posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~DefaultSignals() { posix_spawnattr_destroy(&attr_); }
    DefaultSignals(const DefaultSignals&) = delete;
    DefaultSignals& operator=(const DefaultSignals&) = delete;
    const posix_spawnattr_t* get() const { return &attr_; }

  private:
    posix_spawnattr_t attr_;
};

pid_t spawnShell(std::string_view line, const posix_spawn_file_actions_t* actions) {
    // A string_view need not end in a null byte, which argv requires, hence the copy.
    const std::string command(line);
    char sh[] = "/bin/sh";
    char dashC[] = "-c";
    char* argv[] = {sh, dashC, const_cast<char*>(command.c_str()), nullptr};
    DefaultSignals attributes;
    pid_t pid = -1;
    if (posix_spawn(&pid, sh, actions, attributes.get(), argv, environ) != 0) {
        return -1;
    }
    return pid;
}

// Returns the raw wait status: on Linux an exit code of 3 comes back as 768, to be read with
// WEXITSTATUS. An interrupted wait is retried.
int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

}  // namespace

int run(std::string_view line) {
    const pid_t pid = spawnShell(line, nullptr);
    return pid < 0 ? -1 : waitFor(pid);
}

std::string capture(std::string_view line) {
    int fds[2];
    // Close-on-exec keeps the original pipe ends out of the shell; the duplicate made on its
    // standard output does not carry the flag. This process must also close its own write end
    // before reading, or end of file would never arrive.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const pid_t pid = spawnShell(line, &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return {};
    }
    std::string output;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fds[0]);
    // Reap the shell so no zombie is left; its status is not looked at.
    waitFor(pid);
    // Checked on the whole text, since a single read may end in the middle of a multi-byte
    // character.
    return utf8::isValid(output) ? output : std::string();
}

}  // namespace ShellRunner
