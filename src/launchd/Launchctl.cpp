/*
 * Carries out launchctl commands against systemd: load, unload, start, stop, remove and list act
 * on the "launchd-LABEL" units of a manager, while bsexec and asuser run a command in a user's
 * session. Arguments go through run to one method per command; the commands on jobs settle on a
 * Target (the system manager or one user's), connect to it and return an exit status. The unit
 * texts built here are never written out: a load reads the job file for its label, stem and notes,
 * then reloads the manager so that its generator makes the real units, and only then starts them.
 * Override files must therefore be written before a reload, and units looked up after it.
 */
#include "launchd/Launchctl.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>

#include "fsenum/BoundedReads.h"
#include "launchd/JobOverrides.h"
#include "launchd/LaunchJobFile.h"
#include "launchd/LaunchJobUnits.h"
#include "launchd/LaunchdNames.h"
#include "launchd/SessionEnvironment.h"
#include "platform/base/Journal.h"
#include "platform/base/TrustedPathResolver.h"
#include "platform/base/UniqueFd.h"
#include "platform/bus/SystemdManager.h"

namespace launchd {

namespace {

constexpr const char* kUsage =
    "usage: launchctl load [-w] [-F] PATH...\n"
    "       launchctl unload [-w] PATH...\n"
    "       launchctl remove LABEL\n"
    "       launchctl start LABEL | stop LABEL\n"
    "       launchctl list [LABEL]\n"
    "       launchctl bsexec PID COMMAND [ARG]...\n"
    "       launchctl asuser UID COMMAND [ARG]...\n";

// A manager: the system's, or the user manager of uid.
struct Target {
    // With these defaults a plain Target{} is the system manager, and its home stays empty because
    // only the user branch of overrides() reads it.
    Manager manager = Manager::System;
    uid_t uid = 0;
    std::string home;

