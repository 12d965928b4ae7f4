// deployctl's commands: what each does, and the one table that names them, with their
// arguments, their rights, their help texts and their handlers.
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "client/BrokerClient.h"
#include "client/DeployNotificationText.h"
#include "client/DeployProgressPrinter.h"
#include "client/DeployToolClient.h"
#include "client/Deployctl.h"
#include "client/DeployctlCommandLine.h"
#include "client/IDeployToolCallbackProxy.h"
#include "client/JsonText.h"
#include "install/DTDeployConstants.h"
#include "install/DTDeployVariables.h"
#include "install/DTErrorValue.h"
#include "install/DTInstallationRecord.h"
#include "platform/base/AuditTrail.h"
#include "platform/plist/Bundle.h"
#include "install/DTInstallJournal.h"

namespace {

using IDeployTool = deploytool::IDeployTool;

// A bar only where someone watches it: a terminal that can redraw a line.
bool progressBarFits() {
    // Output sent to a file or a pipe, a missing TERM and the terminal type "dumb" all rule the
    // bar out.
    const char* term = std::getenv("TERM");
    return isatty(STDOUT_FILENO) == 1 && term != nullptr && std::string_view(term) != "dumb";
}

// Falls back to 80 columns when standard output is not a terminal or the terminal reports a width
// of 0, so the printer is never given a width of zero.
int terminalWidth() {
    winsize size{};
    return ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
}

// Starts an install or uninstall and follows it to did-finish: the progress bar or lines,
// or each notification as JSON and then the outcome. Once the service has been asked, the
// JSON of the outcome and of a failure names the MESSAGE_ID of the run's audit entries.
int deployRun(Deployctl& d, DeployToolClient& client, DTAdministratorOperation operation,
              std::string_view what, std::string_view messageId,
              const std::function<Expected<bool>(const plist::Data&)>& start) {
    // Any call starts a service the bus activates, which prepares the authorities directory
    // the right is obtained in.
    if (const auto busy = client.isBusy(); !busy.has_value()) {
        return d.failed(busy.error());
    }
    // The answer to isBusy() is not looked at here: a busy service is left to refuse the start
    // itself. The form is obtained before an observer is registered, so a refusal has nothing to
    // undo.
    const auto form = d.adminForm(operation);
    if (!form) {
        return d.noAdminRights(operation);
    }
    // The callback below refers to the wait, the printer and the flags, so they are declared
    // before the observer and outlive it.
    DeployctlWait wait(client);
    DeployProgressPrinter printer(stdout, progressBarFits(), terminalWidth());
    bool sawWillRun = false;
    bool finished = false;
    std::optional<Error> runError;
    bool unreadableError = false;
    auto observer =
        client.exportObserver([&](const std::string& name, const plist::Dictionary& userInfo) {
            if (name == DTDeployProcessWillRunNotification) {
                sawWillRun = true;
            }
            // A new observer may first be told things that belong to no run of ours, such as
            // applications already in a Trash. They are dropped until a will-run has been seen.
            if (!sawWillRun) {
                return;
            }
            if (d.json()) {
                Deployctl::printLine(
                    json::Object().add("notification", name).add("userInfo", userInfo).str());
                // Into a pipe, standard output is buffered in blocks; without the flush a reader
                // would get the notifications late and in batches.
                std::fflush(stdout);
            }
            // progress() is false with --json, --quiet and --no-progress, so the bar cannot get
            // between JSON lines.
            if (name == DTDeployProcessProgressChangedNotification && d.line().progress()) {
                printer.progress(userInfo);
            } else if (name == DTDeployProcessDidFinishNotification) {
                finished = true;
                // A did-finish without this key means success. When the key is there but its value
                // cannot be read, the run still counts as failed, which is why a second flag
                // stands beside the optional error.
                if (const auto it = userInfo.find(DTDeployProcessErrorKey); it != userInfo.end()) {
                    runError = errorFromValue(it->second);
                    unreadableError = !runError;
                }
                // Makes wait.run() below return; the outcome is worked out there and not in the
                // callback.
                wait.stop();
            }
        });
    // Registered before the start, since a will-run that arrived without an observer would be lost
    // and the rest of the run ignored with it.
    if (const auto added = client.addObserver(observer); !added) {
        return d.failed(added.error());
    }
    // A run that someone else started is announced to a new observer as will-run too;
    // only a run this call started is followed.
    sawWillRun = false;
    // Taken before the request is sent, so the reported duration includes the time the service
    // takes to accept the run.
    const auto started = std::chrono::steady_clock::now();
    const auto accepted = start(*form);
    // Two questions in one result: has_value() says whether the call got through, value() whether
    // the service agreed to start. Testing the object alone would take a refusal for a start.
    if (!accepted.has_value()) {
        return d.failed(accepted.error());
    }
    if (!accepted.value()) {
        // A refusal comes without a reason, so the service is asked once more. If it is busy,
        // another run is in the way; otherwise the rights are taken as the cause, and the exit
        // status differs accordingly.
        const auto busy = client.isBusy();
        if (!busy.has_value()) {
            return d.failed(busy.error());
        }
        if (busy.value()) {
            return d.fail(kExitFailure, "the service refused: an install or uninstall is running",
                          messageId);
        }
        return d.fail(kExitNotPermitted, "the service refused the administrator rights", messageId);
    }
    const auto end = wait.run();
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // The flag decides, not the way the wait ended: a did-finish that has arrived gives the run's
    // real outcome. Without one, the wait's end is what there is to report.
    if (!finished) {
        printer.finish();
        return DeployctlWait::report(d, end, what, messageId);
    }
    if (runError || unreadableError) {
        printer.finish();
        const std::string message =
            std::string(what) + " failed: " +
            (runError ? d.describe(*runError) : std::string("an error that cannot be read"));
        // With --json a failure gets an outcome line on standard output, as a success does, so a
        // reader of the stream finds the end of the run there. The error itself still goes through
        // fail(), which also supplies the exit status.
        if (d.json()) {
            Deployctl::printLine(json::Object()
                                     .add("outcome", "failed")
                                     .add("error", message)
                                     .add("messageId", messageId)
                                     .str());
        }
        return d.fail(kExitFailure, message, messageId);
    }
    // The JSON outcome is printed even with --quiet. In plain text --quiet suppresses the closing
    // line, while --no-progress keeps it.
    if (d.json()) {
        Deployctl::printLine(json::Object()
                                 .add("outcome", "succeeded")
                                 .add("seconds", std::chrono::duration<double>(elapsed).count())
                                 .add("messageId", messageId)
                                 .str());
    } else if (!d.line().quiet()) {
        printer.complete(elapsed);
    }
    return kExitSuccess;
}

// parse() has made sure that argument 0, the bundle, is there. The callable refers to locals of
// this function, which is sound because deployRun() uses it only before it returns. The service is
// also given the process ID of this client.
int install(Deployctl& d, DeployToolClient& client) {
    return deployRun(d, client, DTAdministratorOperation::Install, "install", audit::kInstall,
                     [&](const plist::Data& form) {
                         return client.install(form, d.line().esMode(), d.argument(0), ::getpid());
                     });
}

int uninstall(Deployctl& d, DeployToolClient& client) {
    return deployRun(d, client, DTAdministratorOperation::Uninstall, "uninstall", audit::kUninstall,
                     [&](const plist::Data& form) { return client.uninstall(form, ::getpid()); });
}

// Unlike deployRun(), nothing is filtered: what the service tells a new observer on registration
// is printed too, including a run already going on.
int watch(Deployctl& d, DeployToolClient& client) {
    DeployctlWait wait(client);
    auto observer = client.exportObserver([&](const std::string& name,
                                              const plist::Dictionary& userInfo) {
        if (d.json()) {
            Deployctl::printLine(
                json::Object().add("notification", name).add("userInfo", userInfo).str());
        } else {
            Deployctl::printLine(DeployNotificationText::line(name, userInfo, d.line().verbose()));
        }
        // Keeps the output live when it is piped into another program.
        std::fflush(stdout);
    });
    if (const auto added = client.addObserver(observer); !added) {
        return d.failed(added.error());
    }
    const auto end = wait.run();
    // A signal is the normal way to end this command, so it gives success once the observer has
    // been removed. Any other end of the wait is reported under the name "watch".
    if (end == DeployctlWait::End::Interrupted) {
        if (const auto removed = client.removeObserver(observer); !removed) {
            return d.failed(removed.error());
        }
        return kExitSuccess;
    }
    return DeployctlWait::report(d, end, "watch");
}

// The service tells a new observer every path it knows in a Trash before addObserver
// returns; nothing else is needed.
int trash(Deployctl& d, DeployToolClient& client) {
    // A set, so a path announced twice is printed once and the output is sorted whatever the order
    // of the notifications.
    std::set<std::string> paths;
    auto observer =
        client.exportObserver([&](const std::string& name, const plist::Dictionary& userInfo) {
            const auto* path = plist::find<std::string>(userInfo, XNTApplicationBundlePathKey);
            // Other notifications reach this observer as well; a path counts only together with
            // the appeared-in-Trash name.
            if (name == DTApplicationAppearedInTrashNotification && path) {
                paths.insert(*path);
            }
        });
    if (const auto added = client.addObserver(observer); !added) {
        return d.failed(added.error());
    }
    // Nothing has been printed yet, so a failure here leaves no list on standard output that could
    // pass for a complete answer.
    if (const auto removed = client.removeObserver(observer); !removed) {
        return d.failed(removed.error());
    }
    if (d.json()) {
        Deployctl::printLine(json::fromValue(plist::Array(paths.begin(), paths.end())));
        return kExitSuccess;
    }
    for (const auto& path : paths) {
        Deployctl::printLine(path);
    }
    // The hint is for a person: it goes to standard error, and only when standard output is a
    // terminal. A script sees empty output and success; with --json it gets an empty array from
    // the branch above.
    if (paths.empty() && isatty(STDOUT_FILENO) == 1) {
        std::fprintf(stderr, "deployctl: the application is in no Trash\n");
    }
    return kExitSuccess;
}

// The installation record where the service keeps it, for when the service cannot be
// asked: anyone may look at whether it is there.
std::string defaultSystemDeployFilePath() {
    const auto variables = DTDeployVariables::makeVariables(nullptr, std::nullopt);
    return variables.at(std::string(DTDeployVariables::APP_SUPPORT)) + "/" +
           std::string(DTInstallationRecord::kFileName);
}

// lstat() does not follow links, so a symbolic link to a file gives false. So does any failure, be
// it a missing file or a folder that may not be searched.
bool isRegularFile(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// "/a/b/record" gives "/a/b". A file directly under the root gives "/" and not an empty string,
// and so does a name without a slash.
std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// Says whether the product is installed first, then what is installed where, then the
// service's own state. Without the service, what the record's presence tells, and then the
// failure.
int status(Deployctl& d, DeployToolClient& client) {
    const auto installation = client.call<IDeployTool::installedVersion>();
    if (!installation) {
        // Only an unreachable service leads to the look at the disk; an error from a service that
        // did answer is reported as it is. Either way the command fails, so a script cannot take
        // the fallback for a full status.
        if (errortext::describeCallFailure(installation.error(), false).exit == kExitUnreachable) {
            const std::string record = defaultSystemDeployFilePath();
            const bool installed = isRegularFile(record);
            if (d.json()) {
                Deployctl::printLine(json::Object()
                                         .add("installed", installed)
                                         .add("systemDeployFilePath", record)
                                         .str());
            } else {
                std::printf(
                    "installed: %s (%s installation record at %s; the service cannot be "
                    "asked)\n",
                    installed ? "yes" : "no", installed ? "an" : "no", record.c_str());
            }
            // The failure that follows may go to another stream. Flushing first keeps this line
            // ahead of it when both end up in the same place.
            std::fflush(stdout);
        }
        return d.failed(installation.error());
    }
    const auto& [installed, installedVersion] = *installation;
    const auto busy = client.isBusy();
    if (!busy.has_value()) {
        return d.failed(busy.error());
    }
    using Query = Expected<std::optional<std::string>> (DeployToolClient::*)();
    // Row i belongs to values[i], and rows 0 and 1 are also read by position further down. Moving
    // or inserting a row before them would print a wrong value under "bundle" or derive the
    // product folder from the wrong path.
    const struct {
        std::string_view key;
        std::string_view label;
        bool installedOnly;  // said in words only when the product is installed
        // The deployed version comes as a version object and not as a string, so it does not fit
        // this pointer type and has its own branch in the loop.
        Query query;         // null: the deployed version
    } fields[] = {
        {"mainBundlePath", "bundle", true, &DeployToolClient::mainBundlePath},
        {"systemDeployFilePath", "installation record", true,
         &DeployToolClient::systemDeployFilePath},
        {"deployedVersion", "service's deploy version", false, nullptr},
        {"postInstallCommand", "post-install command", false,
         &DeployToolClient::postInstallCommand},
        {"publicConfigDSocketPath", "public socket", false,
         &DeployToolClient::publicConfigDSocketPath},
        {"adminConfigDSocketPath", "admin socket", false,
         &DeployToolClient::adminConfigDSocketPath},
    };
    // Asked in turn; the first failure ends the command.
    std::vector<std::optional<std::string>> values;
    // Each pass adds exactly one entry, an empty one when the service has no value, which keeps
    // the two lists aligned.
    for (const auto& field : fields) {
        if (field.query != nullptr) {
            auto answer = (client.*field.query)();
            if (!answer) {
                return d.failed(answer.error());
            }
            values.push_back(std::move(*answer));
            continue;
        }
        const auto version = client.deployedVersion();
        if (!version) {
            return d.failed(version.error());
        }
        values.push_back(*version ? std::optional((*version)->description()) : std::nullopt);
    }
    // The row of systemDeployFilePath. The reference stays valid because nothing is added to the
    // vector after the loop.
    const std::optional<std::string>& record = values[1];
    // The service is not asked for the folder: it is taken from the place of the installation
    // record, so without a record it is unknown.
    const std::optional<std::string> productFolder =
        record ? std::optional(folderOf(*record)) : std::nullopt;
    // An install or uninstall that did not end whole: the product may be incomplete.
    const auto interrupted = client.interruptedRun();
    if (!interrupted) {
        return d.failed(interrupted.error());
    }
    // The JSON object has the same keys whether or not the product is installed, with null for
    // what is unknown. Only interruptedRun comes and goes, and "interrupted" tells whether to
    // expect it.
    if (d.json()) {
        json::Object object;
        object.add("installed", installed);
        installedVersion ? object.add("installedVersion", *installedVersion)
                         : object.addNull("installedVersion");
        productFolder ? object.add("productFolder", *productFolder)
                      : object.addNull("productFolder");
        object.add("busy", busy.value());
        object.add("interrupted", !interrupted->empty());
        if (!interrupted->empty()) {
            object.add("interruptedRun", plist::Value(*interrupted));
        }
        for (std::size_t i = 0; i < values.size(); ++i) {
            values[i] ? object.add(fields[i].key, *values[i]) : object.addNull(fields[i].key);
        }
        Deployctl::printLine(object.str());
        return kExitSuccess;
    }
    // A string_view need not end in a zero byte, so the label is printed with its length, which
    // printf() takes as an int. A missing value shows as the text in none.
    const auto print = [](std::string_view label, const std::optional<std::string>& value,
                          const char* none = "(none)") {
        std::printf("%.*s: %s\n", static_cast<int>(label.size()), label.data(),
                    value ? value->c_str() : none);
    };
    print("installed", std::string(installed ? "yes" : "no"));
    if (!interrupted->empty()) {
        std::printf(
            "interrupted: %s; the product may be incomplete: install or uninstall "
            "again\n",
            DTInstallJournal::describe(*interrupted).c_str());
    }
    // Rows 0 and 1 are printed by hand here, so that the version and the product folder can stand
    // between them.
    if (installed) {
        print("version", installedVersion, "unknown");
        print(fields[0].label, values[0]);
        print("product folder", productFolder);
        print(fields[1].label, values[1]);
    }
    print("busy", std::string(busy.value() ? "yes" : "no"));
    // Skips the rows marked installedOnly: they were printed above, or have no meaning without the
    // product.
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!fields[i].installedOnly) {
            print(fields[i].label, values[i]);
        }
    }
    return kExitSuccess;
}

