// A private dbus-daemon for one test binary: started on first use with a permissive
// configuration in a temporary folder, stopped at exit. Tests connect with
// BusConnection::openAddress(PrivateBus::address(), ...).
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

// One private dbus-daemon, with a permissive policy and, where given, limits of its own (the
// body of <limit> elements, for tests of what a bus refuses).
class TestBus {
  public:
    explicit TestBus(const std::string& limits = {}) {
        char pattern[] = "/tmp/zt-bus-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir_ = pattern;
        const std::string config = dir_ + "/bus.conf";
        std::ofstream(config)
            << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)"
            << dir_ << R"(/socket</listen>
  <auth>EXTERNAL</auth>)"
            << limits << R"(
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
        // --print-pid and --print-address on one pipe, then the daemon forks away.
        const std::string command = "dbus-daemon --config-file=" + config +
                                    " --fork --nopidfile --print-address=1 --print-pid=1";
        FILE* out = popen(command.c_str(), "r");
        if (out == nullptr) {
            throw std::runtime_error("cannot start dbus-daemon");
        }
        char line[512];
        if (fgets(line, sizeof line, out) != nullptr) {
            address_ = line;
        }
        if (fgets(line, sizeof line, out) != nullptr) {
            pid_ = static_cast<pid_t>(std::stol(line));
        }
        pclose(out);
        while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) {
            address_.pop_back();
        }
        if (address_.empty() || pid_ <= 0) {
            throw std::runtime_error("dbus-daemon printed no address");
        }
    }

    ~TestBus() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
        }
        std::remove((dir_ + "/socket").c_str());
        std::remove((dir_ + "/bus.conf").c_str());
        rmdir(dir_.c_str());
    }

    TestBus(const TestBus&) = delete;
    TestBus& operator=(const TestBus&) = delete;

    const std::string& address() const { return address_; }

  private:
    std::string dir_;
    std::string address_;
    pid_t pid_ = -1;
};

class PrivateBus {
  public:
    static const std::string& address() {
        static TestBus bus;
        return bus.address();
    }
};
