// deployctl: the deploy tool's command-line client. It obtains the administrator right
// itself where an operation takes a form. The command line is checked in full before the
// bus is touched; failures are reported in words (or as JSON objects with --json), with
// the exit statuses of ErrorText.h. Its commands are the rows of DeployctlCommands.cpp.
#include <cstdio>
#include <string>
#include <vector>

#include "client/Deployctl.h"
#include "client/DeployctlCommandLine.h"
#include "client/ErrorText.h"
#include "platform/loop/RunLoop.h"
#include "rights/PolkitAgent.h"

int main(int argc, char* argv[]) {
    RunLoop::markMainThread();
    const std::vector<std::string> words(argv + 1, argv + argc);
    const auto line = DeployctlCommandLine::parse(words);
    switch (line.outcome()) {
        case DeployctlCommandLine::Outcome::Help:
            std::fputs(line.text().c_str(), stdout);
            return kExitSuccess;
        case DeployctlCommandLine::Outcome::UsageError:
            if (line.json()) {
                std::fprintf(stderr, "%s\n",
                             json::Object()
                                 .add("error", line.message())
                                 .add("exit", static_cast<int>(kExitUsage))
                                 .str()
                                 .c_str());
                return kExitUsage;
            }
            std::fputs(line.text().c_str(), stderr);
            return kExitUsage;
        case DeployctlCommandLine::Outcome::Run:
            break;
    }
    // Started before the first privileged call, so that polkit finds it registered.
    const auto agent =
        line.command()->mayPrompt() ? PolkitAgent::startIfWanted(line.askPassword()) : nullptr;
    return Deployctl::run(line);
}
