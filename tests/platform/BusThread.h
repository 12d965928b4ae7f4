// A bus connection served on its own thread and run loop, standing in for the other
// process of a test (the service while the test thread plays a client); a connection that
// never answers; what a peer's objects heard; and runUntil for the test thread's own loop.
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "PrivateBus.h"
#include "platform/bus/BusConnection.h"
#include "platform/loop/RunLoop.h"

// Runs the calling thread's loop until done() holds; false when it still does not after a
// guard against hanging (not a measured time).
inline bool runUntil(const std::function<bool()>& done,
                     std::chrono::milliseconds guard = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        sd_event_run(RunLoop::current().event(), 50000);
    }
    return done();
}

// Lines a peer's handlers add on their thread, read by the test thread.
class HeardLines {
  public:
    void add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The lines so far, which are then forgotten.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

class BusThread {
  public:
    using Setup = std::function<std::vector<BusConnection::Export>(BusConnection&)>;

    explicit BusThread(Setup setup, std::string address = PrivateBus::address()) {
        std::promise<std::string> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, setup = std::move(setup), address, &ready] {
            RunLoop& loop = RunLoop::current();
            Error error;
            auto connection = BusConnection::openAddress(address, loop, &error);
            if (!connection) {
                ready.set_exception(
                    std::make_exception_ptr(std::runtime_error("bus: " + error.describe())));
                return;
            }
            loop_ = &loop;
            connection_ = connection.get();
            auto exports = setup(*connection);
            ready.set_value(connection->uniqueName());
            loop.run();
            exports.clear();
            connection.reset();
        });
        try {
            uniqueName_ = started.get();
        } catch (...) {
            thread_.join();
            throw;
        }
    }

    ~BusThread() {
        sync([this](BusConnection&) { loop_->stop(); });
        thread_.join();
    }

    BusThread(const BusThread&) = delete;
    BusThread& operator=(const BusThread&) = delete;

    // Runs work on the thread and waits until it has run.
    void sync(const std::function<void(BusConnection&)>& work) {
        std::promise<void> done;
        loop_->perform([&] {
            work(*connection_);
            done.set_value();
        });
        done.get_future().get();
    }

    const std::string& uniqueName() const { return uniqueName_; }

  private:
    std::thread thread_;
    RunLoop* loop_ = nullptr;
    BusConnection* connection_ = nullptr;
    std::string uniqueName_;
};

// A connection that never reads: the bus queues what is sent to it and nothing answers
// until it closes.
class SilentPeer {
  public:
    explicit SilentPeer(const std::string& address = PrivateBus::address()) {
        if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
            sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0) {
            throw std::runtime_error("silent peer: no bus");
        }
        const char* name = nullptr;
        if (sd_bus_get_unique_name(bus_, &name) < 0) {  // waits for the bus's hello
            throw std::runtime_error("silent peer: no name");
        }
        name_ = name;
    }
    ~SilentPeer() { close(); }
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;

    void close() { bus_ = sd_bus_flush_close_unref(bus_); }
    const std::string& uniqueName() const { return name_; }

  private:
    sd_bus* bus_ = nullptr;
    std::string name_;
};
