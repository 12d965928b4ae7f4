// Broker requests per second and latency per request, on one kept broker connection and on
// a new one for each request, next to a plain connect() to the same target socket. The
// broker runs on its own thread's loop; the target accepts and closes on another thread.
// Needs root (the authority); broker.sh runs it inside the sandbox, where the audit entries
// go to a journal socket as on a real system.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "broker/DTSocketServer.h"
#include "client/BrokerClient.h"
#include "platform/base/AuditTrail.h"
#include "rights/XNTAdminRights.h"
#include "platform/loop/RunLoop.h"

namespace {

namespace fs = std::filesystem;

class Setting {
  public:
    Setting() {
        char base[] = "/tmp/broker-bench-XXXXXX";
        if (::geteuid() != 0 || ::mkdtemp(base) == nullptr) {
            return;
        }
        base_ = base;
        authority_ = std::make_unique<Authority>((base_ / "auth").string());
        if (!authority_->prepareDirectory()) {
            return;
        }
        rights_ = std::make_unique<XNTAdminRights>(kXNTAdminRightsName, *authority_);
        startTarget();
        std::promise<bool> started;
        broker_ = std::thread([this, &started] {
            RunLoop::markMainThread();
            auto server = DTSocketServer::initWithLocalSocketPath(brokerPath(), *authority_);
            started.set_value(server != nullptr);
            if (server) {
                server->run();
                RunLoop::main().run();
            }
        });
        ready_ = started.get_future().get() && rights_->obtain(0);
    }
    ~Setting() {
        if (broker_.joinable()) {
            RunLoop::main().perform([] { RunLoop::main().stop(); });
            broker_.join();
        }
        if (acceptor_.joinable()) {
            stopping_ = true;
            ::shutdown(targetFd_, SHUT_RDWR);
            acceptor_.join();
            ::close(targetFd_);
        }
        if (!base_.empty()) {
            fs::remove_all(base_);
        }
    }

    bool ready() const { return ready_; }
    // Processor time the broker's thread has used so far, in microseconds.
    double brokerCpuMicroseconds() {
        clockid_t clock{};
        timespec ts{};
        if (pthread_getcpuclockid(broker_.native_handle(), &clock) != 0 ||
            clock_gettime(clock, &ts) != 0) {
            return 0;
        }
        return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
    }
    std::string brokerPath() const { return (base_ / "broker").string(); }
    std::string targetPath() const { return (base_ / "target").string(); }
    XNTAdminRights& rights() { return *rights_; }
    const Authority& authority() const { return *authority_; }

  private:
    // A target with a roomy backlog, so neither side of the comparison waits on it (nor
    // finds it full while the acceptor waits for a processor).
    void startTarget() {
        targetFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, targetPath().c_str(), sizeof address.sun_path - 1);
        if (::bind(targetFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(targetFd_, SOMAXCONN) != 0) {
            return;
        }
        acceptor_ = std::thread([this] {
            while (!stopping_) {
                const int fd = ::accept(targetFd_, nullptr, nullptr);
                if (fd >= 0) {
                    ::close(fd);
                }
            }
        });
    }

    fs::path base_;
    std::unique_ptr<Authority> authority_;
    std::unique_ptr<XNTAdminRights> rights_;
    std::thread broker_;
    std::thread acceptor_;
    int targetFd_ = -1;
    std::atomic<bool> stopping_{false};
    bool ready_ = false;
};

Setting& setting() {
    static Setting instance;
    return instance;
}

void BM_BrokerRequest(benchmark::State& state) {
    if (!setting().ready()) {
        state.SkipWithError("needs root for the authority directory");
        return;
    }
    BrokerClient client(setting().brokerPath(), setting().rights());
    const std::string target = setting().targetPath();
    const double cpuBefore = setting().brokerCpuMicroseconds();
    for (auto _ : state) {
        Error error;
        auto handle = client.connectedSocket(target, &error);
        if (!handle) {
            state.SkipWithError(error.describe().c_str());
            return;
        }
        benchmark::DoNotOptimize(handle->fileDescriptor());
    }
    state.SetItemsProcessed(state.iterations());
    // What the broker spends on a request, which the machine's load does not stretch.
    state.counters["broker_cpu_us"] = benchmark::Counter(
        (setting().brokerCpuMicroseconds() - cpuBefore) / static_cast<double>(state.iterations()));
}

void BM_BrokerRequestNewConnection(benchmark::State& state) {
    if (!setting().ready()) {
        state.SkipWithError("needs root for the authority directory");
        return;
    }
    const std::string target = setting().targetPath();
    const double cpuBefore = setting().brokerCpuMicroseconds();
    for (auto _ : state) {
        BrokerClient client(setting().brokerPath(), setting().rights());
        Error error;
        auto handle = client.connectedSocket(target, &error);
        if (!handle) {
            state.SkipWithError(error.describe().c_str());
            return;
        }
        benchmark::DoNotOptimize(handle->fileDescriptor());
    }
    state.SetItemsProcessed(state.iterations());
    // What the broker spends on a request, which the machine's load does not stretch.
    state.counters["broker_cpu_us"] = benchmark::Counter(
        (setting().brokerCpuMicroseconds() - cpuBefore) / static_cast<double>(state.iterations()));
}

void BM_PlainConnect(benchmark::State& state) {
    if (!setting().ready()) {
        state.SkipWithError("needs root for the authority directory");
        return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, setting().targetPath().c_str(), sizeof address.sun_path - 1);
    for (auto _ : state) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            state.SkipWithError("connect failed");
            return;
        }
        ::close(fd);
    }
    state.SetItemsProcessed(state.iterations());
}

// What two parts of the broker's work cost on their own, on the benchmark's thread: the check
// of the request's form (src/rights), and the audit entry of a hand-out.
void BM_FormCheck(benchmark::State& state) {
    if (!setting().ready()) {
        state.SkipWithError("needs root for the authority directory");
        return;
    }
    const auto& form = *setting().rights().externalForm();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            XNTAdminRights::checkExternalForm({form.data(), form.size()}, setting().authority()));
    }
}

void BM_AuditEntry(benchmark::State& state) {
    for (auto _ : state) {
        audit::record(audit::kBrokerConnection, LOG_NOTICE, "socket /run/x handed to uid 0",
                      {0, ::getpid(), {}}, "connectSocket", "/run/x", "handed-out");
    }
}

BENCHMARK(BM_BrokerRequest)->UseRealTime();
BENCHMARK(BM_BrokerRequestNewConnection)->UseRealTime();
BENCHMARK(BM_PlainConnect)->UseRealTime();
BENCHMARK(BM_FormCheck);
BENCHMARK(BM_AuditEntry);

}  // namespace

BENCHMARK_MAIN();
