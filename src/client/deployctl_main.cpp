// deployctl: the deploy tool's command-line client. It obtains the administrator right
// itself where an operation takes a form. The command line is checked in full before the
// bus is touched; failures are reported in words (or as JSON objects with --json), with
// the exit statuses of ErrorText.h.
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/BrokerClient.h"
#include "client/DeployNotificationText.h"
#include "client/DeployProgressPrinter.h"
#include "client/DeployToolClient.h"
#include "client/DeployctlCommandLine.h"
#include "client/ErrorText.h"
#include "client/IDeployToolCallbackProxy.h"
#include "client/JsonText.h"
#include "rights/PolkitAgent.h"
#include "install/DTDeployConstants.h"
#include "install/DTErrorValue.h"
#include "rights/Authority.h"
#include "platform/base/Utf8.h"
#include "platform/bus/DeployToolBusInterface.h"
#include "platform/bus/RemoteCallError.h"
#include "platform/loop/NotificationCenter.h"
#include "platform/loop/RunLoop.h"
#include "rights/XNTAdminRights.h"
#include "service/XNTPOSIXSignalHandler.h"

namespace {

void printLine(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
}

// Where failures go: a sentence on standard error, or with --json one object there
// ({"error": sentence, "exit": status}); the exit status is the same either way.
class Report {
  public:
    explicit Report(bool json) : json_(json) {}

    int fail(DeployctlExit exit, const std::string& message) const {
        if (json_) {
            const auto object =
                json::Object().add("error", message).add("exit", static_cast<int>(exit)).str();
            std::fprintf(stderr, "%s\n", object.c_str());
        } else {
            std::fprintf(stderr, "deployctl: %s\n", message.c_str());
        }
        return exit;
    }

    bool json() const { return json_; }

  private:
    bool json_;
};

// A bar only where someone watches it: a terminal that can redraw a line.
bool progressBarFits() {
    const char* term = std::getenv("TERM");
    return isatty(STDOUT_FILENO) == 1 && term != nullptr && std::string_view(term) != "dumb";
}

// The service runs elsewhere, with a working directory of its own: paths go out absolute,
// joined with this process's current directory. nullopt when that cannot be done.
std::optional<std::string> absolutePath(const std::string& path) {
    std::error_code error;
    const auto absolute = std::filesystem::absolute(path, error);
    if (error || path.empty()) {
        return std::nullopt;
    }
    return absolute.string();
}

// The external form of the administrator right, obtained on first use (with a password
// prompt when askPassword); nullopt when this user may not have it.
std::optional<plist::Data> adminForm(bool askPassword) {
    XNTAdminRights& rights = XNTAdminRights::sharedRights();
    if (!rights.obtain(askPassword ? kAuthorizationFlagInteractionAllowed : 0) ||
        !rights.externalForm()) {
        return std::nullopt;
    }
    const auto& form = *rights.externalForm();
    return plist::Data{std::vector<std::uint8_t>(form.begin(), form.end())};
}

// Why the right could not be obtained: the authorities directory is missing or not the
// service's (unreachable: the service has not prepared it), or polkit said no.
int noAdminRights(const Report& report) {
    const std::string& directory = Authority::shared().directory();
    struct stat info {};
    if (::lstat(directory.c_str(), &info) != 0) {
        return report.fail(kExitUnreachable,
                           "the authorities directory " + directory + " cannot be reached (" +
                               std::strerror(errno) +
                               "): the service makes it when it starts, and so does "
                               "\"systemd-tmpfiles --create com.zentu.authorizations.conf\"");
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != 0 || (info.st_mode & 07777) != 01733) {
        return report.fail(kExitUnreachable, "the authorities directory " + directory +
                                                 " is not the service's (it must be a folder of "
                                                 "root's with mode 1733)");
    }
    std::string why;
    if (const auto& error = XNTAdminRights::sharedRights().lastError()) {
        if (const auto* text =
                plist::find<std::string>(error->userInfo, "NSLocalizedDescription")) {
            why = ": " + *text;
        }
    }
    return report.fail(kExitNotPermitted,
                       std::string("not allowed to act as an administrator (\"") +
                           kXNTAdminRightsName + "\")" + why);
}

// "nothing at PATH" when path does not exist; a path this user cannot look at is left for
// the service to judge.
std::optional<std::string> nothingAt(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        return "nothing at " + path;
    }
    return std::nullopt;
}

