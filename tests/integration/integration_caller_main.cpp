// integration_caller: one call to the deploy tool from a process of its own, for the tests
// that need another user or a client that quits. Exit status: 0 when the call returned,
// 3 when the service denied it, 1 on any other failure.
#include <cstdio>
#include <string>
#include <vector>

#include "client/DeployToolClient.h"
#include "platform/bus/BusConnection.h"
#include "platform/loop/RunLoop.h"

int main(int argc, char* argv[]) {
    RunLoop::markMainThread();
    const std::vector<std::string> args(argv + 1, argv + argc);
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
