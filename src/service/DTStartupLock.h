// One daemon works on the product at a time: the start-up lock is an exclusive flock on a
// root-owned file, taken before the daemon reads its journal or sweeps anything and held for
// the process's life (the kernel lets it go when the process ends, however it ends).
//
// A daemon that finds the lock taken refuses at once when another daemon serves (owns the
// service's name on the bus): that one is doing the work. When the holder does not serve,
// it is a daemon that lost the bus and is finishing its row; this one then waits for it to
// end, at most for the wait given, and refuses when it does not, or when a termination
// signal (blocked, so pending) asks it to stop meanwhile. Each refusal, and the start of a
// wait, is one log line naming the holder's pid (which the holder writes into the file).
//
// Threading: acquire blocks the calling thread (start-up, before the main loop runs).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/Error.h"
#include "platform/base/Expected.h"
#include "platform/base/UniqueFd.h"

class DTStartupLock {
  public:
    static constexpr std::string_view kPath = "/run/com.zentu.pro.deploy.lock";
    static constexpr std::chrono::minutes kWait{5};
    static constexpr std::chrono::milliseconds kRetry{100};

    // The lock on the file at path, made (mode 0600) where missing. serving answers whether
    // another daemon owns the service's name now. EWOULDBLOCK when another daemon holds the
    // lock (after the wait, or at once when it serves); EINTR when asked to stop while it
    // waits; another error when the file cannot be had (not a regular file of this user, a
    // link, ...).
    static Expected<DTStartupLock> acquire(const std::string& path,
                                           const std::function<bool()>& serving,
                                           std::chrono::milliseconds wait = kWait);

    DTStartupLock(DTStartupLock&&) noexcept = default;
    DTStartupLock& operator=(DTStartupLock&&) noexcept = default;

  private:
    explicit DTStartupLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};