// Runs the main loop until stop() is called, the service leaves the bus, or SIGINT or
// SIGTERM arrives. Each reason is told apart afterwards.
class Wait {
  public:
    enum class End { Stopped, ServiceGone, Interrupted, Failed };

    explicit Wait(DeployToolClient& client)
        : owner_(client.connection().nameOwner(kDeployToolServiceName)) {
        auto& center = NotificationCenter::defaultCenter();
        gone_ = center.addObserver(
            NSConnectionDidDieNotification, nullptr, [this](const Notification& notification) {
                const auto* name = std::any_cast<std::string>(&notification.item);
                if (name && !owner_.empty() && *name == owner_) {
                    end(End::ServiceGone);
                }
            });
        if (XNTPOSIXSignalHandler* handler = XNTPOSIXSignalHandler::sharedHandler()) {
            signal_ = center.addObserver(XNTPOSIXSignalOccuredNotification, handler,
                                         [this](const Notification&) { end(End::Interrupted); });
            handler->addInterceptedSignal(SIGINT);
            handler->addInterceptedSignal(SIGTERM);
        }
    }

    void stop() { end(End::Stopped); }

    End run() {
        if (!ended_ && RunLoop::main().run() < 0) {
            return End::Failed;
        }
        return end_;
    }

  private:
    void end(End reason) {
        if (!ended_) {
            ended_ = true;
            end_ = reason;
            RunLoop::main().stop();
        }
    }

    std::string owner_;  // empty when nobody owned the name
    bool ended_ = false;
    End end_ = End::Stopped;
    NotificationCenter::Subscription gone_;
    NotificationCenter::Subscription signal_;
};

int reportWaitEnd(const Report& report, Wait::End end, std::string_view what) {
    switch (end) {
        case Wait::End::Stopped:
            return kExitSuccess;
        case Wait::End::ServiceGone:
            return report.fail(kExitUnreachable,
                               "the service left before the " + std::string(what) + " finished");
        case Wait::End::Interrupted:
            return report.fail(kExitFailure,
                               "interrupted; the " + std::string(what) + " goes on in the service");
        case Wait::End::Failed:
            return report.fail(kExitFailure, "the run loop failed");
    }
    return kExitFailure;
}

class Deployctl {
  public:
    // arguments: the line's, with paths made absolute.
    Deployctl(const DeployctlCommandLine& line, std::vector<std::string> arguments,
              DeployToolClient& client)
        : line_(line), report_(line.json()), arguments_(std::move(arguments)), client_(client) {}

    int run();

  private:
    const std::string& argument(std::size_t i) const { return arguments_[i]; }
    int fail(DeployctlExit exit, const std::string& message) const {
        return report_.fail(exit, message);
    }
    // The result of a command that changed something: JSON, or a line unless --quiet.
    void done(const json::Object& object, const std::string& text) const {
        if (line_.json()) {
            printLine(object.str());
        } else if (!line_.quiet() && !text.empty()) {
            printLine(text);
        }
    }
    std::string describe(const Error& error) const {
        return errortext::describe(error, line_.verbose());
    }

    int deployRun(std::string_view what, const std::function<bool(const plist::Data&)>& start);
    int watch();
    int trash();
    int status();
    int autorun();
    int version();
    int kextQuery();
    int copyFromDMG();
    int moveFromTrash();
    int remove();

    const DeployctlCommandLine& line_;
    Report report_;
    std::vector<std::string> arguments_;
    DeployToolClient& client_;
};