// The version an install from the bundle would record, read here as the service reads it.
int bundleVersion(Deployctl& d) {
    const std::string& path = d.argument(0);
    const auto bundle = Bundle::bundleWithPath(path);
    // Nothing on this path asks the service, so the command works while the service is down. A
    // path that gives no bundle and a bundle without a readable version fail with different
    // messages.
    if (!bundle) {
        return d.fail(kExitFailure, path + " is not a bundle (no folder there)");
    }
    const auto version = bundle->versionString();
    if (!version) {
        return d.fail(kExitFailure, "cannot read the bundle's information property list " +
                                        bundle->infoPlistPath());
    }
    if (d.json()) {
        json::Object object;
        object.add("bundlePath", bundle->bundlePath()).add("version", *version);
        const auto identifier = bundle->bundleIdentifier();
        // A bundle without an identifier is no error; the key stays in the object with null.
        identifier ? object.add("bundleID", *identifier) : object.addNull("bundleID");
        Deployctl::printLine(object.str());
    } else {
        Deployctl::printLine(*version);
    }
    return kExitSuccess;
}

int autorun(Deployctl& d, DeployToolClient& client) {
    // Starts a service the bus activates, see deployRun.
    if (const auto busy = client.isBusy(); !busy.has_value()) {
        return d.failed(busy.error());
    }
    const auto form = d.adminForm(DTAdministratorOperation::AutorunList);
    if (!form) {
        return d.noAdminRights(DTAdministratorOperation::AutorunList);
    }
    const auto list = client.makeAutorunList(*form);
    if (!list) {
        return d.failed(list.error());
    }
    // The result has two layers: the outer one is empty when the call failed, the inner one when
    // the service refused the form. A list without entries is neither; it prints nothing and
    // succeeds.
    if (!*list) {
        return d.fail(kExitNotPermitted, "the service refused the administrator rights");
    }
    if (d.json()) {
        Deployctl::printLine(json::fromValue(plist::Array((*list)->begin(), (*list)->end())));
        return kExitSuccess;
    }
    for (const auto& program : **list) {
        Deployctl::printLine(program);
    }
    return kExitSuccess;
}

