// The systemd generators (systemd.generator(7)) that turn launch jobs into units, as
// systemd-sysv-generator turns init scripts into units: the system one reads
// /Library/LaunchDaemons, the user one /Library/LaunchAgents and the user's own
// ~/Library/LaunchAgents. They run at boot and at every daemon-reload, write into the
// manager's late folder (so that an administrator's own unit of the same name wins), link
// the jobs that start at load into the boot target and the timers into timers.target, and
// talk to no process: the system one logs to /dev/kmsg, the user one to the journal, each
// to standard error when not run by systemd.
//
// The system generator also makes sure the deployment service's command lines find this
// package's launchctl at /bin/launchctl: when that name is another package's, drop-ins bind
// ours there in the mount namespaces of the service and of the units its lines run in.
//
// ZT_LAUNCHD_ROOT, when set, is put in front of every path the generators read (tests run
// them on a tree of their own, as sysv-generator's SYSTEMD_SYSVINIT_PATH allows).
//
// Threading: single-threaded programs.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "launchd/LaunchJobUnits.h"
#include "platform/base/Journal.h"
#include "platform/base/UniqueFd.h"

namespace launchd {

// Where a generator's lines go, as systemd's own generators log.
class GeneratorLog {
  public:
    enum class Target { Kmsg, Journal, StandardError };

    GeneratorLog(std::string_view name, Target target);
    GeneratorLog(const GeneratorLog&) = delete;
    GeneratorLog& operator=(const GeneratorLog&) = delete;

    // One line at a syslog priority; the journal also gets the id and fields.
    void line(int priority, std::string_view messageId, const std::string& message,
              const std::vector<JournalField>& fields = {});

  private:
    std::string name_;
    Target target_;
    UniqueFd kmsg_;
};

struct GeneratorSettings {
    Manager manager = Manager::System;
    std::string_view name;
    std::string outputFolder;
    // Read in order: a label taken by an earlier job file is refused in a later one.
    std::vector<std::string> jobFolders;
    std::string overrides;
    // Who besides root may be able to change a job file (a user manager's user).
    std::vector<uid_t> owners;
    // Put in front of the launchctl paths checked for the service's drop-in.
    std::string root;
};

// Writes the units; 0 unless the output folder could not be written.
int runGenerator(const GeneratorSettings& settings, GeneratorLog& log);

// The program: argv is one output folder (tests) or systemd's three (normal, early, late).
int generatorMain(Manager manager, int argc, char** argv);

}  // namespace launchd
