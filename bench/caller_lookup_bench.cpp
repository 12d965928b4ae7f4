// removePath as root beside isBusy, both one round trip to the real daemon through the client
// library, interleaved, inside tools/sandbox on its private system bus. removePath is the
// cheapest of the operations the gate guards (a path that is not there: nothing to remove),
// so what it costs beyond isBusy is the gate's: who the caller is (known once per connection)
// and the audit entry. Prints the medians and the ratio; the goal is under 1.3.
// usage: caller_lookup_bench DAEMON [ROUNDS]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "client/DeployToolClient.h"
#include "platform/loop/RunLoop.h"
#include "sandbox/SandboxProcess.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double percentile90(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() * 9 / 10];
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: caller_lookup_bench DAEMON [ROUNDS]\n");
        return 2;
    }
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 5000;
    RunLoop::markMainThread();
    SandboxProcess::Options options;
    options.log = "/run/daemon.log";
    SandboxProcess::Child daemon = SandboxProcess::spawn({argv[1]}, options);
    Error error;
    auto client = DeployToolClient::connect(&error);
    if (!client) {
        std::fprintf(stderr, "no bus: %s\n", error.describe().c_str());
        return 1;
    }
    for (int attempt = 0; attempt < 500 && !client->isBusy().has_value(); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string missing = "/run/caller-lookup-bench-missing";
    for (int i = 0; i < 500; ++i) {  // warm up both paths
        (void)client->isBusy();
        (void)client->removePath(missing);
    }
    std::vector<double> busy, remove;
    busy.reserve(rounds);
    remove.reserve(rounds);
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        if (!client->isBusy().has_value()) {
            return 1;
        }
        busy.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        start = Clock::now();
        if (!client->removePath(missing).has_value()) {
            return 1;
        }
        remove.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    const double ratio = median(remove) / median(busy);
    std::printf("| call | median (us) | 90th percentile (us) |\n|---|---|---|\n");
    std::printf("| isBusy | %.0f | %.0f |\n", median(busy), percentile90(busy));
    std::printf("| removePath as root | %.0f | %.0f |\n", median(remove), percentile90(remove));
    std::printf("removePath / isBusy: %.2f (goal under 1.3; %d rounds, interleaved)\n", ratio,
                rounds);
    daemon.signal(SIGTERM);  // a daemon run under a profiler writes its data on the way out
    daemon.wait(std::chrono::seconds(30));
    return 0;
}