int version(Deployctl& d, DeployToolClient& client) {
    const auto answer = client.deployedVersion();
    if (!answer) {
        return d.failed(answer.error());
    }
    const std::optional<XNTVersion>& version = *answer;
    // With --json an unreadable version still prints an object, with "version" set to null, before
    // the command fails below. In plain text nothing goes to standard output in that case.
    if (d.json()) {
        json::Object object;
        if (version) {
            object.add("version", version->description())
                .add("major", version->verMajor())
                .add("minor", version->verMinor())
                .add("patch", version->verPatch())
                .add("buildNumber", version->buildNumber());
            // The build date may be missing although the rest of the version was read.
            version->buildDate() ? object.add("buildDate", *version->buildDate())
                                 : object.addNull("buildDate");
        } else {
            object.addNull("version");
        }
        Deployctl::printLine(object.str());
    } else if (version) {
        Deployctl::printLine(version->description());
    }
    // Checked after the output, so both forms share one failure and one exit status.
    if (!version) {
        return d.fail(kExitFailure, "the service has no readable deploy version");
    }
    return kExitSuccess;
}

// A yes-or-no answer about the kernel extension named by the argument, under key in JSON.
int kextAnswer(Deployctl& d, std::string_view key, const Expected<bool>& answer) {
    if (!answer.has_value()) {
        return d.failed(answer.error());
    }
    if (d.json()) {
        Deployctl::printLine(
            json::Object().add("bundleID", d.argument(0)).add(key, answer.value()).str());
    } else {
        Deployctl::printLine(answer.value() ? "yes" : "no");
    }
    return kExitSuccess;
}

