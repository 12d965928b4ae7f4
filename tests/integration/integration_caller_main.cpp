// integration_caller: calls of the deploy tool from a process of their own, for the tests
// that need another user or a client that quits. One call per run (exit status: 0 when the
// call returned, 3 when the service denied it, 1 on any other failure), or one of:
//
//   observe COUNT      COUNT observers, on as many connections as the service's bound per
//                      connection needs; prints "registered", then, once every observer heard
//                      did-finish (or at the end of standard input), one line per observer:
//                      "heard NAME=COUNT ..." of every notification name it was told
//   stall COUNT PATH   prints "pid PID", waits for a line on standard input, then sends COUNT
//                      removePath calls of PATH at once on one connection, each allowing a
//                      password prompt (raw sd-bus), prints each reply ("reply N ok" or
//                      "reply N ERROR") and goes on until standard input ends
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/DeployToolClient.h"
#include "install/DTDeployConstants.h"
#include "platform/bus/BusConnection.h"
#include "platform/bus/DeployToolBusInterface.h"
#include "platform/loop/RunLoop.h"

namespace {

constexpr std::size_t kObserversPerConnection = 12;

int observe(std::size_t count) {
    struct Connection {
        std::unique_ptr<DeployToolClient> client;
        std::vector<DeployToolClient::ExportedObject> observers;
    };
    std::vector<Connection> connections;
    std::vector<std::map<std::string, std::size_t>> heard(count);
    std::size_t finished = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (i % kObserversPerConnection == 0) {
            Error error;
            auto client = DeployToolClient::connect(&error);
            if (!client) {
                std::fprintf(stderr, "observe: %s\n", error.describe().c_str());
                return 1;
            }
            connections.push_back({std::move(client), {}});
        }
        Connection& connection = connections.back();
        auto observer = connection.client->exportObserver(
            [&heard, &finished, i](const std::string& name, const plist::Dictionary&) {
                ++heard[i][name];
                if (name == DTDeployProcessDidFinishNotification) {
                    ++finished;
                }
            });
        if (auto added = connection.client->addObserver(observer); !added) {
            std::fprintf(stderr, "observe: %s\n", bus::errorMessage(added.error()).c_str());
            return 1;
        }
        connection.observers.push_back(std::move(observer));
    }
    std::printf("registered\n");
    std::fflush(stdout);
    RunLoop& loop = RunLoop::main();
    bool ended = false;
    EventSource input = loop.waitReadable(STDIN_FILENO, [&] {
        ended = true;
        loop.stop();
    });
    const auto timer = loop.addTimer(std::chrono::milliseconds(20), [&](Timer&) {
        if (finished >= count) {
            loop.stop();
        }
    });
    loop.run();
    timer->invalidate();
    for (const auto& names : heard) {
        std::string line = "heard";
        for (const auto& [name, times] : names) {
            line += " " + name + "=" + std::to_string(times);
        }
        std::printf("%s\n", line.c_str());
    }
    return ended && finished < count ? 1 : 0;
}

int stall(int count, const std::string& path) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) {
        return 1;
    }
    std::printf("pid %d\n", static_cast<int>(::getpid()));
    std::fflush(stdout);
    std::string go;
    if (!std::getline(std::cin, go)) {
        return 1;
    }
    for (int i = 0; i < count; ++i) {
        sd_bus_message* m = nullptr;
        sd_bus_message_new_method_call(bus, &m, std::string(kDeployToolServiceName).c_str(),
                                       std::string(kDeployToolObjectPath).c_str(),
                                       std::string(kDeployToolInterface).c_str(), "removePath");
        sd_bus_message_append(m, "s", path.c_str());
        sd_bus_message_set_allow_interactive_authorization(m, 1);
        const auto answered = [](sd_bus_message* reply, void* userdata, sd_bus_error*) {
            const sd_bus_error* error = sd_bus_message_get_error(reply);
            std::printf("reply %d %s\n",
                        static_cast<int>(reinterpret_cast<std::intptr_t>(userdata)),
                        error ? error->name : "ok");
            std::fflush(stdout);
            return 0;
        };
        sd_bus_call_async(bus, nullptr, m, answered, reinterpret_cast<void*>(std::intptr_t{i}),
                          UINT64_MAX);
        sd_bus_message_unref(m);
    }
    // Until standard input ends.
    for (;;) {
        while (sd_bus_process(bus, nullptr) > 0) {
        }
        pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                         {STDIN_FILENO, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
            break;
        }
    }
    sd_bus_flush_close_unref(bus);
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    RunLoop::markMainThread();
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "observe") {
        return observe(std::stoul(args[1]));
    }
    if (args.size() == 3 && args[0] == "stall") {
        return stall(std::stoi(args[1]), args[2]);
    }
    Error error;
    auto client = DeployToolClient::connect(&error);
    if (!client || args.empty()) {
        std::fprintf(stderr, "integration_caller: no bus or no operation\n");
        return 1;
    }
    const std::string& op = args[0];
    Expected<void> done = Error{};
    if (op == "remove" && args.size() == 2) {
        done = client->removePath(args[1]);
    } else if (op == "move-from-trash" && args.size() == 3) {
        done = client->moveApplicationFromTrash(args[1], args[2]);
    } else if (op == "copy-from-dmg" && args.size() == 3) {
        const auto proxy = client->exportCallbackProxy([](const std::optional<Error>&) {});
        done = client->copyApplicationFromDMG(args[1], args[2], proxy);
    } else if (op == "set-main-bundle" && args.size() == 2) {
        done = client->setMainBundlePath(args[1]);
    } else if (op == "set-home" && args.size() == 2) {
        done = client->setActiveUserHomeDirectory(args[1]);
    } else if (op == "observe-and-quit" && args.size() == 1) {
        // Leaves without removeObserver: the service must notice the connection go.
        const auto observer = client->exportObserver([](auto&, auto&) {});
        done = client->addObserver(observer);
    } else {
        std::fprintf(stderr, "integration_caller: unknown operation %s\n", op.c_str());
        return 1;
    }
    if (!done) {
        const std::string name = bus::errorName(done.error());
        std::fprintf(stderr, "integration_caller: %s: %s\n", name.c_str(),
                     bus::errorMessage(done.error()).c_str());
        return name == kBusErrorAccessDenied ? 3 : 1;
    }
    return 0;
}
