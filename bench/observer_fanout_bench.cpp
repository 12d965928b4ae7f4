// The daemon's remote calls, inside tools/sandbox on its private system bus:
// - the round trip of isBusy through the client library to the real daemon, beside a raw
//   sd-bus org.freedesktop.DBus.Peer.Ping to the daemon's own connection (what the bus
//   itself costs);
// - one progress notification relayed by the service object (in this process) to 1, 10 and
//   100 observers on a client thread, alone or with 1 or 10 silent observers present (a
//   connection of another user that never reads). Per notification: the wall time until
//   every live observer has answered, the time the posting itself holds the main loop
//   (post_us), and the main thread's CPU time for the notification, replies included
//   (cpu_us);
// - isBusy beside Peer.Ping again, while the real daemon runs installs of BUNDLE with 100
//   observers registered; the ratio is printed at the end, the goal being under 1.5.
// usage: observer_fanout_bench DAEMON BUNDLE [benchmark options]
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <signal.h>
#include <sys/types.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "client/DeployToolClient.h"
#include "install/DTDeployConstants.h"
#include "install/DTDeployProcess.h"
#include "platform/bus/DeployToolBusInterface.h"
#include "platform/loop/NotificationCenter.h"
#include "platform/loop/RunLoop.h"
#include "rights/XNTAdminRights.h"
#include "sandbox/SandboxProcess.h"
#include "service/DeployToolImpl.h"
#include "service/XNTPOSIXSignalHandler.h"

namespace {

using namespace std::chrono_literals;

using SandboxProcess::kNobody;
constexpr int kObserversDuringInstall = 100;

DeployToolClient* gClient = nullptr;
std::string gDaemonName;  // the daemon's unique name
std::string gBundle;
std::string gSelf;  // this program, for the responder processes

void ping(sd_bus* bus) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    sd_bus_call_method(bus, gDaemonName.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping", &error,
                       &reply, "");
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
}

void BM_IsBusyThroughClient(benchmark::State& state) {
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        benchmark::DoNotOptimize(gClient->isBusy());
    }
}
BENCHMARK(BM_IsBusyThroughClient)->UseRealTime();

void BM_PeerPingRaw(benchmark::State& state) {
    sd_bus* bus = gClient->connection().bus();
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        ping(bus);
    }
}
BENCHMARK(BM_PeerPingRaw)->UseRealTime();

// Observers that answer at once, in processes of their own (this program run with
// --respond), each of another user and with at most 16 observers a connection, as the
// daemon's bounds want: at most kPerUser observers a process.
class Responders {
  public:
    static constexpr int kPerUser = 25;

    Responders(int count, bool registerWithDaemon, const std::string& self) {
        // The bus admits only users it can look up: the system's own accounts.
        std::vector<uid_t> users;
        setpwent();
        while (const passwd* entry = getpwent()) {
            if (entry->pw_uid > 0 && entry->pw_uid < 1000) {
                users.push_back(entry->pw_uid);
            }
        }
        endpwent();
        std::sort(users.begin(), users.end());
        for (std::size_t user = 0; count > 0 && user < users.size(); ++user) {
            const int here = std::min(count, kPerUser);
            count -= here;
            start(self, users[user], here, registerWithDaemon);
        }
        ready_ = ready_ && count == 0;
    }
    ~Responders() {
        for (SandboxProcess::Child& process : processes_) {
            process.closeInput();  // they leave at the end of their input
            process.wait(std::chrono::seconds(30));
        }
    }
    const std::vector<RemoteReference>& observers() const { return observers_; }
    bool ready() const { return ready_; }

  private:
    void start(const std::string& self, uid_t user, int count, bool registerWithDaemon) {
        SandboxProcess::Options options;
        const SandboxProcess::User as = SandboxProcess::userWithIds(user, user);
        options.user = &as;
        options.pipes = true;
        processes_.push_back(SandboxProcess::spawn(
            {self, "--respond", std::to_string(count), registerWithDaemon ? "register" : "local"},
            options));
        SandboxProcess::Child& process = processes_.back();
        bool done = false;
        while (const auto text = process.line(std::chrono::seconds(60))) {
            if (*text == "ready") {
                done = true;
                break;
            }
            const auto space = text->find(' ');
            observers_.push_back({text->substr(0, space), text->substr(space + 1)});
        }
        ready_ = ready_ && done;
    }

    std::vector<SandboxProcess::Child> processes_;
    std::vector<RemoteReference> observers_;
    bool ready_ = true;
};

