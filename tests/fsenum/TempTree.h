// Real directory trees in a temporary folder for the enumeration tests, and a way to run a
// piece of a test without root's right to read everything.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plist/PlistFile.h"
#include "sandbox/SandboxProcess.h"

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
        SandboxProcess::Options options;
        options.capture = SandboxProcess::Capture::Inherit;
        SandboxProcess::run({"rm", "-rf", "--", root_}, options);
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

// Runs body in a child process (as user when given) and returns what it returned, or
// nothing when the child could not prepare (prepare returned false) or did not end normally.
inline std::optional<std::string> runInChild(const std::function<bool()>& prepare,
                                             const std::function<std::string()>& body,
                                             const SandboxProcess::User* user = nullptr) {
    SandboxProcess::Options options;
    options.user = user;
    options.capture = SandboxProcess::Capture::Apart;
    const SandboxProcess::Output result = SandboxProcess::runFunction(
        [&] {
            if (!prepare()) {
                _exit(2);
            }
            const std::string out = body();
            std::size_t done = 0;
            while (done < out.size()) {
                const ssize_t n = write(STDOUT_FILENO, out.data() + done, out.size() - done);
                if (n <= 0) {
                    _exit(3);
                }
                done += static_cast<std::size_t>(n);
            }
            _exit(0);
            return 0;
        },
        options);
    std::cerr << result.error;
    if (result.status != 0) {
        return std::nullopt;
    }
    return result.output;
}

// Runs body as the user and group "nobody" (65534) when started as root, so that
// permission bits apply.
inline std::optional<std::string> runUnprivileged(const std::function<std::string()>& body) {
    return runInChild([] { return true; }, body,
                      geteuid() == 0 ? &SandboxProcess::nobody() : nullptr);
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