// Starts an install or uninstall and follows it to did-finish: the progress bar or lines,
// or each notification as JSON and then the outcome.
int Deployctl::deployRun(std::string_view what,
                         const std::function<bool(const plist::Data&)>& start) {
    // Any call starts a service the bus activates, which prepares the authorities directory
    // the right is obtained in.
    client_.isBusy();
    const auto form = adminForm(line_.askPassword());
    if (!form) {
        return noAdminRights(report_);
    }
    Wait wait(client_);
    DeployProgressPrinter printer(stdout, progressBarFits(), [] {
        winsize size{};
        return ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
    }());
    bool sawWillRun = false;
    bool finished = false;
    std::optional<Error> runError;
    bool unreadableError = false;
    auto observer =
        client_.exportObserver([&](const std::string& name, const plist::Dictionary& userInfo) {
            if (name == DTDeployProcessWillRunNotification) {
                sawWillRun = true;
            }
            if (!sawWillRun) {
                return;
            }
            if (line_.json()) {
                printLine(json::Object().add("notification", name).add("userInfo", userInfo).str());
                std::fflush(stdout);
            }
            if (name == DTDeployProcessProgressChangedNotification && line_.progress()) {
                printer.progress(userInfo);
            } else if (name == DTDeployProcessDidFinishNotification) {
                finished = true;
                if (const auto it = userInfo.find(DTDeployProcessErrorKey); it != userInfo.end()) {
                    runError = errorFromValue(it->second);
                    unreadableError = !runError;
                }
                wait.stop();
            }
        });
    client_.addObserver(observer);
    // A run that someone else started is announced to a new observer as will-run too;
    // only a run this call started is followed.
    sawWillRun = false;
    const auto started = std::chrono::steady_clock::now();
    if (!start(*form)) {
        if (client_.isBusy()) {
            return fail(kExitFailure, "the service refused: an install or uninstall is running");
        }
        return fail(kExitNotPermitted, "the service refused the administrator rights");
    }
    const auto end = wait.run();
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (!finished) {
        printer.finish();
        return reportWaitEnd(report_, end, what);
    }
    if (runError || unreadableError) {
        printer.finish();
        const std::string message =
            std::string(what) + " failed: " +
            (runError ? describe(*runError) : std::string("an error that cannot be read"));
        if (line_.json()) {
            printLine(json::Object().add("outcome", "failed").add("error", message).str());
        }
        return fail(kExitFailure, message);
    }
    if (line_.json()) {
        printLine(json::Object()
                      .add("outcome", "succeeded")
                      .add("seconds", std::chrono::duration<double>(elapsed).count())
                      .str());
    } else if (!line_.quiet()) {
        printer.complete(elapsed);
    }
    return kExitSuccess;
}

int Deployctl::watch() {
    Wait wait(client_);
    auto observer =
        client_.exportObserver([&](const std::string& name, const plist::Dictionary& userInfo) {
            if (line_.json()) {
                printLine(json::Object().add("notification", name).add("userInfo", userInfo).str());
            } else {
                printLine(DeployNotificationText::line(name, userInfo, line_.verbose()));
            }
            std::fflush(stdout);
        });
    client_.addObserver(observer);
    const auto end = wait.run();
    if (end == Wait::End::Interrupted) {
        client_.removeObserver(observer);
        return kExitSuccess;
    }
    return reportWaitEnd(report_, end, "watch");
}

// The service tells a new observer every path it knows in a Trash before addObserver
// returns; nothing else is needed.
int Deployctl::trash() {
    std::set<std::string> paths;
    auto observer =
        client_.exportObserver([&](const std::string& name, const plist::Dictionary& userInfo) {
            const auto* path = plist::find<std::string>(userInfo, XNTApplicationBundlePathKey);
            if (name == DTApplicationAppearedInTrashNotification && path) {
                paths.insert(*path);
            }
        });
    client_.addObserver(observer);
    client_.removeObserver(observer);
    if (line_.json()) {
        plist::Array list(paths.begin(), paths.end());
        printLine(json::fromValue(list));
        return kExitSuccess;
    }
    for (const auto& path : paths) {
        printLine(path);
    }
    if (paths.empty() && isatty(STDOUT_FILENO) == 1) {
        std::fprintf(stderr, "deployctl: the application is in no Trash\n");
    }
    return kExitSuccess;
}

int Deployctl::status() {
    const bool busy = client_.isBusy();
    const auto bundle = client_.mainBundlePath();
    const auto version = client_.deployedVersion();
    const auto record = client_.systemDeployFilePath();
    const auto postInstall = client_.postInstallCommand();
    const auto publicSocket = client_.publicConfigDSocketPath();
    const auto adminSocket = client_.adminConfigDSocketPath();
    const std::optional<std::string> versionText =
        version ? std::optional(version->description()) : std::nullopt;
    const struct {
        std::string_view key;
        std::string_view label;
        const std::optional<std::string>& value;
    } fields[] = {
        {"mainBundlePath", "main bundle", bundle},
        {"deployedVersion", "deploy version", versionText},
        {"systemDeployFilePath", "installation record", record},
        {"postInstallCommand", "post-install command", postInstall},
        {"publicConfigDSocketPath", "public socket", publicSocket},
        {"adminConfigDSocketPath", "admin socket", adminSocket},
    };
    if (line_.json()) {
        json::Object object;
        object.add("busy", busy);
        for (const auto& field : fields) {
            field.value ? object.add(field.key, *field.value) : object.addNull(field.key);
        }
        printLine(object.str());
        return kExitSuccess;
    }
    std::printf("busy: %s\n", busy ? "yes" : "no");
    for (const auto& field : fields) {
        std::printf("%.*s: %s\n", static_cast<int>(field.label.size()), field.label.data(),
                    field.value ? field.value->c_str() : "(none)");
    }
    return kExitSuccess;
}