int copyFromDMG(Deployctl& d, DeployToolClient& client) {
    DeployctlWait wait(client);
    // An empty result means success, so it cannot also stand for "no answer yet". This flag tells
    // the two apart when the wait ends for another reason.
    bool called = false;
    std::optional<Error> result;
    // The copy goes on after the call has returned, and its result arrives through this callback.
    // The proxy is held in this scope so that it is still there when the service reports back.
    const auto proxy =
        IDeployToolCallbackProxy::deployToolProxyWithCallback([&](const std::optional<Error>& e) {
            called = true;
            result = e;
            wait.stop();
        });
    const auto exported = proxy->exportOn(client);
    // Success here means only that the request was taken; whether the copy worked is known after
    // the wait.
    if (const auto sent = client.copyApplicationFromDMG(d.argument(0), d.argument(1), exported);
        !sent) {
        return d.failed(sent.error());
    }
    const auto end = wait.run();
    // The service never reported a result, so all that can be told is how the wait ended.
    if (!called) {
        return DeployctlWait::report(d, end, "copy");
    }
    if (result) {
        return d.fail(kExitFailure, "copy failed: " + d.describe(*result));
    }
    d.done(json::Object().add("copied", d.argument(0)).add("folder", d.argument(1)), "copied");
    return kExitSuccess;
}

