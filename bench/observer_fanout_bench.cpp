// The daemon's remote calls, inside tools/sandbox on its private system bus:
// - the round trip of isBusy through the client library to the real daemon, beside a raw
//   sd-bus org.freedesktop.DBus.Peer.Ping to the daemon's own connection (what the bus
//   itself costs); the ratio is printed at the end, the goal being under 1.5;
// - one progress notification relayed by the service object to 1, 10 and 100 registered
//   observers (the service object in this process, its observers on a client thread).
// usage: observer_fanout_bench DAEMON [benchmark options]
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <thread>

#include "client/DeployToolClient.h"
#include "deploy/DTDeployConstants.h"
#include "deploy/DTDeployProcess.h"
#include "platform/DeployToolBusInterface.h"
#include "platform/NotificationCenter.h"
#include "platform/RemoteCallError.h"
#include "platform/RunLoop.h"
#include "service/DeployToolImpl.h"
#include "service/XNTPOSIXSignalHandler.h"

namespace {

using namespace std::chrono_literals;

DeployToolClient* gClient = nullptr;
std::string gDaemonName;  // the daemon's unique name

void BM_IsBusyThroughClient(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(gClient->isBusy());
    }
}
BENCHMARK(BM_IsBusyThroughClient)->UseRealTime();

void BM_PeerPingRaw(benchmark::State& state) {
    sd_bus* bus = gClient->connection().bus();
    for (auto _ : state) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        if (sd_bus_call_method(bus, gDaemonName.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping",
                               &error, &reply, "") < 0) {
            state.SkipWithError("Ping failed");
        }
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
    }
}
BENCHMARK(BM_PeerPingRaw)->UseRealTime();

// A client connection on a thread of its own exporting count observers that do nothing.
class ObserverThread {
  public:
    explicit ObserverThread(int count) {
        std::promise<std::string> ready;
        auto name = ready.get_future();
        thread_ = std::thread([&, count] {
            RunLoop& loop = RunLoop::current();
            auto connection = BusConnection::openSystem(loop);
            if (!connection) {
                ready.set_value("");
                return;
            }
            std::vector<BusConnection::Export> exports;
            for (int i = 0; i < count; ++i) {
                exports.push_back(connection->exportObject(
                    "/observer/" + std::to_string(i), std::string(kDeployToolObserverInterface),
                    {{deploytool::observerMethod(), [](const IncomingCall&) {
                          return MethodResult(std::vector<bus::Argument>{});
                      }}}));
            }
            loop_ = &loop;
            ready.set_value(connection->uniqueName());
            loop.run();
        });
        uniqueName_ = name.get();
    }
    ~ObserverThread() {
        if (loop_ != nullptr) {
            loop_->perform([loop = loop_] { loop->stop(); });
        }
        thread_.join();
    }
    const std::string& uniqueName() const { return uniqueName_; }

  private:
    std::thread thread_;
    RunLoop* loop_ = nullptr;
    std::string uniqueName_;
};

void BM_ProgressToObservers(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    ObserverThread observers(count);
    auto connection = BusConnection::openSystem(RunLoop::main());
    if (observers.uniqueName().empty() || !connection) {
        state.SkipWithError("no bus");
        return;
    }
    DTDeployProcess process;
    DeployToolImpl service(*connection, &process);
    for (int i = 0; i < count; ++i) {
        service.addObserver({observers.uniqueName(), "/observer/" + std::to_string(i)});
    }
    const plist::Dictionary info{
        {std::string(DTDeployProcessOperationNameKey), "DTDeployProcessOperationNameCopy"},
        {std::string(DTDeployProcessObjectPathKey),
         "/Library/Application Support/Zentu/bases/part3/b321.db"},
        {std::string(DTDeployProcessProgressKey), 42.5},
        {std::string(DTDeployProcessTypeKey), 0},
        {std::string(DTDeployProcessPIDKey), 4242},
    };
    for (auto _ : state) {
        // Returns once every observer has answered: the calls are synchronous.
        NotificationCenter::defaultCenter().post(DTDeployProcessProgressChangedNotification,
                                                 &process, info);
    }
    if (service.observers().size() != static_cast<std::size_t>(count)) {
        state.SkipWithError("observers were dropped");
    }
    state.counters["per_observer"] = benchmark::Counter(
        static_cast<double>(count),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    XNTPOSIXSignalHandler* handler = XNTPOSIXSignalHandler::sharedHandler();
    if (handler != nullptr) {
        handler->removeAllInterceptedSignals();
    }
}
BENCHMARK(BM_ProgressToObservers)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Keeps each run's real time per iteration, for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto busy = times_.find("BM_IsBusyThroughClient/real_time");
        const auto ping = times_.find("BM_PeerPingRaw/real_time");
        if (busy != times_.end() && ping != times_.end() && ping->second > 0) {
            std::printf("isBusy / Peer.Ping round trip: %.2f (goal: under 1.5)\n",
                        busy->second / ping->second);
        }
    }

  private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char* argv[]) {
    RunLoop::markMainThread();
    if (argc < 2 || getenv("SANDBOX") == nullptr) {
        std::fprintf(stderr, "usage: tools/sandbox -- observer_fanout_bench DAEMON [options]\n");
        return 2;
    }
    const std::string daemonPath = argv[1];
    const pid_t daemon = fork();
    if (daemon == 0) {
        std::freopen("/dev/null", "w", stderr);
        execl(daemonPath.c_str(), daemonPath.c_str(), nullptr);
        _exit(127);
    }
    auto client = DeployToolClient::connect();
    bool serving = false;
    for (int attempt = 0; client && attempt < 1000 && !serving; ++attempt) {
        try {
            client->isBusy();
            serving = true;
        } catch (const RemoteCallError&) {
            std::this_thread::sleep_for(10ms);
        }
    }
    int status = 1;
    if (serving) {
        gClient = client.get();
        gDaemonName = client->connection().nameOwner(kDeployToolServiceName);
        argv[1] = argv[0];
        int count = argc - 1;
        benchmark::Initialize(&count, argv + 1);
        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();
        status = 0;
    } else {
        std::fprintf(stderr, "observer_fanout_bench: the daemon did not come up\n");
    }
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
    return status;
}