int Deployctl::autorun() {
    client_.isBusy();  // starts a service the bus activates, see deployRun
    const auto form = adminForm(line_.askPassword());
    if (!form) {
        return noAdminRights(report_);
    }
    const auto list = client_.makeAutorunList(*form);
    if (!list) {
        return fail(kExitNotPermitted, "the service refused the administrator rights");
    }
    if (line_.json()) {
        printLine(json::fromValue(plist::Array(list->begin(), list->end())));
        return kExitSuccess;
    }
    for (const auto& program : *list) {
        printLine(program);
    }
    return kExitSuccess;
}

int Deployctl::version() {
    const auto version = client_.deployedVersion();
    if (line_.json()) {
        json::Object object;
        if (version) {
            object.add("version", version->description())
                .add("major", version->verMajor())
                .add("minor", version->verMinor())
                .add("patch", version->verPatch())
                .add("buildNumber", version->buildNumber());
            version->buildDate() ? object.add("buildDate", *version->buildDate())
                                 : object.addNull("buildDate");
        } else {
            object.addNull("version");
        }
        printLine(object.str());
    } else if (version) {
        printLine(version->description());
    }
    if (!version) {
        return fail(kExitFailure, "the service has no readable deploy version");
    }
    return kExitSuccess;
}

int Deployctl::kextQuery() {
    const bool allowedQuery = line_.command()->name == "kext-allowed";
    const std::string& bundleID = argument(0);
    const bool answer =
        allowedQuery ? client_.isKextAllowed(bundleID) : client_.isKextRegistered(bundleID);
    if (line_.json()) {
        printLine(json::Object()
                      .add("bundleID", bundleID)
                      .add(allowedQuery ? "allowed" : "registered", answer)
                      .str());
    } else {
        printLine(answer ? "yes" : "no");
    }
    return kExitSuccess;
}

int Deployctl::copyFromDMG() {
    Wait wait(client_);
    bool called = false;
    std::optional<Error> result;
    const auto proxy =
        IDeployToolCallbackProxy::deployToolProxyWithCallback([&](const std::optional<Error>& e) {
            called = true;
            result = e;
            wait.stop();
        });
    const auto exported = proxy->exportOn(client_);
    client_.copyApplicationFromDMG(argument(0), argument(1), exported);
    const auto end = wait.run();
    if (!called) {
        return reportWaitEnd(report_, end, "copy");
    }
    if (result) {
        return fail(kExitFailure, "copy failed: " + describe(*result));
    }
    done(json::Object().add("copied", argument(0)).add("folder", argument(1)), "copied");
    return kExitSuccess;
}

int Deployctl::moveFromTrash() {
    client_.moveApplicationFromTrash(argument(0), argument(1));
    done(json::Object().add("moved", argument(0)).add("folder", argument(1)), "");
    return kExitSuccess;
}

int Deployctl::remove() {
    client_.removePath(argument(0));
    done(json::Object().add("removed", argument(0)), "");
    return kExitSuccess;
}

int Deployctl::run() {
    const std::string_view command = line_.command()->name;
    const auto pid = static_cast<std::int32_t>(getpid());
    if (command == "status") {
        return status();
    }
    if (command == "install") {
        return deployRun("install", [&](const plist::Data& form) {
            return client_.install(form, line_.esMode(), argument(0), pid);
        });
    }
    if (command == "uninstall") {
        return deployRun("uninstall",
                         [&](const plist::Data& form) { return client_.uninstall(form, pid); });
    }
    if (command == "watch") {
        return watch();
    }
    if (command == "trash") {
        return trash();
    }
    if (command == "autorun") {
        return autorun();
    }
    if (command == "version") {
        return version();
    }
    if (command == "kext-allowed" || command == "kext-registered") {
        return kextQuery();
    }
    if (command == "copy-from-dmg") {
        return copyFromDMG();
    }
    if (command == "move-from-trash") {
        return moveFromTrash();
    }
    if (command == "remove") {
        return remove();
    }
    return fail(kExitUsage, "unhandled command " + std::string(command));
}

