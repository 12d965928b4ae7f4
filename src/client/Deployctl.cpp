/*
 * Takes a parsed command line through argument checks to its handler, and gives handlers shared
 * ways to report results, failures and missing rights. run() makes paths absolute, checks the text
 * and the existence of paths, and opens the bus only for handlers that take a client, so a bad
 * argument fails before any connection. Messages go through fail() or done(), which choose between
 * plain text and JSON. A handler that must wait for later news makes a DeployctlWait, runs it and
 * passes the outcome to report(), which yields the exit status.
 */
#include "client/Deployctl.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <type_traits>

#include "client/DeployToolClient.h"
#include "platform/base/Utf8.h"
#include "platform/bus/BusConnection.h"
#include "platform/loop/RunLoop.h"
#include "rights/Authority.h"
#include "rights/XNTAdminRights.h"
#include "service/XNTPOSIXSignalHandler.h"

namespace {

// The service runs elsewhere, with a working directory of its own: paths go out absolute,
// joined with this process's current directory. nullopt when that cannot be done.
std::optional<std::string> absolutePath(const std::string& path) {
    std::error_code error;
    const auto absolute = std::filesystem::absolute(path, error);
    // An empty path is refused outright, so it can never come to mean the current directory. Dot
    // segments and symbolic links are left as they are: "../a" in /home/u becomes "/home/u/../a".
    if (error || path.empty()) {
        return std::nullopt;
    }
    return absolute.string();
}

// "nothing at PATH" when path does not exist; a path this user cannot look at is left for
// the service to judge.
std::optional<std::string> nothingAt(const std::string& path) {
    struct stat info {};
    // lstat does not follow a final symbolic link, so a dangling link counts as something. ENOTDIR
    // means that a parent in the path is a file, so nothing can be there either.
    if (::lstat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        return "nothing at " + path;
    }
    return std::nullopt;
}

}  // namespace

int Deployctl::run(const DeployctlCommandLine& line) {
    // The command is dereferenced unchecked, so the line must have been parsed to a command. It
    // must also outlive this call, since Deployctl keeps a reference to it.
    const DeployctlCommand& command = *line.command();
    std::vector<std::string> arguments = line.arguments();
    // Made with no arguments at first so that fail() can be used during the checks; the checked
    // arguments are moved in afterwards.
    Deployctl deployctl(line, {});
    // Arguments beyond those in the command's row are left as typed.
    for (std::size_t i = 0; i < arguments.size() && i < command.arguments.size(); ++i) {
        if (!command.arguments[i].isPath()) {
            continue;
        }
        const auto absolute = absolutePath(arguments[i]);
        if (!absolute) {
            return deployctl.fail(kExitUsage, "cannot make \"" + arguments[i] + "\" absolute");
        }
        arguments[i] = *absolute;
    }
    // The bus carries UTF-8 text only: say so rather than fail in the call.
    for (const auto& argument : arguments) {
        if (!utf8::isValid(argument)) {
            return deployctl.fail(
                kExitUsage,
                json::quote(argument) + " is not valid UTF-8; the service takes UTF-8 text only");
        }
    }
    for (std::size_t i = 0; i < arguments.size() && i < command.arguments.size(); ++i) {
        if (command.arguments[i].kind != DeployctlArgumentKind::ExistingPath) {
            continue;
        }
        if (const auto nothing = nothingAt(arguments[i])) {
            return deployctl.fail(kExitFailure, *nothing);
        }
    }
    deployctl.arguments_ = std::move(arguments);
    // The handler is taken by value, so its decltype is the plain function pointer type that the
    // comparisons below expect. The signature alone decides whether a bus connection is made.
    return std::visit(
        [&](auto handler) -> int {
            using Handler = decltype(handler);
            if constexpr (std::is_same_v<Handler, int (*)(Deployctl&, DeployToolClient&)>) {
                Error error;
                auto client = DeployToolClient::connect(&error);
                // Only the bus has been reached when this succeeds. A service that is absent shows
                // up in the handler's first call, which failed() can report.
                if (!client) {
                    return deployctl.fail(kExitUnreachable,
                                          "cannot reach the system bus: " +
                                              errortext::describe(error, line.verbose()));
                }
                client->setAllowsInteractiveAuthorization(line.askPassword());
                return handler(deployctl, *client);
            } else if constexpr (std::is_same_v<Handler, int (*)(Deployctl&)>) {
                return handler(deployctl);
            } else {
                return deployctl.fail(kExitUsage, "unhandled command " + std::string(command.name));
            }
        },
        command.run);
}

void Deployctl::printLine(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
}

int Deployctl::fail(DeployctlExit exit, const std::string& message,
                    std::string_view messageId) const {
    // Both forms go to standard error, so a script reading standard output sees results only. The
    // message ID appears in JSON alone.
    if (json()) {
        json::Object object;
        object.add("error", message).add("exit", static_cast<int>(exit));
        if (!messageId.empty()) {
            object.add("messageId", messageId);
        }
        std::fprintf(stderr, "%s\n", object.str().c_str());
    } else {
        std::fprintf(stderr, "deployctl: %s\n", message.c_str());
    }
    return exit;
}

int Deployctl::failed(const Error& callError) const {
    const auto failure = errortext::describeCallFailure(callError, line_.verbose());
    return fail(failure.exit, failure.message);
}

void Deployctl::done(const json::Object& object, const std::string& text) const {
    // --quiet silences only the text; JSON is printed regardless. Empty text prints nothing, not a
    // blank line.
    if (json()) {
        printLine(object.str());
    } else if (!line_.quiet() && !text.empty()) {
        printLine(text);
    }
}