// --respond COUNT register|local: the responder process.
int respond(int count, bool registerWithDaemon) {
    RunLoop& loop = RunLoop::current();
    std::vector<std::unique_ptr<BusConnection>> connections;
    std::vector<BusConnection::Export> exports;
    for (int i = 0; i < count; ++i) {
        if (i % static_cast<int>(DeployToolImpl::kMaxObserversPerConnection) == 0) {
            connections.push_back(BusConnection::openSystem(loop));
            if (!connections.back()) {
                return 1;
            }
        }
        BusConnection& connection = *connections.back();
        const std::string path = "/observer/" + std::to_string(i);
        using deploytool::IDeployToolObserver;
        exports.push_back(connection.serve<IDeployToolObserver>(
            path, bus::Handlers{[](IDeployToolObserver::deployTool, const IncomingCall&,
                                   const std::string&, const plist::Dictionary&)
                                    -> IDeployToolObserver::deployTool::Reply { return {}; }}));
        if (registerWithDaemon &&
            !connection.call<deploytool::IDeployTool::addObserver>(
                {std::string(kDeployToolServiceName), std::string(kDeployToolObjectPath)},
                bus::ObjectPath{path})) {
            return 1;
        }
        std::printf("%s %s\n", connection.uniqueName().c_str(), path.c_str());
    }
    std::printf("ready\n");
    std::fflush(stdout);
    // Until the benchmark closes our input.
    const EventSource input = loop.waitReadable(STDIN_FILENO, [&] { loop.stop(); });
    return loop.run() < 0 ? 1 : 0;
}

// A process of another user holding a bus connection that never reads (python3-dbus
// without a main loop): its observers never answer.
class SilentProcess {
  public:
    SilentProcess() {
        SandboxProcess::Options options;
        options.user = &SandboxProcess::nobody();
        options.pipes = true;
        process_ = SandboxProcess::spawn({"/usr/bin/python3", "-c",
                                          "import dbus, time\n"
                                          "print(dbus.SystemBus().get_unique_name(), flush=True)\n"
                                          "time.sleep(1e6)\n"},
                                         options);
        uniqueName_ = process_.line(std::chrono::seconds(60)).value_or("");
    }
    const std::string& uniqueName() const { return uniqueName_; }

  private:
    SandboxProcess::Child process_;
    std::string uniqueName_;
};

double threadCpuMicroseconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

void BM_ProgressToObservers(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const int silentCount = static_cast<int>(state.range(1));
    SilentProcess silent;
    Responders observers(count, false, gSelf);
    auto connection = BusConnection::openSystem(RunLoop::main());
    if (!observers.ready() || silent.uniqueName().empty() || !connection) {
        state.SkipWithError("no bus");
        return;
    }
    DTDeployProcess process;
    DeployToolImpl service(*connection, &process);
    for (const auto& observer : observers.observers()) {
        service.addObserver(observer);
    }
    for (int i = 0; i < silentCount; ++i) {
        service.addObserver({silent.uniqueName(), "/silent/" + std::to_string(i)});
    }
    const auto& queue = service.notificationQueue();
    const auto liveInFlight = [&] { return queue.inFlight() - queue.inFlight(kNobody); };
    const plist::Dictionary info{
        {std::string(DTDeployProcessOperationNameKey), "DTDeployProcessOperationNameCopy"},
        {std::string(DTDeployProcessObjectPathKey),
         "/Library/Application Support/Zentu/bases/part3/b321.db"},
        {std::string(DTDeployProcessProgressKey), 42.5},
        {std::string(DTDeployProcessTypeKey), 0},
        {std::string(DTDeployProcessPIDKey), 4242},
    };
    double postMicroseconds = 0;
    const double cpuBefore = threadCpuMicroseconds();
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        const auto before = std::chrono::steady_clock::now();
        NotificationCenter::defaultCenter().post(DTDeployProcessProgressChangedNotification,
                                                 &process, info);
        postMicroseconds +=
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - before)
                .count();
        // Until every live observer has answered; the silent ones never do.
        while (liveInFlight() > 0) {
            sd_event_run(RunLoop::main().event(), UINT64_MAX);
        }
    }
    const double cpu = threadCpuMicroseconds() - cpuBefore;
    if (service.observers().size() != static_cast<std::size_t>(count + silentCount)) {
        state.SkipWithError("observers were dropped");
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["post_us"] = postMicroseconds / iterations;
    state.counters["cpu_us"] = cpu / iterations;
    XNTPOSIXSignalHandler* handler = XNTPOSIXSignalHandler::sharedHandler();
    if (handler != nullptr) {
        handler->removeAllInterceptedSignals();
    }
}
// 200 notifications a run: the silent observers' backlogs stay under their bound and their
// calls within the reply time-out, so they are present throughout.
BENCHMARK(BM_ProgressToObservers)
    ->ArgsProduct({{1, 10, 100}, {0, 1, 10}})
    ->ArgNames({"observers", "silent"})
    ->Iterations(200)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// isBusy and Peer.Ping, alternately, while the daemon installs with 100 observers.
