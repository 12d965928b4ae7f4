#include "rights/PolkitAgent.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/UniqueFd.h"

namespace {

// The agent's own descriptor for its notification; above the standard ones.
constexpr int kNotifyFd = 3;
// Registering takes a round trip to polkitd; one that takes longer is not waited for.
constexpr int kRegisterTimeoutMs = 10000;

}  // namespace

std::unique_ptr<PolkitAgent> PolkitAgent::startIfWanted(bool interactionAllowed) {
    if (!interactionAllowed || ::geteuid() == 0 || ::isatty(STDIN_FILENO) != 1) {
        return nullptr;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return nullptr;
    }
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    const std::string parent = std::to_string(::getpid());
    const std::string notifyFd = std::to_string(kNotifyFd);
    const pid_t pid = ::fork();
    if (pid < 0) {
        return nullptr;
    }
    if (pid == 0) {
        // dup2 clears close-on-exec on the copy the agent keeps. No --fallback: the agent
        // serves this process only, so it displaces no session agent, and polkitd does
        // not look up a fallback agent by process.
        if (::dup2(writeEnd.get(), kNotifyFd) < 0) {
            ::_exit(127);
        }
        const char* argv[] = {"pkttyagent",  "--process",      parent.c_str(),
                              "--notify-fd", notifyFd.c_str(), nullptr};
        ::execvp(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);  // no agent: the write end closes with us
    }
    writeEnd.reset();
    pollfd waiting{readEnd.get(), POLLIN, 0};
    int r;
    do {
        r = ::poll(&waiting, 1, kRegisterTimeoutMs);
    } while (r < 0 && errno == EINTR);
    return std::unique_ptr<PolkitAgent>(new PolkitAgent(pid));
}

PolkitAgent::~PolkitAgent() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}
