// trust_client: what one user's process asks of the daemon in TrustTest, from a process of
// its own (so that it is that user's, with that user's form).
//
//   trust_client broker-times TARGET COUNT   the administrator right once, then COUNT broker
//                                            requests for TARGET, each on a new connection:
//                                            prints each one's time in microseconds; exit 0
//                                            when every one was handed a socket
//   trust_client set-home PATH               setActiveUserHomeDirectory(PATH); exit 0 when
//                                            done, 3 when refused (denied, or a password
//                                            would be needed)
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "client/BrokerClient.h"
#include "client/DeployToolClient.h"
#include "platform/bus/BusConnection.h"
#include "platform/loop/RunLoop.h"
#include "rights/PolkitAuthority.h"
#include "rights/XNTAdminRights.h"

int main(int argc, char* argv[]) {
    RunLoop::markMainThread();
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "broker-times") {
        XNTAdminRights& rights = XNTAdminRights::sharedRights();
        if (!rights.obtain()) {
            std::fprintf(stderr, "trust_client: no administrator right\n");
            return 1;
        }
        const int count = std::stoi(args[2]);
        for (int i = 0; i < count; ++i) {
            const auto start = std::chrono::steady_clock::now();
            BrokerClient broker;
            Error error;
            const auto socket = broker.connectedSocket(args[1], &error);
            const auto took = std::chrono::steady_clock::now() - start;
            if (!socket) {
                std::fprintf(stderr, "trust_client: %s\n", error.describe().c_str());
                return 1;
            }
            std::printf("%lld\n",
                        static_cast<long long>(
                            std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
        }
        return 0;
    }
    if (args.size() == 2 && args[0] == "set-home") {
        Error error;
        auto client = DeployToolClient::connect(&error);
        if (!client) {
            std::fprintf(stderr, "trust_client: %s\n", error.describe().c_str());
            return 1;
        }
        const auto done = client->setActiveUserHomeDirectory(args[1]);
        if (!done) {
            const std::string name = bus::errorName(done.error());
            std::fprintf(stderr, "trust_client: %s: %s\n", name.c_str(),
                         bus::errorMessage(done.error()).c_str());
            const bool refused = name == kBusErrorAccessDenied ||
                                 name == PolkitAuthority::kInteractiveAuthorizationRequired;
            return refused ? 3 : 1;
        }
        return 0;
    }
    std::fprintf(stderr, "usage: trust_client broker-times TARGET COUNT | set-home PATH\n");
    return 2;
}
