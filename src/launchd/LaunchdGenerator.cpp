/*
 * Turns launch job files into systemd units inside one output folder. generatorMain picks the log
 * target and the paths from the arguments and the environment, runGenerator opens the output
 * folder, and a Generation then reads the overrides and after them the job folders in order,
 * writing and linking units as it goes. A refused job is logged and skipped; a failed write or
 * link marks the run failed, but the next jobs are still read. The read bounds and the set of
 * taken labels span all folders of a run, so the order of the folders matters.
 */
#include "launchd/LaunchdGenerator.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "commands/TransientUnit.h"
#include "fsenum/BoundedReads.h"
#include "launchd/JobOverrides.h"
#include "launchd/LaunchJobFile.h"
#include "launchd/LaunchdNames.h"
#include "platform/base/TrustedPathResolver.h"
#include "platform/base/UniqueFd.h"

namespace launchd {

namespace {

constexpr const char* kBindingFile = "50-launchctl.conf";

// Where the binding goes: the service itself (its command lines run inside it where no
// manager starts them), and every unit its command lines run in (by the prefix drop-in
// folder "NAME-.service.d", which applies to every unit whose name starts with "NAME-").
std::vector<std::string> bindingDropIns() {
    return {std::string(kServiceUnit) + ".d",
            std::string(TransientUnit::kNamePrefix) + ".service.d"};
}

// A variable that is set but empty gives the empty text, not the fallback. The callers here pass
// "" as the fallback, so unset and empty look the same to them.
std::string envOr(const char* name, std::string fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : fallback;
}

// O_EXCL turns an existing file or link of that name into a failure instead of overwriting it, so
// each unit name can be written once per output folder.
bool writeFile(int folder, const std::string& name, const std::string& text) {
    UniqueFd fd(
        ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
        return false;
    }
    std::size_t written = 0;
    // A write may take only part of the text: after 4096 of 10000 bytes the next turn starts at
    // offset 4096 with 5904 left. An interrupted call wrote nothing and is repeated.
    while (written < text.size()) {
        const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero counts as a failure too, since a call that makes no progress would otherwise keep
        // the loop turning forever.
        if (n <= 0) {
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    // No fsync: the manager's generator folders are in /run, made afresh at every reload.
    return true;
}

// "TARGET.wants/NAME" -> "../NAME", as systemctl enable would link it.
bool wantedBy(int folder, std::string_view target, const std::string& name) {
    const std::string wants = std::string(target) + ".wants";
    // The jobs of one target share this folder, so from the second job on it already exists and
    // EEXIST is no failure.
    if (::mkdirat(folder, wants.c_str(), 0755) != 0 && errno != EEXIST) {
        return false;
    }
    // The link's text is resolved from inside the .wants folder, hence the "../" back to where the
    // unit lies.
    return ::symlinkat(("../" + name).c_str(), folder, (wants + "/" + name).c_str()) == 0;
}

// One pass over the job folders. It refers to the caller's settings and log and borrows the output
// descriptor, so all three must outlive it. It serves a single run(), because labels_, reads_ and
// failed_ keep what they have gathered.
class Generation {
  public:
    Generation(const GeneratorSettings& settings, GeneratorLog& log, int output)
        : settings_(settings), log_(log), output_(output), reads_(DTAutorunBounds{}) {}

    int run() {
        std::string ignoredBecause;
        // The overrides come before any folder because readJob asks them whether a job gets its
        // links.
        overrides_ =
            JobOverrides::read(settings_.overrides, settings_.owners, reads_, &ignoredBecause);
        if (!ignoredBecause.empty()) {
            log_.line(LOG_WARNING, kJobRefusedMessage,
                      settings_.overrides + " is ignored: " + ignoredBecause,
                      {{"JOB_FILE", settings_.overrides}, {"REASON", ignoredBecause}});
        }
        for (const auto& folder : settings_.jobFolders) {
            readFolder(folder);
        }
        if (!reads_.complete()) {
            log_.line(LOG_WARNING, kJobRefusedMessage,
                      "the job folders hold more than the bounds of one reading; the jobs past "
                      "them are left out");
        }
        if (settings_.manager == Manager::System) {
            bindLaunchctl();
        }
        // Refused jobs, ignored overrides and reached bounds are only logged; the status is 1 only
        // after fail() was called.
        return failed_ ? 1 : 0;
    }

  private:
    // Gathers the names first and reads the jobs afterwards in sorted order, so that which of two
    // files with one label wins does not depend on the directory's own order: a.plist goes before
    // b.plist.
    void readFolder(const std::string& path) {
        // The system's folders are reached as the autorun list reaches them; a user's own
        // manager reads what that user may read anyway.
        UniqueFd folder =
            settings_.manager == Manager::System
                ? TrustedPathResolver::open(path, O_RDONLY | O_DIRECTORY).value_or(UniqueFd())
                : UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // A folder that cannot be opened counts as one without jobs and is not logged.
        if (!folder) {
            return;
        }
        // forEachEntry takes the folder's descriptor over, so a duplicate is made before the move;
        // the jobs are later opened relative to it.
        const int fd = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
        std::vector<std::string> names;
        reads_.forEachEntry(std::move(folder), [&](int, const DirectoryStream::Entry& entry) {
            const std::string name = entry.name;
            // Only entries known to be directories are dropped here. Links pass, and so does
            // DT_UNKNOWN, which some file systems report for everything. Hidden names such as
            // ".a.plist" are left out.
            if (entry.type != DT_DIR && name.ends_with(".plist") && !name.starts_with('.')) {
                names.push_back(name);
            }
            return true;
        });
        const UniqueFd listed(fd);
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            if (reads_.over()) {
                return;
            }
            readJob(listed.get(), path, name);
        }
    }

    // Does not touch failed_: one bad job file changes neither the other jobs nor the exit status.
    void refuse(const std::string& path, const std::string& why) {
        log_.line(LOG_WARNING, kJobRefusedMessage, path + " is not made a unit: " + why,
                  {{"JOB_FILE", path}, {"REASON", why}});
    }

    // Takes one file through name check, reading, conversion, label check, writing and linking,
    // and stops at the first step that fails. The label is claimed only after a successful
    // conversion, so a refused file does not block a later one with the same label.
    void readJob(int folder, const std::string& folderPath, const std::string& name) {
        const std::string path = folderPath + "/" + name;
        // The raw name is kept out of the log, where its bytes could garble the line; a fixed text
        // takes its place.
        if (!isJobFileName(name)) {
            refuse(folderPath + "/(a name that is no UTF-8 or holds control characters)",
                   "its name");
            return;
        }
        JobReading reading = readLaunchJob(folder, folderPath, name, settings_.owners, reads_);
        if (!reading.file) {
            refuse(path, reading.refusal);
            return;
        }
        UnitsForJob made = unitsForJob(*reading.file, settings_.manager, settings_.name);
        if (!made.units) {
            refuse(path, made.refusal);
            return;
        }
        const JobUnits& units = *made.units;
        if (settings_.manager == Manager::System && units.label == kServiceLabel) {
            log_.line(LOG_INFO, kJobRefusedMessage,
                      path +
                          " is the deployment service's own job: it runs as its package's unit " +
                          std::string(kServiceUnit),
                      {{"JOB_FILE", path}, {"LABEL", units.label}});
            return;
        }
        // insert reports false when the label is already there. The first file keeps its label
        // even if its job turns out disabled: with /Library/LaunchAgents read before the home
        // folder, a home job of the same label is refused.
        if (!labels_.insert(units.label).second) {
            refuse(path, "an earlier job file has its label " + units.label);
            return;
        }
        const std::string service = units.stem + ".service";
        const std::string timer = units.stem + ".timer";
        // The service is written for every job that gets here, the timer only when the job has
        // one. On failure the job is left without links.
        if (!writeFile(output_, service, units.service) ||
            (units.timer && !writeFile(output_, timer, *units.timer))) {
            fail("cannot write the units of " + path);
            return;
        }
        // Logged only once the units are written, and before the disabled check, so a disabled
        // job's notes appear too.
        for (const auto& note : units.notApplied) {
            log_.line(
                LOG_WARNING, kKeyNotAppliedMessage,
                units.label + ": " + note.key + " is not applied (" + note.reason + "), in " + path,
                {{"LABEL", units.label},
                 {"JOB_FILE", path},
                 {"KEY", note.key},
                 {"REASON", note.reason}});
        }
        // An override beats the job file either way: a job that says disabled but has an override
        // of false gets its links. A disabled job keeps its unit files and lacks only the links
        // that would start it.
        const bool disabled = overrides_.disabled(units.label).value_or(units.disabled);
        if (disabled) {
            return;
        }
        // The two links are independent: a job that starts at load and has a timer gets both, and
        // a job with neither gets units that nothing here starts.
        if ((units.startsAtLoad && !wantedBy(output_, bootTarget(settings_.manager), service)) ||
            (units.timer && !wantedBy(output_, kTimersTarget, timer))) {
            fail("cannot link the units of " + path);
        }
    }

    // When /bin/launchctl is another package's, the service and the units of its command
    // lines get ours at that name; when it is gone, that is said.
    void bindLaunchctl() {
        const std::string ours = settings_.root + std::string(kPackageLaunchctl);
        const std::string called = settings_.root + std::string(kLaunchctlName);
        struct stat oursStat {};
        struct stat calledStat {};
        if (::stat(ours.c_str(), &oursStat) != 0) {
            return;  // the package's tool is not there: nothing to bind
        }
        // stat follows links, so a link that leads nowhere counts as missing as well.
        if (::stat(called.c_str(), &calledStat) != 0) {
            log_.line(LOG_WARNING, kJobRefusedMessage,
                      std::string(kLaunchctlName) +
                          " is missing, so the deployment service's "
                          "command lines cannot load launch jobs; reinstall the package or run "
                          "\"update-alternatives --auto launchctl\"");
            return;
        }
        // Same device and inode mean that both names lead to one file, for example through a link,
        // so no binding is needed.
        if (oursStat.st_dev == calledStat.st_dev && oursStat.st_ino == calledStat.st_ino) {
            return;
        }
        // BindReadOnlyPaths takes the source first, then the place where it appears. Both are
        // written without settings_.root, which only moves the paths checked above.
        const std::string text =
            "# Automatically generated by " + std::string(settings_.name) + ": " +
            std::string(kLaunchctlName) +
            " is another package's,\n# so the deployment service's command lines get this "
            "package's at that name.\n[Service]\nBindReadOnlyPaths=" +
            std::string(kPackageLaunchctl) + ":" + std::string(kLaunchctlName) + "\n";
        // The first failure ends the method, so the line after the loop is logged only when both
        // drop-ins are in place.
        for (const auto& folder : bindingDropIns()) {
            if ((::mkdirat(output_, folder.c_str(), 0755) != 0 && errno != EEXIST) ||
                !writeFile(output_, folder + "/" + kBindingFile, text)) {
                fail("cannot write the launchctl drop-in " + folder);
                return;
            }
        }
        log_.line(
            LOG_INFO, kJobRefusedMessage,
            std::string(kLaunchctlName) + " is another package's: " + std::string(kServiceUnit) +
                " and its command lines get " + std::string(kPackageLaunchctl) + " at that name");
    }

    // Reads errno, so call it before anything else that could change it. It marks the run failed
    // but does not stop it.
    void fail(const std::string& what) {
        log_.line(LOG_ERR, kJobRefusedMessage, what + ": " + std::strerror(errno));
        failed_ = true;
    }

    const GeneratorSettings& settings_;
    GeneratorLog& log_;
    // Borrowed: runGenerator holds the descriptor and closes it after run() has returned.
    int output_;
    BoundedReads reads_;
    JobOverrides overrides_;
    std::set<std::string> labels_;
    bool failed_ = false;
};

}  // namespace

GeneratorLog::GeneratorLog(std::string_view name, Target target) : name_(name), target_(target) {
    if (target_ == Target::Kmsg) {
        kmsg_.reset(::open("/dev/kmsg", O_WRONLY | O_NOCTTY | O_CLOEXEC));
        // Without /dev/kmsg the target itself is switched, so line() does not write to an empty
        // kmsg_.
        if (!kmsg_) {
            target_ = Target::StandardError;
        }
    }
}

// Only the journal gets messageId and fields; the other targets print the message alone, so it
// must name the file and the reason by itself.
void GeneratorLog::line(int priority, std::string_view messageId, const std::string& message,
                        const std::vector<JournalField>& fields) {
    switch (target_) {
        case Target::Journal: {
            std::vector<JournalField> all = fields;
            all.push_back({"SYSLOG_IDENTIFIER", name_});
            journalSend(messageId, priority, message, all);
            return;
        }
        case Target::Kmsg: {
            // The number in front is facility and priority together: LOG_DAEMON is 24 and
            // LOG_WARNING 4, which gives "<28>". The text is built whole because each write to
            // /dev/kmsg makes a record of its own.
            const std::string text = "<" + std::to_string(LOG_DAEMON | priority) + ">" + name_ +
                                     "[" + std::to_string(::getpid()) + "]: " + message + "\n";
            [[maybe_unused]] const ssize_t ignored = ::write(kmsg_.get(), text.data(), text.size());
            return;
        }
        case Target::StandardError: {
            const std::string text = name_ + ": " + message + "\n";
            [[maybe_unused]] const ssize_t ignored =
                ::write(STDERR_FILENO, text.data(), text.size());
            return;
        }
    }
}

int runGenerator(const GeneratorSettings& settings, GeneratorLog& log) {
    const UniqueFd output(
        ::open(settings.outputFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!output) {
        log.line(LOG_ERR, kJobRefusedMessage,
                 "cannot open " + settings.outputFolder + ": " + std::strerror(errno));
        return 1;
    }
    return Generation(settings, log, output.get()).run();
}

int generatorMain(Manager manager, int argc, char** argv) {
    const bool system = manager == Manager::System;
    const std::string_view name = system ? kSystemGenerator : kUserGenerator;
    const std::string scope = envOr("SYSTEMD_SCOPE", "");
    GeneratorLog log(name, scope == "system" ? GeneratorLog::Target::Kmsg
                           : scope == "user" ? GeneratorLog::Target::Journal
                                             : GeneratorLog::Target::StandardError);
    if (argc != 2 && argc != 4) {
        log.line(LOG_ERR, kJobRefusedMessage,
                 "takes one output folder, or systemd's three (normal, early, late)");
        return 1;
    }
    if (envOr("SYSTEMD_IN_INITRD", "") == "1") {
        return 0;  // the initrd has no launch jobs
    }
    GeneratorSettings settings;
    settings.manager = manager;
    settings.name = name;
    // With systemd's three folders this is argv[3], the late one; with a single folder it is
    // argv[1].
    settings.outputFolder = argv[argc == 4 ? 3 : 1];
    settings.root = envOr("ZT_LAUNCHD_ROOT", "");
    if (system) {
        settings.jobFolders = {settings.root + std::string(kSystemJobs)};
        settings.overrides = settings.root + std::string(kSystemOverrides);
    } else {
        // A user manager runs with the user's HOME; without one there is no home to read.
        const std::string home = envOr("HOME", "");
        settings.jobFolders = {settings.root + std::string(kAgentJobs)};
        settings.owners = {::getuid()};
        // Without an absolute HOME only the shared agents folder is read, and no overrides path is
        // set.
        if (home.starts_with('/')) {
            settings.jobFolders.push_back(home + "/" + std::string(kHomeAgentJobs));
            settings.overrides = home + "/" + std::string(kHomeOverrides);
        }
    }
    return runGenerator(settings, log);
}

}  // namespace launchd
