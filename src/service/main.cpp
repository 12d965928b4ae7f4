// com.zentu.pro.deploy: the privileged deployment daemon.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "files/DTTemporaries.h"
#include "install/DTDeployProcess.h"
#include "observers/DTMountObserver.h"
#include "platform/base/Log.h"
#include "platform/base/ServiceNotifier.h"
#include "platform/loop/DispatchQueue.h"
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

}  // namespace

int main(int argc, char* argv[]) {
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
    // What copies of an earlier run left when it died: swept in the background, since a
    // folder a user can write may hold any amount, and a copy started meanwhile keeps its
    // own temporaries locked.
    BackgroundQueue::async([folders = DTDeployProcess::sharedInstance().temporaryFolders()] {
        DTTemporaries::sweep(folders);
    });
    if (!DeployToolImpl::run()) {
        NSLog("\u0441an't start service");
        finish(1);
    }
    finish(0);
}