    // Leaves home out because userTarget derives it from uid. Two paths for the same manager thus
    // compare equal and land in one group in loadOrUnload, and the system's group comes before the
    // users' if System orders first.
    bool operator<(const Target& other) const {
        return std::pair(manager, uid) < std::pair(other.manager, other.uid);
    }
    std::string describe() const {
        return manager == Manager::System ? std::string("the system manager")
                                          : "the user manager of uid " + std::to_string(uid);
    }
    std::string systemctl() const {
        return manager == Manager::System ? "systemctl" : "systemctl --user";
    }
    // Goes into the units' first comment and also into the "journalctl -t" hint of loadJob, so it
    // has to be the identifier under which the generator logs.
    std::string generator() const {
        return std::string(manager == Manager::System ? kSystemGenerator : kUserGenerator);
    }
    std::string overrides() const {
        return manager == Manager::System ? std::string(kSystemOverrides)
                                          : home + "/" + std::string(kHomeOverrides);
    }
    // Handed to both readLaunchJob and JobOverrides::read, so a change here alters how job files
    // and override files are read alike.
    std::vector<uid_t> owners() const {
        return manager == Manager::System ? std::vector<uid_t>{} : std::vector<uid_t>{uid};
    }
};

// HOME counts only for the caller's own uid and only when it is an absolute path; for another uid
// it would name the wrong folder, so the password database decides. The result is empty when there
// is no entry, which callers have to expect.
std::string homeOf(uid_t uid) {
    if (uid == ::getuid()) {
        if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
            return home;
        }
    }
    const struct passwd* entry = ::getpwuid(uid);
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

Target userTarget(uid_t uid) {
    return {Manager::User, uid, homeOf(uid)};
}

// Where commands by label act: root's in the system manager, anyone else's in their own.
Target labelTarget() {
    // The real uid decides. Root therefore reaches only system jobs by label; for a user's jobs it
    // has to go through "asuser UID launchctl ...", which runs the command again as part of that
    // session.
    return ::getuid() == 0 ? Target{} : userTarget(::getuid());
}

// A job on the command line, read and made into units as the generator will make them.
struct Job {
    Target target;
    LaunchJobFile file;
    JobUnits units;
};

// Each command method returns the exit status for the process, 0 for success. Where several jobs
// are handled, std::max keeps the highest status, so a later success cannot hide an earlier
// failure.
class Launchctl {
  public:
    Launchctl(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

    // The number of arguments is part of the match for list, remove, start and stop: "start"
    // without a label matches no branch and ends in the usage error. The methods for load, unload,
    // bsexec and asuser check their own arguments.
    int run(const std::vector<std::string>& arguments) {
        if (arguments.empty()) {
            err_ << kUsage;
            return kExitUsage;
        }
        const std::string& command = arguments.front();
        const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
        if (command == "load" || command == "unload") {
            return loadOrUnload(command == "load", rest);
        }
        if (command == "help") {
            out_ << kUsage;
            return 0;
        }
        if (command == "bsexec" || command == "asuser") {
            return session(command == "bsexec", rest);
        }
        if (command == "list" && rest.size() <= 1) {
            return rest.empty() ? list() : listOne(rest.front());
        }
        if ((command == "remove" || command == "start" || command == "stop") && rest.size() == 1) {
            return byLabel(command, rest.front());
        }
        err_ << "launchctl: unknown command or wrong arguments: " << command << "\n" << kUsage;
        return kExitUsage;
    }

  private:
    void say(const std::string& message) { err_ << "launchctl: " << message << "\n"; }

    // Writes one journal entry per act, with fields that can be filtered on. UNIT is left out when
    // the label yields no stem, and JOB_FILE when the path is empty, as it is for commands given a
    // label instead of a file.
    static void record(int priority, std::string_view operation, const std::string& label,
                       const std::string& path, std::string_view outcome,
                       const std::string& message, const Target& target) {
        std::vector<JournalField> fields = {{"SYSLOG_IDENTIFIER", "launchctl"},
                                            {"OPERATION", std::string(operation)},
                                            {"LABEL", label},
                                            {"OUTCOME", std::string(outcome)},
                                            {"MANAGER", target.describe()},
                                            {"CALLER_UID", std::to_string(::getuid())},
                                            {"CALLER_PID", std::to_string(::getpid())}};
        if (const auto stem = unitStem(label)) {
            fields.push_back({"UNIT", *stem + ".service"});
        }
        if (!path.empty()) {
            fields.push_back({"JOB_FILE", path});
        }
        journalSend(kJobActMessage, priority, message, fields);
    }

    // Returns null after having said why, so callers only need to return kExitFailed. The text in
    // what completes the sentence "cannot ...", for example "cannot load PATH: ...".
    std::unique_ptr<SystemdManager> connect(const Target& target, const std::string& what) {
        SystemdError error;
        std::unique_ptr<SystemdManager> manager;
        if (target.manager == Manager::System) {
            manager = SystemdManager::connectSystem(&error);
        } else {
            // The caller's XDG_RUNTIME_DIR describes only the caller's own session, so for another
            // uid the conventional path is built instead: uid 1000 gives
            // /run/user/1000/systemd/private.
            const std::string runtime = target.uid == ::getuid() && std::getenv("XDG_RUNTIME_DIR")
                                            ? std::string(std::getenv("XDG_RUNTIME_DIR"))
                                            : "/run/user/" + std::to_string(target.uid);
            const std::string socket = runtime + "/systemd/private";
            struct stat st {};
            // Looking for the socket before connecting lets the message say that no user manager
            // is running and how to get into the session, instead of passing on a bare connection
            // error.
            if (::stat(socket.c_str(), &st) != 0) {
                error = {"ENOENT", "no systemd user manager runs for uid " +
                                       std::to_string(target.uid) + " (there is no " + socket +
                                       "); as root, run \"launchctl asuser UID launchctl ...\""};
            } else {
                manager = SystemdManager::connectPrivate(socket, &error);
            }
        }
        if (!manager) {
            say("cannot " + what + ": " + error.message);
        }
        return manager;
    }

    // The manager a job file belongs to, by its folder; nothing (said why) for other places.
    std::optional<Target> targetOfPath(const std::filesystem::path& path) {
        // The folder is compared as text, so the path must already be absolute and normalized, as
        // loadOrUnload makes it. Only files directly in a job folder match, not those in
        // subfolders.
        const std::string folder = path.parent_path().string();
        if (folder == kSystemJobs) {
            if (::getuid() != 0) {
                say(path.string() + ": loading and unloading system jobs needs root");
                return std::nullopt;
            }
            return Target{};
        }
        // An agent goes to its user's manager: the caller's, or for root the session's.
        Target target = userTarget(::getuid() == 0 ? sessionUser() : ::getuid());
        // The test for an empty home matters: without it, a user with no known home would match a
        // folder directly under the root directory.
        if (folder == kAgentJobs ||
            (!target.home.empty() && folder == target.home + "/" + std::string(kHomeAgentJobs))) {
            return target;
        }
        say(path.string() + ": only jobs in " + std::string(kSystemJobs) + ", " +
            std::string(kAgentJobs) + " and ~/" + std::string(kHomeAgentJobs) + " become units");
        return std::nullopt;
    }

    // Reads the job at path for its manager; nothing (said why) when it is refused.
    std::optional<Job> readJob(const std::filesystem::path& path, const Target& target,
                               bool quiet) {
        const std::string folderPath = path.parent_path().string();
        // The file is then read by name relative to this open descriptor, so the folder that was
        // checked and the folder that is read are the same one. The system folder goes through
        // TrustedPathResolver, a user's folder through a plain open.
        const UniqueFd folder =
            target.manager == Manager::System
                ? TrustedPathResolver::open(folderPath, O_RDONLY | O_DIRECTORY).value_or(UniqueFd())
                : UniqueFd(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        BoundedReads reads{DTAutorunBounds{}};
        JobReading reading = folder
                                 ? readLaunchJob(folder.get(), folderPath, path.filename().string(),
                                                 target.owners(), reads)
                                 : JobReading{std::nullopt, "its folder cannot be opened"};
        if (!reading.file) {
            // Quiet silences only a failure to read the file, which is an expected case for
            // unload. A file that reads well but cannot become units is reported either way.
            if (!quiet) {
                say(path.string() + ": " + reading.refusal);
            }
            return std::nullopt;
        }
        // Made with the same manager and generator name as the target's, to learn the stem,
        // whether there is a timer, whether the job starts at load and which keys are not applied.
        // The unit texts in the result are not used by these commands.
        UnitsForJob made = unitsForJob(*reading.file, target.manager, target.generator());
        if (!made.units) {
            say(path.string() + ": " + made.refusal);
            return std::nullopt;
        }
        return Job{target, std::move(*reading.file), std::move(*made.units)};
    }

    // Works in two passes. The first reads every path and groups the jobs by manager; the second
    // handles each group over one connection. A path that fails in the first pass raises the
    // status but does not keep the others from being handled.
    int loadOrUnload(bool load, const std::vector<std::string>& arguments) {
        bool write = false;
        bool force = false;
        std::vector<std::filesystem::path> paths;
        for (const auto& argument : arguments) {
            if (argument == "-w") {
                // Options may stand anywhere among the paths and hold for all of them: "load
                // a.plist -w b.plist" enables both jobs.
                write = true;
            } else if (argument == "-F" && load) {
                // Accepted for load only; "unload -F" falls through to the unknown option branch
                // and ends before anything has been touched.
                force = true;
            } else if (argument.starts_with('-')) {
                err_ << "launchctl: unknown option " << argument << "\n" << kUsage;
                return kExitUsage;
            } else {
                // Makes the path fit for the text comparisons in targetOfPath and with a unit's
                // SourcePath. From /x, "a/../b.plist" becomes /x/b.plist. Symbolic links are not
                // resolved.
                paths.push_back(std::filesystem::absolute(argument).lexically_normal());
            }
        }
        if (paths.empty()) {
            err_ << kUsage;
            return kExitUsage;
        }
        int status = 0;
        std::map<Target, std::vector<Job>> jobs;
        for (const auto& path : paths) {
            const auto target = targetOfPath(path);
            if (!target) {
                status = std::max(status, kExitFailed);
                continue;
            }
            // For unload a missing file is no error yet, since its unit may still be running;
            // readJob stays quiet about it and unloadGone looks for the unit instead.
            auto job = readJob(path, *target, /*quiet=*/!load);
            if (!job && !load) {
                status = std::max(status, unloadGone(path, *target));
                continue;
            }
            if (!job) {
                status = kExitFailed;
                continue;
            }
            // Neither load nor unload may act on this label, because the service runs under the
            // package's own unit and not under a generated one. The path is skipped with a message
            // and leaves the status as it was.
            if (job->target.manager == Manager::System && job->units.label == kServiceLabel) {
                say(job->units.label +
                    " is the deployment service's own job: it runs as its "
                    "package's unit " +
                    std::string(kServiceUnit));
                continue;
            }
            // A key that is not applied is only a warning, told to the user and to the journal;
            // the job still goes on and the status does not change.
            for (const auto& note : job->units.notApplied) {
                say(job->units.label + ": " + note.key + " is not applied (" + note.reason + ")");
                journalSend(kKeyNotAppliedMessage, LOG_WARNING,
                            job->units.label + ": " + note.key + " is not applied (" + note.reason +
                                "), in " + job->file.path,
                            {{"SYSLOG_IDENTIFIER", "launchctl"},
                             {"LABEL", job->units.label},
                             {"JOB_FILE", job->file.path},
                             {"KEY", note.key},
                             {"REASON", note.reason}});
            }
            // One group per manager means one connection for all of its jobs and, for load, one
            // reload before any of them is started.
            jobs[*target].push_back(std::move(*job));
        }
        for (auto& [target, group] : jobs) {
            status = std::max(status, load ? loadJobs(target, group, write, force)
                                           : unloadJobs(target, group, write));
        }
        return status;
    }

    // Writes the overrides of a group when -w asks for it.
    bool writeOverrides(const Target& target, const std::vector<Job>& group, bool disabled) {
        // The file is read, changed and written back as a whole, so that the overrides of labels
        // outside the group are carried along. One write covers the entire group.
        BoundedReads reads{DTAutorunBounds{}};
        JobOverrides overrides = JobOverrides::read(target.overrides(), target.owners(), reads);
        for (const auto& job : group) {
            overrides.setDisabled(job.units.label, disabled);
        }
        Error error;
        if (!overrides.write(target.overrides(), &error)) {
            say("cannot write " + target.overrides() + ": " + error.describe());
            return false;
        }
        return true;
    }

    int loadJobs(const Target& target, const std::vector<Job>& group, bool write, bool force) {
        auto manager = connect(target, "load " + group.front().file.path);
        // The order counts. Connecting comes first, so that an unreachable manager leaves the
        // overrides unchanged; the overrides are written next, so that whatever the reload runs
        // finds the new values on disk.
        if (!manager || (write && !writeOverrides(target, group, false))) {
            return kExitFailed;
        }
        SystemdError error;
        // A reload makes systemd run its generators again, which is how a new or edited job file
        // turns into a unit. Without it loadJob would find no unit, or the one from before the
        // edit.
        if (!manager->reload(&error)) {
            say("cannot reload " + target.describe() + ": " + error.message);
            return kExitFailed;
        }
        BoundedReads reads{DTAutorunBounds{}};
        const JobOverrides overrides =
            JobOverrides::read(target.overrides(), target.owners(), reads);
        int status = 0;
        for (const auto& job : group) {
            // Both -F and -w get past the disabled check, but only -w has changed the override
            // file, so -F holds for this one load.
            status = std::max(status, loadJob(*manager, target, job, overrides, force || write));
        }
        return status;
    }

    int loadJob(SystemdManager& manager, const Target& target, const Job& job,
                const JobOverrides& overrides, bool enable) {
        const std::string& label = job.units.label;
        const std::string service = job.units.stem + ".service";
        // systemd can hand back an object even for a name with no unit file, so having one proves
        // little; LoadState has to be "loaded". A failed lookup gives an empty state and takes the
        // same failure branch.
        const auto object = manager.loadUnit(service);
        const auto state =
            object ? manager.stringProperty(*object, "Unit", "LoadState") : std::nullopt;
        if (state != "loaded") {
            const bool masked = state == "masked";
            say(label + ": " + target.describe() +
                (masked ? " has " + service + " masked"
                        : " has no unit for it after a reload (\"journalctl -t " +
                              target.generator() + "\" says why)"));
            record(LOG_WARNING, "load", label, job.file.path, "failed",
                   "launchctl load of " + label + " failed: no loaded unit " + service, target);
            return masked ? kExitDisabled : kExitFailed;
        }
        // An override wins over the job's own Disabled key, which counts only when the label has
        // no override. With Disabled true in the file and an override of false, value_or yields
        // false and the job loads.
        if (!enable && overrides.disabled(label).value_or(job.units.disabled)) {
            say(label +
                " is disabled: \"launchctl load -w\" enables it, \"launchctl load -F\" "
                "loads it this once");
            return kExitDisabled;
        }
        // The timer comes before the service. The list may be empty: a job with neither start
        // times nor a start at load is only made known to the manager, and still counts as loaded.
        std::vector<std::string> starts;
        if (job.units.timer) {
            starts.push_back(job.units.stem + ".timer");
        }
        if (job.units.startsAtLoad) {
            starts.push_back(service);
        }
        for (const auto& unit : starts) {
            SystemdError error;
            // An empty result means the request itself failed and error says why; a result other
            // than "done" means the start job was queued but ended differently. Either way the
            // load of this job ends here, so a timer that fails keeps its service from being
            // tried.
            const auto result = manager.startUnit(unit, &error);
            if (result != "done") {
                const std::string why = result ? "its start job ended " + *result : error.message;
                say(label + ": " + unit + " did not start (" + why + "; see \"" +
                    target.systemctl() + " status " + unit + "\")");
                record(LOG_ERR, "load", label, job.file.path, "failed",
                       "launchctl load of " + label + ": " + unit + " did not start: " + why,
                       target);
                return error.is(kUnitMasked) ? kExitDisabled : kExitFailed;
            }
        }
        record(LOG_INFO, "load", label, job.file.path, "loaded",
               "launchctl loaded " + label + " as " + service + " in " + target.describe(), target);
        return 0;
    }

    // Stops the job's units; 113 when the manager has no such job.
    int stopJob(SystemdManager& manager, const Target& target, const std::string& label,
                const std::string& stem, std::string_view operation, const std::string& path) {
        SystemdError error;
        // Stopped first, so that the timer cannot set off the service again while that is being
        // stopped. Its outcome is ignored because many jobs have no timer; the service alone
        // decides whether the job exists.
        manager.stopUnit(stem + ".timer", nullptr);
        const auto result = manager.stopUnit(stem + ".service", &error);
        if (!result) {
            const bool missing = error.is(kNoSuchUnit);
            say(missing ? "could not find the job " + label + " in " + target.describe()
                        : "cannot stop " + label + ": " + error.message);
            return missing ? kExitNoSuchJob : kExitFailed;
        }
        // Clears a failed state left by the last run, which would otherwise keep the stopped unit
        // in the manager's memory and in its list of failed units.
        manager.resetFailedUnit(stem + ".service", nullptr);
        record(LOG_INFO, operation, label, path, "stopped",
               "launchctl " + std::string(operation) + " stopped " + label + " in " +
                   target.describe(),
               target);
        return 0;
    }

    int unloadJobs(const Target& target, const std::vector<Job>& group, bool write) {
        auto manager = connect(target, "unload " + group.front().file.path);
        if (!manager) {
            return kExitFailed;
        }
        int status = 0;
        for (const auto& job : group) {
            // A job that cannot be stopped does not hold up the others: results of 0, 113 and 0
            // give 113 for the group.
            status = std::max(status, stopJob(*manager, target, job.units.label, job.units.stem,
                                              "unload", job.file.path));
        }
        if (write) {
            SystemdError error;
            // If the overrides cannot be written, the reload is not tried and error stays empty.
            // The message test below tells the two cases apart, since writeOverrides has already
            // said its own reason.
            if (!writeOverrides(target, group, true) || !manager->reload(&error)) {
                if (!error.message.empty()) {
                    say("cannot reload " + target.describe() + ": " + error.message);
                }
                return kExitFailed;
            }
        }
        return status;
    }

    // unload of a file that is gone or unreadable: the unit that was made from it, found by
    // its SourcePath, is stopped, and a reload lets it go.
    int unloadGone(const std::filesystem::path& path, const Target& target) {
        auto manager = connect(target, "unload " + path.string());
        if (!manager) {
            return kExitFailed;
        }
        // Without the file there is no label to go by, so the search runs over the manager's own
        // units with the launchd prefix and compares the path each was made from. The label is
        // then taken back out of the unit's name.
        const auto rows =
            manager->listUnitsByPatterns({}, {std::string(kUnitPrefix) + "*.service"});
        for (const auto& row : rows.value_or(std::vector<SystemdManager::UnitRow>{})) {
            const auto label = labelOfUnit(row.name);
            if (label &&
                manager->stringProperty(row.objectPath, "Unit", "SourcePath") == path.string()) {
                const int status =
                    stopJob(*manager, target, *label, *unitStem(*label), "unload", path.string());
                // Comes after the stop: the generator runs again, finds no job file and makes no
                // unit. The result of the stop is what gets returned, whether or not the reload
                // succeeds.
                manager->reload(nullptr);
                return status;
            }
        }
        say(path.string() + ": there is no such job file, and no loaded job came from it");
        return kExitNoSuchJob;
    }

    // Works from the label alone, without reading a job file, so it reaches a unit whose file has
    // since been deleted.
    int byLabel(const std::string& command, const std::string& label) {
        const Target target = labelTarget();
        // Answered before any connection is made, so the service can remove itself without the
        // manager and without its own unit being stopped under it.
        if (command == "remove" && target.manager == Manager::System && label == kServiceLabel) {
            // The self-removal's own line: the process ends itself next, and its unit and
            // files belong to the package.
            record(LOG_NOTICE, "remove", label, "", "left-to-package",
                   "launchctl remove " + label + ": the deployment service's unit " +
                       std::string(kServiceUnit) +
                       " is left to its package; the service ends itself",
                   target);
            return 0;
        }
        // A label that cannot be turned into a unit name cannot have a job either, so it is
        // reported as not found and not as a usage error.
        const auto stem = unitStem(label);
        if (!stem) {
            say("could not find the job " + label);
            return kExitNoSuchJob;
        }
        auto manager = connect(target, command + " " + label);
        if (!manager) {
            return kExitFailed;
        }
        if (command == "start") {
            SystemdError error;
            const auto result = manager->startUnit(*stem + ".service", &error);
            if (result == "done") {
                record(LOG_INFO, "start", label, "", "started", "launchctl started " + label,
                       target);
                return 0;
            }
            say(result ? label + ": its start job ended " + *result
                       : "cannot start " + label + ": " + error.message);
            return error.is(kNoSuchUnit)   ? kExitNoSuchJob
                   : error.is(kUnitMasked) ? kExitDisabled
                                           : kExitFailed;
        }
        // Shared by stop and remove; for now the only difference is the operation named in the
        // journal.
        const int status = stopJob(*manager, target, label, *stem, command, "");
        if (command == "remove" && status == 0) {
            // A job whose file is gone goes with the reload; one whose file stays is
            // stopped until it is loaded again, or the next boot.
            SystemdError error;
            if (!manager->reload(&error)) {
                say("cannot reload " + target.describe() + ": " + error.message);
                return kExitFailed;
            }
        }
        return status;
    }

    struct Listing {
        std::optional<std::uint32_t> pid;
        std::int32_t status = 0;
    };

    // Gives nothing unless the unit is really loaded, since systemd can return an object for an
    // unknown name as well. Both list and listOne rely on this to leave out or refuse such jobs.
    std::optional<Listing> listing(SystemdManager& manager, const std::string& unit) {
        const auto object = manager.loadUnit(unit);
        if (!object || manager.stringProperty(*object, "Unit", "LoadState") != "loaded") {
            return std::nullopt;
        }
        Listing entry;
        const auto pid = manager.uint32Property(*object, "Service", "MainPID");
        // systemd reports a MainPID of 0 when no main process is running; the pid is then left
        // empty and list prints "-".
        if (pid && *pid != 0) {
            entry.pid = *pid;
        }
        const auto status = manager.int32Property(*object, "Service", "ExecMainStatus").value_or(0);
        // Codes 2 and 3 mark an end by signal. A status of 9 with code 2 is shown as -9, while a
        // status of 1 with code 1 stays 1. A property that cannot be read counts as 0.
        const auto code = manager.int32Property(*object, "Service", "ExecMainCode").value_or(0);
        // As launchd shows it: the exit status, or the signal that ended the job negated.
        entry.status = code == 2 || code == 3 ? -status : status;
        return entry;
    }

    int list() {
        const Target target = labelTarget();
        auto manager = connect(target, "list the jobs");
        if (!manager) {
            return kExitFailed;
        }
        SystemdError error;
        // Asks for unit files instead of loaded units, because systemd may drop an idle unit from
        // memory and the job would then be missing from the list.
        const auto files =
            manager->listUnitFilesByPatterns({}, {std::string(kUnitPrefix) + "*.service"}, &error);
        if (!files) {
            say("cannot list the jobs: " + error.message);
            return kExitFailed;
        }
        // Keyed by label, so the rows come out sorted however the manager orders its files.
        std::map<std::string, Listing> rows;
        for (const auto& [file, state] : *files) {
            // The manager gives full paths and only the last part is the unit's name. Without a
            // slash, rfind gives npos and adding 1 wraps to 0, which keeps the whole string.
            const std::string unit = file.substr(file.rfind('/') + 1);
            const auto label = labelOfUnit(unit);
            if (label) {
                if (auto entry = listing(*manager, unit)) {
                    rows.emplace(*label, *entry);
                }
            }
        }
        out_ << "PID\tStatus\tLabel\n";
        for (const auto& [label, entry] : rows) {
            out_ << (entry.pid ? std::to_string(*entry.pid) : "-") << "\t" << entry.status << "\t"
                 << label << "\n";
        }
        return 0;
    }

    int listOne(const std::string& label) {
        const Target target = labelTarget();
        const auto stem = unitStem(label);
        auto manager = connect(target, "list " + label);
        if (!manager) {
            return kExitFailed;
        }
        // An entry exists only if there is a stem, so the later use of *stem is covered by the
        // check on entry.
        const auto entry = stem ? listing(*manager, *stem + ".service") : std::nullopt;
        if (!entry) {
            say("could not find the job " + label + " in " + target.describe());
            return kExitNoSuchJob;
        }
        out_ << "{\n\t\"Label\" = \"" << label << "\";\n\t\"LastExitStatus\" = " << entry->status
             << ";\n";
        if (entry->pid) {
            out_ << "\t\"PID\" = " << *entry->pid << ";\n";
        }
        out_ << "\t\"Unit\" = \"" << *stem << ".service\";\n};\n";
        return 0;
    }

    // bsexec PID COMMAND..., asuser UID COMMAND...: the command in that user's session.
    int session(bool bsexec, const std::vector<std::string>& arguments) {
        // The count is tested before arguments[0] is touched. At most nine digits are let through,
        // so the largest value is 999999999: stoul cannot overflow, and the number fits both a
        // signed pid_t and a 32-bit uid.
        if (arguments.size() < 2 || arguments[0].empty() ||
            arguments[0].find_first_not_of("0123456789") != std::string::npos ||
            arguments[0].size() > 9) {
            err_ << "launchctl: " << (bsexec ? "bsexec needs a process id" : "asuser needs a uid")
                 << " and a command\n"
                 << kUsage;
            return kExitUsage;
        }
        const auto number = static_cast<std::uint32_t>(std::stoul(arguments[0]));
        std::optional<uid_t> user = static_cast<uid_t>(number);
        if (bsexec) {
            // For bsexec the number names a process, and the user that process belongs to takes
            // its place as the session to enter.
            user = processUser(static_cast<pid_t>(number));
            if (!user) {
                say("bsexec: there is no process " + arguments[0]);
                return kExitFailed;
            }
        }
        // Has to follow the lookup above, because with bsexec the user is only known then. Anyone
        // may enter their own session; another one takes root.
        if (::getuid() != 0 && *user != ::getuid()) {
            say(std::string(bsexec ? "bsexec" : "asuser") +
                ": only root may enter another user's session");
            return kExitFailed;
        }
        // Acts on this very process, so it must come after the check on the user and before
        // execvp, which keeps the process and replaces only its program.
        enterSessionOf(*user,
                       bsexec ? std::optional<pid_t>(static_cast<pid_t>(number)) : std::nullopt);
        std::vector<char*> argv;
        // Starts at 1 to skip the PID or UID. The pointers borrow the strings in arguments, which
        // live until execvp; the call does not modify them, and it needs the closing null pointer.
        for (std::size_t i = 1; i < arguments.size(); ++i) {
            argv.push_back(const_cast<char*>(arguments[i].c_str()));
        }
        argv.push_back(nullptr);
        // Text still in the buffers would be lost once execvp replaces the program.
        out_.flush();
        err_.flush();
        ::execvp(argv[0], argv.data());
        // Reached only when execvp fails, since on success it does not return.
        say(std::string(bsexec ? "bsexec" : "asuser") + ": cannot run " + arguments[1] + ": " +
            std::strerror(errno));
        return kExitFailed;
    }

    // Borrowed from the caller; both streams must outlive the object.
    std::ostream& out_;
    std::ostream& err_;
};

}  // namespace

int launchctl(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    return Launchctl(out, err).run(arguments);
}

}  // namespace launchd
