// A bus connection served on its own thread and run loop, standing in for the other
// process of a test (the service while the test thread plays a client).
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "PrivateBus.h"
#include "platform/BusConnection.h"
#include "platform/RunLoop.h"

class BusThread {
  public:
    using Setup = std::function<std::vector<BusConnection::Export>(BusConnection&)>;

    explicit BusThread(Setup setup) {
        std::promise<std::string> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, setup = std::move(setup), &ready] {
            RunLoop& loop = RunLoop::current();
            Error error;
            auto connection = BusConnection::openAddress(PrivateBus::address(), loop, &error);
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
