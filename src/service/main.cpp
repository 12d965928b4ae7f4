// com.zentu.pro.deploy: the privileged deployment daemon.
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "service/DeployToolImpl.h"

int main(int argc, char* argv[]) {
    RunLoop::markMainThread();
    NSLog("Execution path: %s", argc > 0 ? argv[0] : "");
    if (!DeployToolImpl::run()) {
        NSLog("\u0441an't start service");
        return 1;
    }
    return 0;
}