// The answer to the call is already the result, so no wait is needed, unlike in copyFromDMG(). No
// form is passed along either, as install does.
int moveFromTrash(Deployctl& d, DeployToolClient& client) {
    if (const auto moved = client.moveApplicationFromTrash(d.argument(0), d.argument(1)); !moved) {
        return d.failed(moved.error());
    }
    d.done(json::Object().add("moved", d.argument(0)).add("folder", d.argument(1)), "");
    return kExitSuccess;
}

// Follows moveFromTrash(): one call whose answer is final, with no form passed along.
int removePath(Deployctl& d, DeployToolClient& client) {
    if (const auto removed = client.removePath(d.argument(0)); !removed) {
        return d.failed(removed.error());
    }
    d.done(json::Object().add("removed", d.argument(0)), "");
    return kExitSuccess;
}

// Through the broker's socket, not the bus.
int connectSocket(Deployctl& d) {
    const std::string& path = d.argument(0);
    const std::string brokerPath(BrokerClient::kBrokerSocketPath);
    struct stat info {};
    // Looked at before any rights are asked for, so nobody types a password for a service that is
    // not running. A symbolic link or a plain file at this path counts as no broker.
    if (::lstat(brokerPath.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
        return d.fail(kExitUnreachable, "the service's socket broker cannot be reached at " +
                                            brokerPath + ": the service is not running");
    }
    // Obtained here, so that --no-ask-password holds for the broker's form too.
    if (!d.adminForm(DTAdministratorOperation::BrokerSocket)) {
        return d.noAdminRights(DTAdministratorOperation::BrokerSocket);
    }
    // Given the rights of the same operation that was obtained just above; with another one, that
    // step would not cover what the broker asks for.
    BrokerClient broker(std::string(BrokerClient::kBrokerSocketPath),
                        XNTAdminRights::operationRights(DTAdministratorOperation::BrokerSocket));
    // Filled in by the call below and read only when no socket comes back.
    Error error;
    const auto socket = broker.connectedSocket(path, &error);
    if (!socket) {
        const std::string why = d.describe(error);
        // The order matters. EACCES is tested first and means not permitted, whichever path the
        // error names. After that, an error naming the broker's own socket means the service could
        // not be reached, and anything else is blamed on the requested path.
        if (error.domain == NSPOSIXErrorDomain && error.code == EACCES) {
            return d.fail(kExitNotPermitted,
                          "cannot connect to " + path + " through the broker: " + why);
        }
        if (error.filePath() == brokerPath) {
            return d.fail(kExitUnreachable,
                          "the service's socket broker cannot be reached: " + why);
        }
        return d.fail(kExitFailure, "cannot connect to " + path + " through the broker: " + why);
    }
    // As with the outcome of a run, --json prints its answer even with --quiet. The descriptor
    // number belongs to this process and has no meaning in another.
    if (d.json()) {
        Deployctl::printLine(
            json::Object().add("path", path).add("descriptor", socket->fileDescriptor()).str());
    } else if (!d.line().quiet()) {
        std::printf("connected to %s (descriptor %d)\n", path.c_str(), socket->fileDescriptor());
    }
    return kExitSuccess;
}

}  // namespace

