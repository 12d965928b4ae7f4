/*
 * Takes an exclusive lock by trying without blocking, and between tries asks whether another
 * daemon serves, whether the time is up and whether a stop is pending. Each try opens and checks
 * the path afresh, so the returned object holds a descriptor whose file passed the checks and
 * still stood under the path once it was locked. The lock belongs to that open descriptor and not
 * to the pid in the file.
 */
#include "service/DTStartupLock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "platform/base/Log.h"

namespace {

// The pid the holder wrote, or 0.
long holderOf(int fd) {
    char text[32] = {};
    // One byte stays free for the zero that ends the text; text without a leading number gives 0
    // too.
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    return n > 0 ? std::strtol(text, nullptr, 10) : 0;
}

bool writePid(int fd) {
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Emptied first, or a shorter pid would leave the tail of a longer one behind it.
    return ::ftruncate(fd, 0) == 0 &&
           ::pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size());
}

// A termination signal arrived (the daemon blocks them from its start, so they wait to be
// read).
bool stopRequested() {
    sigset_t pending;
    sigemptyset(&pending);
    // sigpending only looks: the signal stays pending for whoever reads it later.
    return ::sigpending(&pending) == 0 &&
           (sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1);
}

bool sameFile(int fd, const std::string& path) {
    struct stat open {};
    struct stat named {};
    // lstat does not follow a link, so a link put at the path counts as another file.
    return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

}  // namespace

Expected<DTStartupLock> DTStartupLock::acquire(const std::string& path,
                                               const std::function<bool()>& serving,
                                               std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    bool waiting = false;
    for (;;) {
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            return Error::posix(errno, path);
        }
        struct stat info {};
        // Asked of the open descriptor and not of the path, so the file checked is the file
        // locked.
        if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
            (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return Error::posix(EPERM, path);
        }
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            if (!sameFile(fd.get(), path)) {
                continue;  // replaced while it was locked: lock what the path names now
            }
            // The pid only names the holder in others' log lines; the lock holds without it.
            writePid(fd.get());
            return DTStartupLock(std::move(fd));
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return Error::posix(errno, path);
        }
        const long holder = holderOf(fd.get());
        if (serving && serving()) {
            NSLog("com.zentu.pro.deploy (pid %ld) already serves and holds %s: this one ends",
                  holder, path.c_str());
            return Error::posix(EWOULDBLOCK, path);
        }
        // Looked at only after a failed try, so a wait of zero still gets one attempt.
        if (std::chrono::steady_clock::now() >= deadline) {
            NSLog("com.zentu.pro.deploy (pid %ld) still holds %s: this one ends", holder,
                  path.c_str());
            return Error::posix(EWOULDBLOCK, path);
        }
        if (stopRequested()) {
            NSLog("com.zentu.pro.deploy was asked to stop while it waited for %s: this one ends",
                  path.c_str());
            return Error::posix(EINTR, path);
        }
        if (!waiting) {
            waiting = true;
            NSLog("com.zentu.pro.deploy (pid %ld) holds %s without serving: waiting for it to end",
                  holder, path.c_str());
        }
        std::this_thread::sleep_for(kRetry);
    }
}