// The commands whose arguments are paths, and how many of them.
std::size_t pathArguments(std::string_view command) {
    if (command == "install" || command == "remove" || command == "socket") {
        return 1;
    }
    if (command == "copy-from-dmg" || command == "move-from-trash") {
        return 2;
    }
    return 0;
}

int socketThroughBroker(const DeployctlCommandLine& line, const std::string& path) {
    const Report report(line.json());
    const std::string brokerPath(BrokerClient::kBrokerSocketPath);
    struct stat info {};
    if (::lstat(brokerPath.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
        return report.fail(kExitUnreachable, "the service's socket broker cannot be reached at " +
                                                 brokerPath + ": the service is not running");
    }
    // Obtained here, so that --no-ask-password holds for the broker's form too.
    if (!adminForm(line.askPassword())) {
        return noAdminRights(report);
    }
    BrokerClient broker;
    Error error;
    const auto socket = broker.connectedSocket(path, &error);
    if (!socket) {
        const std::string why = errortext::describe(error, line.verbose());
        if (error.domain == NSPOSIXErrorDomain && error.code == EACCES) {
            return report.fail(kExitNotPermitted,
                               "cannot connect to " + path + " through the broker: " + why);
        }
        if (error.filePath() == brokerPath) {
            return report.fail(kExitUnreachable,
                               "the service's socket broker cannot be reached: " + why);
        }
        return report.fail(kExitFailure,
                           "cannot connect to " + path + " through the broker: " + why);
    }
    if (line.json()) {
        printLine(
            json::Object().add("path", path).add("descriptor", socket->fileDescriptor()).str());
    } else if (!line.quiet()) {
        std::printf("connected to %s (descriptor %d)\n", path.c_str(), socket->fileDescriptor());
    }
    return kExitSuccess;
}

int runCommandLine(const DeployctlCommandLine& line) {
    const Report report(line.json());
    std::vector<std::string> arguments = line.arguments();
    const std::string_view command = line.command()->name;
    for (std::size_t i = 0; i < pathArguments(command); ++i) {
        const auto absolute = absolutePath(arguments[i]);
        if (!absolute) {
            return report.fail(kExitUsage, "cannot make \"" + arguments[i] + "\" absolute");
        }
        arguments[i] = *absolute;
    }
    // The bus carries UTF-8 text only: say so rather than fail in the call.
    for (const auto& argument : arguments) {
        if (!utf8::isValid(argument)) {
            return report.fail(
                kExitUsage,
                json::quote(argument) + " is not valid UTF-8; the service takes UTF-8 text only");
        }
    }
    if (command == "remove" || command == "move-from-trash") {
        if (const auto nothing = nothingAt(arguments[0])) {
            return report.fail(kExitFailure, *nothing);
        }
    }
    if (command == "socket") {
        return socketThroughBroker(line, arguments[0]);
    }
    Error error;
    auto client = DeployToolClient::connect(&error);
    if (!client) {
        return report.fail(kExitUnreachable, "cannot reach the system bus: " +
                                                 errortext::describe(error, line.verbose()));
    }
    client->setAllowsInteractiveAuthorization(line.askPassword());
    return Deployctl(line, std::move(arguments), *client).run();
}

}  // namespace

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
                return Report(true).fail(kExitUsage, line.message());
            }
            std::fputs(line.text().c_str(), stderr);
            return kExitUsage;
        case DeployctlCommandLine::Outcome::Run:
            break;
    }
    // Started before the first privileged call, so that polkit finds it registered.
    const auto agent = line.command() != nullptr && commandMayAskForPassword(line.command()->name)
                           ? PolkitAgent::startIfWanted(line.askPassword())
                           : nullptr;
    try {
        return runCommandLine(line);
    } catch (const RemoteCallError& e) {
        const auto failure = errortext::describe(e, line.verbose());
        return Report(line.json()).fail(failure.exit, failure.message);
    }
}