struct UnderLoad {
    double isBusyMedian = 0;
    double pingMedian = 0;
    std::size_t samples = 0;
    int installs = 0;
};

UnderLoad measureDuringInstalls() {
    UnderLoad result;
    Responders observers(kObserversDuringInstall, true, gSelf);
    XNTAdminRights& rights = XNTAdminRights::sharedRights();
    if (!observers.ready() || !rights.obtain()) {
        return result;
    }
    const plist::Data form{{rights.externalForm()->begin(), rights.externalForm()->end()}};
    sd_bus* bus = gClient->connection().bus();
    std::vector<double> busy, pings;
    const auto elapsed = [](auto since) {
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - since)
            .count();
    };
    constexpr std::size_t kSamples = 2000;
    const auto giveUp = std::chrono::steady_clock::now() + 120s;
    while (busy.size() < kSamples && std::chrono::steady_clock::now() < giveUp) {
        if (gClient->install(form, false, gBundle, 4242) != true) {
            break;
        }
        ++result.installs;
        for (bool running = true; running && busy.size() < kSamples;) {
            auto before = std::chrono::steady_clock::now();
            running = gClient->isBusy().value_or(false);
            const double busyTime = elapsed(before);
            before = std::chrono::steady_clock::now();
            ping(bus);
            const double pingTime = elapsed(before);
            if (running) {
                busy.push_back(busyTime);
                pings.push_back(pingTime);
            }
        }
        while (gClient->isBusy().value_or(false)) {
            std::this_thread::sleep_for(1ms);
        }
    }
    if (busy.empty()) {
        return result;
    }
    std::sort(busy.begin(), busy.end());
    std::sort(pings.begin(), pings.end());
    result.samples = busy.size();
    result.isBusyMedian = busy[busy.size() / 2];
    result.pingMedian = pings[pings.size() / 2];
    return result;
}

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
            std::printf("isBusy / Peer.Ping round trip, idle: %.2f\n", busy->second / ping->second);
        }
    }

  private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char* argv[]) {
    RunLoop::markMainThread();
    if (argc == 4 && std::string(argv[1]) == "--respond") {
        return respond(std::atoi(argv[2]), std::string(argv[3]) == "register");
    }
    // A process that changed its uid may not read its own /proc/self/exe.
    gSelf = std::filesystem::canonical("/proc/self/exe");
    if (argc < 3 || getenv("SANDBOX") == nullptr) {
        std::fprintf(stderr,
                     "usage: tools/sandbox -- observer_fanout_bench DAEMON BUNDLE [options]\n");
        return 2;
    }
    const std::string daemonPath = argv[1];
    gBundle = argv[2];
    SandboxProcess::Options quiet;
    quiet.log = "/dev/null";
    SandboxProcess::Child daemon = SandboxProcess::spawn({daemonPath}, quiet);
    auto client = DeployToolClient::connect();
    bool serving = false;
    for (int attempt = 0; client && attempt < 1000 && !serving; ++attempt) {
        serving = client->isBusy().has_value();
        if (!serving) {
            std::this_thread::sleep_for(10ms);
        }
    }
    int status = 1;
    if (serving) {
        gClient = client.get();
        gDaemonName = client->connection().nameOwner(kDeployToolServiceName);
        argv[2] = argv[0];
        int count = argc - 2;
        benchmark::Initialize(&count, argv + 2);
        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();
        const UnderLoad load = measureDuringInstalls();
        if (load.samples > 0) {
            std::printf(
                "during %d installs with %d observers: isBusy %.0f us, Peer.Ping %.0f us "
                "(medians of %zu); ratio %.2f (goal: under 1.5)\n",
                load.installs, kObserversDuringInstall, load.isBusyMedian, load.pingMedian,
                load.samples, load.isBusyMedian / load.pingMedian);
            status = 0;
        } else {
            std::fprintf(stderr, "observer_fanout_bench: no install ran\n");
        }
    } else {
        std::fprintf(stderr, "observer_fanout_bench: the daemon did not come up\n");
    }
    daemon.signal(SIGTERM);
    daemon.wait(std::chrono::seconds(60));
    return status;
}
