// deployctl's password prompt: polkit's text authentication agent (pkttyagent) started for
// this process, so that the prompt for a privileged command appears on the terminal where
// it was typed, as with pkexec or systemctl. --no-ask-password turns this off, and the
// calls then carry no allow-interactive-authorization flag: polkit answers without asking.
//
// Threading: main thread, before the bus is used.
#pragma once

#include <sys/types.h>

#include <memory>

class PolkitAgent {
  public:
    // Starts pkttyagent --process <this pid> --notify-fd N when interaction is
    // allowed, standard input is a terminal and this process is not root, and waits until
    // the agent has registered with polkitd (it closes N) or has given up. Null when no
    // agent is wanted or none could be started; the calls then go on without one.
    static std::unique_ptr<PolkitAgent> startIfWanted(bool interactionAllowed);

    PolkitAgent(const PolkitAgent&) = delete;
    PolkitAgent& operator=(const PolkitAgent&) = delete;
    // Ends the agent (SIGTERM) and waits for it, so that it restores the terminal first.
    ~PolkitAgent();

  private:
    explicit PolkitAgent(pid_t pid) : pid_(pid) {}
    pid_t pid_;
};