std::string Deployctl::describe(const Error& error) const {
    return errortext::describe(error, line_.verbose());
}

std::optional<plist::Data> Deployctl::adminForm(DTAdministratorOperation operation) const {
    XNTAdminRights& rights = XNTAdminRights::operationRights(operation);
    // Without the interaction flag, obtain() has to succeed without asking the user. The form is
    // tested as well, because it is dereferenced below.
    if (!rights.obtain(line_.askPassword() ? kAuthorizationFlagInteractionAllowed : 0) ||
        !rights.externalForm()) {
        return std::nullopt;
    }
    const auto& form = *rights.externalForm();
    // The bytes are copied, so the caller's form does not depend on the rights object.
    return plist::Data{std::vector<std::uint8_t>(form.begin(), form.end())};
}

// Why the right could not be obtained: the authorities directory is missing or not the
// service's (unreachable: the service has not prepared it), or polkit said no.
int Deployctl::noAdminRights(DTAdministratorOperation operation) const {
    // The directory is examined before the rights object's error, because a service that never
    // prepared it calls for a different remedy and exit status than a refusal.
    const std::string& directory = Authority::shared().directory();
    struct stat info {};
    if (::lstat(directory.c_str(), &info) != 0) {
        return fail(kExitUnreachable,
                    "the authorities directory " + directory + " cannot be reached (" +
                        std::strerror(errno) +
                        "): the service makes it when it starts, and so does "
                        "\"systemd-tmpfiles --create com.zentu.authorizations.conf\"");
    }
    // The mask includes the set-ID and sticky bits, so 0733 fails as surely as 0755. With 1733,
    // anyone may create entries, only root may list them, and the sticky bit stops users from
    // removing each other's. A symbolic link to a proper directory fails too, since lstat looks at
    // the link.
    if (!S_ISDIR(info.st_mode) || info.st_uid != 0 || (info.st_mode & 07777) != 01733) {
        return fail(kExitUnreachable, "the authorities directory " + directory +
                                          " is not the service's (it must be a folder of "
                                          "root's with mode 1733)");
    }
    std::string why;
    // Looks the rights up by operation again, so pass the one that adminForm() failed with, or the
    // reason given belongs to another attempt.
    const XNTAdminRights& rights = XNTAdminRights::operationRights(operation);
    if (const auto& error = rights.lastError()) {
        if (const auto* text =
                plist::find<std::string>(error->userInfo, "NSLocalizedDescription")) {
            why = ": " + *text;
        }
    }
    return fail(kExitNotPermitted, std::string("not allowed to act as an administrator (\"") +
                                       rights.rightsName() + "\")" + why);
}

// The owner is looked up once, here. If nobody owns the name yet, owner_ stays empty and a service
// that starts later and then leaves is not noticed, so make the wait while the service is running.
DeployctlWait::DeployctlWait(DeployToolClient& client)
    : owner_(client.connection().nameOwner(kDeployToolServiceName)) {
    auto& center = NotificationCenter::defaultCenter();
    // The observers capture this, which is why the class cannot be copied.
    gone_ = center.addObserver(
        NSConnectionDidDieNotification, nullptr, [this](const Notification& notification) {
            const auto* name = std::any_cast<std::string>(&notification.item);
            // Other connections can die as well; only the one whose name was recorded ends the
            // wait.
            if (name && !owner_.empty() && *name == owner_) {
                end(End::ServiceGone);
            }
        });
    // When there is no shared handler, the wait goes on without signal support. The observer is
    // added before the signals are intercepted, so none is taken over with nobody listening.
    if (XNTPOSIXSignalHandler* handler = XNTPOSIXSignalHandler::sharedHandler()) {
        signal_ = center.addObserver(XNTPOSIXSignalOccuredNotification, handler,
                                     [this](const Notification&) { end(End::Interrupted); });
        handler->addInterceptedSignal(SIGINT);
        handler->addInterceptedSignal(SIGTERM);
    }
}

DeployctlWait::End DeployctlWait::run() {
    // A callback served inside an earlier call may have ended the wait already; starting the loop
    // then would block with nothing left to stop it. The client must live on the main thread,
    // since connect() uses the current thread's loop and this runs the main one.
    if (!ended_ && RunLoop::main().run() < 0) {
        return End::Failed;
    }
    return end_;
}

void DeployctlWait::end(End reason) {
    // The first reason wins: if stop() is followed by the service leaving, the result remains
    // Stopped.
    if (!ended_) {
        ended_ = true;
        end_ = reason;
        RunLoop::main().stop();
    }
}

int DeployctlWait::report(const Deployctl& deployctl, End end, std::string_view what,
                          std::string_view messageId) {
    switch (end) {
        case End::Stopped:
            return kExitSuccess;
        case End::ServiceGone:
            return deployctl.fail(kExitUnreachable,
                                  "the service left before the " + std::string(what) + " finished",
                                  messageId);
        case End::Interrupted:
            // Only the waiting ends here. No cancel request is sent, and the message tells the
            // user that the work continues.
            return deployctl.fail(
                kExitFailure, "interrupted; the " + std::string(what) + " goes on in the service",
                messageId);
        case End::Failed:
            return deployctl.fail(kExitFailure, "the run loop failed", messageId);
    }
    // Reached only by a value outside the enumerators, which counts as a failure.
    return kExitFailure;
}