// The designated initialisers have to follow the order of the struct's members. A row without
// .rights needs none, and one without .arguments takes none. An argument marked ExistingPath is
// checked on the client's side, while one marked Path, such as install's BUNDLE, may name
// something that is not there.
const std::vector<DeployctlCommand>& deployctlCommands() {
    using enum DeployctlArgumentKind;
    using enum DeployctlRights;
    // Built on the first call and kept until the program ends, so pointers to its rows stay valid.
    // The names and texts are views of string literals and need no owner.
    static const std::vector<DeployctlCommand> table = {
        {.name = "status",
         .summary = "whether the product is installed, and what the service reports",
         .details =
             "Prints whether the product is installed and, when it is, its version, the bundle\n"
             "it came from, its folder and the installation record; then whether a run is going\n"
             "on, the version the service deploys, the post-install command and the\n"
             "configuration sockets. When the service cannot be reached, it says whether the\n"
             "installation record is there, then fails.\n",
         .run = &status},
        {.name = "install",
         .arguments = {{"BUNDLE", Path}},
         .rights = Administrator,
         .summary = "install the product from the application BUNDLE",
         .details =
             "Installs the product's components from the application BUNDLE and follows the run\n"
             "to its end: a progress bar on a terminal, a line per step elsewhere, one JSON\n"
             "object per notification with --json. --es-mode installs in ES mode.\n"
             "Needs administrator rights.\n",
         .run = &install},
        {.name = "uninstall",
         .rights = Administrator,
         .summary = "remove the product, then the service itself",
         .details =
             "Removes the product's components and follows the run to its end, as install does;\n"
             "then the service removes its own executable and stops. Needs administrator "
             "rights.\n",
         .run = &uninstall},
        {.name = "watch",
         .summary = "print the notifications until interrupted",
         .details =
             "Prints the start, progress and end of every install and uninstall, and the\n"
             "application appearing in or disappearing from a Trash, until SIGINT or SIGTERM.\n",
         .run = &watch},
        {.name = "trash",
         .summary = "where the application lies in a Trash",
         .details = "Prints the paths of the application in a Trash that the service knows, one "
                    "a line.\n",
         .run = &trash},
        {.name = "autorun",
         .rights = Administrator,
         .summary = "the programs that start on their own",
         .details = "Prints the programs of the system's and the users' launch agents and\n"
                    "daemons, of the units enabled in systemd's managers and of the desktop's\n"
                    "autostart entries. Needs administrator rights.\n",
         .run = &autorun},
        {.name = "version",
         .summary = "the deployed version",
         .details = "Prints the version of the product that the service deploys.\n",
         .run = &version},
        {.name = "bundle-version",
         .arguments = {{"BUNDLE", ExistingPath}},
         .summary = "the version of the application BUNDLE",
         .details = "Prints the version an install from BUNDLE would record: its information\n"
                    "property list's CFBundleShortVersionString and CFBundleVersion joined by a "
                    "dot.\n",
         .run = &bundleVersion},
        {.name = "kext-allowed",
         .arguments = {{"ID"}},
         .summary = "whether kernel extension ID is allowed",
         .details = "Prints yes when the kext policy database allows the kernel extension ID, "
                    "else no.\n",
         .run =
             [](Deployctl& d, DeployToolClient& client) {
                 // A lambda without captures converts to a plain function pointer, and its two
                 // parameters select the handler that is given a connected client. The key
                 // "allowed" names the answer in the JSON output.
                 return kextAnswer(d, "allowed", client.isKextAllowed(d.argument(0)));
             }},
        {.name = "kext-registered",
         .arguments = {{"ID"}},
         .summary = "whether kernel extension ID is registered",
         .details = "Prints yes when the kext policy database lists the kernel extension ID, "
                    "else no.\n",
         .run =
             [](Deployctl& d, DeployToolClient& client) {
                 // Differs from kext-allowed in the question and the key: being listed in the
                 // policy database and being allowed by it are separate answers.
                 return kextAnswer(d, "registered", client.isKextRegistered(d.argument(0)));
             }},
        {.name = "socket",
         .arguments = {{"PATH", Path}},
         .rights = Administrator,
         .summary = "connect to the local socket PATH via the broker",
         .details = "Asks the service's socket broker for a connection to the local socket PATH.\n"
                    "Needs administrator rights.\n",
         .run = &connectSocket},
        {.name = "copy-from-dmg",
         .arguments = {{"SOURCE", Path}, {"FOLDER", Path}},
         .rights = Administrator,
         .summary = "copy the application SOURCE into FOLDER",
         .details =
             "Copies the application SOURCE (on a disk image) into FOLDER and waits for the copy\n"
             "to end. Needs an administrator.\n",
         .run = &copyFromDMG},
        {.name = "move-from-trash",
         .arguments = {{"PATH", ExistingPath}, {"FOLDER", Path}},
         .rights = Administrator,
         .summary = "move the application out of a Trash",
         .details = "Moves the application PATH out of a Trash into FOLDER. Needs an "
                    "administrator.\n",
         .run = &moveFromTrash},
        {.name = "remove",
         .arguments = {{"PATH", ExistingPath}},
         .rights = Administrator,
         .summary = "remove PATH",
         .details = "Removes PATH and everything below it. Needs an administrator.\n",
         .run = &removePath},
        // Answered by the command line itself.
        {.name = "help",
         .arguments = {{"COMMAND", CommandName}},
         .summary = "the usage of deployctl or of COMMAND",
         .details = "Prints the usage of deployctl, or of COMMAND.\n"},
    };
    return table;
}
