// com.zentu.pro.deploy: the privileged deployment daemon.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "observers/DTMountObserver.h"
#include "platform/base/Log.h"
#include "platform/bus/AuthorityBusInterface.h"
#include "platform/bus/BusInterfaceXml.h"
#include "platform/bus/DeployToolBusInterface.h"
#include "platform/base/ServiceNotifier.h"
#include "platform/loop/RunLoop.h"
#include "service/DeployToolImpl.h"
#include "service/ServiceManagerLink.h"

namespace {

// Ends the process without static or thread_local destructors: a flow worker may still be
// handing work to the main run loop. Exit hooks that must run are registered with
// at_quick_exit.
[[noreturn]] void finish(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::quick_exit(status);
}

// --bus-introspect=INTERFACE: the interface file of one of the daemon's bus interfaces, as
// the package installs it, printed without touching a bus; "list" names them, one a line.
int busIntrospect(std::string_view wanted) {
    using namespace deploytool;
    const struct {
        std::string_view name;
        std::string (*document)();
    } interfaces[] = {
        {IDeployTool::name, &bus::interfaceDocument<IDeployTool>},
        {IDeployToolObserver::name, &bus::interfaceDocument<IDeployToolObserver>},
        {IDeployToolCallbackProxy::name, &bus::interfaceDocument<IDeployToolCallbackProxy>},
        {authority::AuthorityInterface::name,
         &bus::interfaceDocument<authority::AuthorityInterface>},
    };
    for (const auto& interface : interfaces) {
        if (wanted == "list") {
            std::printf("%.*s\n", static_cast<int>(interface.name.size()), interface.name.data());
        } else if (wanted == interface.name) {
            std::fputs(interface.document().c_str(), stdout);
            return 0;
        }
    }
    if (wanted == "list") {
        return 0;
    }
    std::fprintf(stderr, "no bus interface %.*s\n", static_cast<int>(wanted.size()), wanted.data());
    return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
    constexpr std::string_view kBusIntrospect = "--bus-introspect=";
    if (argc == 2 && std::string_view(argv[1]).starts_with(kBusIntrospect)) {
        return busIntrospect(std::string_view(argv[1]).substr(kBusIntrospect.size()));
    }
    // First of all, before any thread or child exists: the service manager's variables are
    // taken out of the environment, so that only this process speaks to the manager.
    ServiceNotifier::shared();
    // Whatever ends the process (a termination signal, the end of an uninstall) says so.
    at_quick_exit([] { ServiceNotifier::shared().stopping(ServiceManagerLink::kStoppingStatus); });
    // Before anything else: every thread made during start-up inherits the block, so the
    // termination signals reach only the signal handler.
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    sigaddset(&termination, SIGINT);
    pthread_sigmask(SIG_BLOCK, &termination, nullptr);

#if defined(__SANITIZE_ADDRESS__)
    // quick_exit skips the leak checker's own exit hook: it is run from here instead.
    at_quick_exit([] { __lsan_do_leak_check(); });
#endif
    RunLoop::markMainThread();
    // Before start-up: volumes already mounted are announced once the loop runs.
    DTMountObserver::load();
    NSLog("Execution path: %s", argc > 0 ? argv[0] : "");
    if (!DeployToolImpl::run()) {
        NSLog("\u0441an't start service");
        finish(1);
    }
    finish(0);
}
