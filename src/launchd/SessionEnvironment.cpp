/*
 * Finds the user behind a process or the caller's session, and points this process's environment
 * at a user's session. enterSessionOf sets or clears the runtime folder and bus address first,
 * then copies the display variables from the given process. Whatever is started by exec afterwards
 * inherits the result.
 */
#include "launchd/SessionEnvironment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/base/UniqueFd.h"

namespace launchd {

namespace {

constexpr std::size_t kMaxEnvironment = 256 * 1024;
constexpr std::size_t kMaxValue = 4096;
constexpr const char* kDisplayVariables[] = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"};

std::string runtimeFolder(uid_t uid) {
    return "/run/user/" + std::to_string(uid);
}

}  // namespace

std::optional<uid_t> processUser(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Uid:")) {
            try {
                // The line lists several ids and the real one comes first; stoul skips the tab
                // before it and stops after that number.
                return static_cast<uid_t>(std::stoul(line.substr(4)));
            } catch (...) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

void enterSessionOf(uid_t uid, std::optional<pid_t> pid) {
    const std::string folder = runtimeFolder(uid);
    struct stat st {};
    // The folder counts only if it is a directory owned by uid. Otherwise both variables are
    // cleared, so that the command does not reach the caller's own session instead.
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid) {
        ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
        const std::string bus = folder + "/bus";
        if (::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus).c_str(), 1);
        } else {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    if (!pid) {
        return;
    }
    const UniqueFd fd(
        ::open(("/proc/" + std::to_string(*pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return;
    }
    std::string environment(kMaxEnvironment, '\0');
    std::size_t filled = 0;
    // One read may return only a part, so reading goes on until the end, an error or a full
    // buffer.
    for (ssize_t n;
         filled < environment.size() &&
         (n = ::read(fd.get(), environment.data() + filled, environment.size() - filled)) > 0;) {
        filled += static_cast<std::size_t>(n);
    }
    environment.resize(filled);
    for (std::size_t start = 0; start < environment.size();) {
        std::size_t end = environment.find('\0', start);
        if (end == std::string::npos) {
            end = environment.size();
        }
        const std::string assignment = environment.substr(start, end - start);
        start = end + 1;
        // The "=" makes the name match whole. A variable the process lacks, or whose value is over
        // kMaxValue, stays as the caller had it.
        for (const char* name : kDisplayVariables) {
            const std::string prefix = std::string(name) + "=";
            if (assignment.starts_with(prefix) && assignment.size() - prefix.size() <= kMaxValue) {
                ::setenv(name, assignment.c_str() + prefix.size(), 1);
            }
        }
    }
}

uid_t sessionUser() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string_view prefix = "/run/user/";
    if (runtime != nullptr && std::string_view(runtime).starts_with(prefix)) {
        const std::string rest(std::string_view(runtime).substr(prefix.size()));
        // At most nine digits keep the number below 1000000000, which fits uid_t. "/run/user/1000"
        // gives 1000; "/run/user/1000/x" falls back to getuid.
        if (!rest.empty() && rest.find_first_not_of("0123456789") == std::string::npos &&
            rest.size() < 10) {
            return static_cast<uid_t>(std::stoul(rest));
        }
    }
    return ::getuid();
}

}  // namespace launchd
