// Real directory trees in a temporary folder for the enumeration tests, and a way to run a
// piece of a test without root's right to read everything.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plist/PlistFile.h"

class TempTree {
  public:
    TempTree() {
        std::string pattern = "/tmp/fsenum-test.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        root_ = pattern;
        // Reachable by the unprivileged child of runUnprivileged.
        chmod(root_.c_str(), 0755);
    }
    ~TempTree() {
        const pid_t pid = fork();
        if (pid == 0) {
            execlp("rm", "rm", "-rf", "--", root_.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        if (pid > 0) {
            waitpid(pid, &status, 0);
        }
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::string& root() const { return root_; }
    std::string path(std::string_view relative) const {
        return relative.empty() ? root_ : root_ + "/" + std::string(relative);
    }
    // The path relative to the root ("" for the root itself), or the path unchanged.
    std::string relative(const std::string& path) const {
        if (path == root_) {
            return "";
        }
        if (path.starts_with(root_ + "/")) {
            return path.substr(root_.size() + 1);
        }
        return path;
    }

    void dir(std::string_view relative, mode_t mode = 0755) const {
        check(::mkdir(path(relative).c_str(), mode) == 0 &&
                  ::chmod(path(relative).c_str(), mode) == 0,
              relative);
    }
    void file(std::string_view relative, std::string_view content = {}) const {
        const int fd = ::open(path(relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        check(fd >= 0, relative);
        const bool ok =
            ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
        ::close(fd);
        check(ok, relative);
    }
    void link(std::string_view target, std::string_view relative) const {
        check(::symlink(std::string(target).c_str(), path(relative).c_str()) == 0, relative);
    }
    void fifo(std::string_view relative) const {
        check(::mkfifo(path(relative).c_str(), 0644) == 0, relative);
    }
    void plist(std::string_view relative, const plist::Value& value, bool binary = false) const {
        if (binary) {
            const auto bytes = plist::toBinary(value);
            file(relative,
                 std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        } else {
            file(relative, plist::toXml(value));
        }
    }

  private:
    static void check(bool ok, std::string_view what) {
        if (!ok) {
            throw std::runtime_error("cannot create " + std::string(what));
        }
    }
    std::string root_;
};

// Runs body in a child process and returns what it returned, or nothing when the child
// could not prepare (prepare returned false) or did not end normally.
inline std::optional<std::string> runInChild(const std::function<bool()>& prepare,
                                             const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0) {
        return std::nullopt;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (!prepare()) {
            _exit(2);
        }
        const std::string out = body();
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0) {
                _exit(3);
            }
            done += static_cast<std::size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return out;
}

// Runs body as the user and group "nobody" (65534) when started as root, so that
// permission bits apply.
inline std::optional<std::string> runUnprivileged(const std::function<std::string()>& body) {
    return runInChild(
        [] {
            return geteuid() != 0 ||
                   (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0);
        },
        body);
}

// Runs body in a private mount namespace in which source is bind-mounted on target; nothing
// when mounts are not allowed here.
inline std::optional<std::string> runWithBindMount(const std::string& source,
                                                   const std::string& target,
                                                   const std::function<std::string()>& body) {
    return runInChild(
        [&] {
            return unshare(CLONE_NEWNS) == 0 &&
                   mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
        },
        body);
}
