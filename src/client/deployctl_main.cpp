// deployctl: the deploy tool's command-line client. It obtains the administrator right
// itself where an operation takes a form.
#include <signal.h>
#include <sys/ioctl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/BrokerClient.h"
#include "client/DeployProgressPrinter.h"
#include "client/DeployToolClient.h"
#include "client/IDeployToolCallbackProxy.h"
#include "deploy/DTDeployConstants.h"
#include "deploy/DTErrorValue.h"
#include "platform/DeployToolBusInterface.h"
#include "platform/NotificationCenter.h"
#include "platform/RemoteCallError.h"
#include "platform/RunLoop.h"
#include "rights/XNTAdminRights.h"
#include "service/XNTPOSIXSignalHandler.h"

namespace {

constexpr const char* kUsage =
    "usage: deployctl COMMAND [ARGUMENTS]\n"
    "  status                       what the service reports about the installation\n"
    "  install BUNDLE [--es-mode]   install the product from the application BUNDLE\n"
    "  uninstall                    remove the product (the service removes itself too)\n"
    "  watch                        print the service's notifications until interrupted\n"
    "  autorun                      list the programs that launch jobs start\n"
    "  version                      the deployed version\n"
    "  kext-allowed ID              whether the kernel extension ID is allowed\n"
    "  kext-registered ID           whether the kernel extension ID is registered\n"
    "  socket PATH                  connect to the local socket PATH through the broker\n"
    "  copy-from-dmg SOURCE FOLDER  copy the application SOURCE into FOLDER\n"
    "  move-from-trash PATH FOLDER  move the application PATH out of a Trash into FOLDER\n"
    "  remove PATH                  remove PATH\n";

void printError(const Error& error) {
    std::fprintf(stderr, "deployctl: error %s %lld", error.domain.c_str(),
                 static_cast<long long>(error.code));
    const std::string path = error.filePath();
    if (!path.empty()) {
        std::fprintf(stderr, " %s", path.c_str());
    }
    std::fputc('\n', stderr);
}

int fail(const char* message) {
    std::fprintf(stderr, "deployctl: %s\n", message);
    return 1;
}

// The service runs elsewhere, with a working directory of its own: paths go out absolute,
// joined with this process's current directory. nullopt when that cannot be done.
std::optional<std::string> absolutePath(const std::string& path) {
    std::error_code error;
    const auto absolute = std::filesystem::absolute(path, error);
    if (error || path.empty()) {
        std::fprintf(stderr, "deployctl: cannot make \"%s\" absolute\n", path.c_str());
        return std::nullopt;
    }
    return absolute.string();
}

std::string text(const std::optional<std::string>& value) {
    return value ? *value : "(none)";
}

// The external form of the administrator right, obtained on first use; nullopt when this
// user may not have it.
std::optional<plist::Data> adminForm() {
    XNTAdminRights& rights = XNTAdminRights::sharedRights();
    if (!rights.obtain() || !rights.externalForm()) {
        return std::nullopt;
    }
    const auto& form = *rights.externalForm();
    return plist::Data{std::vector<std::uint8_t>(form.begin(), form.end())};
}

// The unique name that owns the service's name, so that its exit can be noticed.
std::optional<std::string> serviceOwner(DeployToolClient& client) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const std::string name(kDeployToolServiceName);
    int r = sd_bus_call_method(client.connection().bus(), "org.freedesktop.DBus",
                               "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                               &error, &reply, "s", name.c_str());
    std::optional<std::string> owner;
    const char* unique = nullptr;
    if (r >= 0 && sd_bus_message_read(reply, "s", &unique) > 0) {
        owner = unique;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return owner;
}

// Runs the main loop until stop() is called, the service leaves the bus, or SIGINT or
// SIGTERM arrives. Each reason is told apart afterwards.
class Wait {
  public:
    enum class End { Stopped, ServiceGone, Interrupted, Failed };

    explicit Wait(DeployToolClient& client) : owner_(serviceOwner(client)) {
        auto& center = NotificationCenter::defaultCenter();
        gone_ = center.addObserver(
            NSConnectionDidDieNotification, nullptr, [this](const Notification& notification) {
                const auto* name = std::any_cast<std::string>(&notification.item);
                if (name && owner_ && *name == *owner_) {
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

    std::optional<std::string> owner_;
    bool ended_ = false;
    End end_ = End::Stopped;
    NotificationCenter::Subscription gone_;
    NotificationCenter::Subscription signal_;
};

int reportWaitEnd(Wait::End end) {
    switch (end) {
        case Wait::End::Stopped:
            return 0;
        case Wait::End::ServiceGone:
            return fail("the service left before the run finished");
        case Wait::End::Interrupted:
            return fail("interrupted");
        case Wait::End::Failed:
            return fail("the run loop failed");
    }
    return 1;
}

// Starts an install or uninstall and follows it to did-finish.
int deployRun(DeployToolClient& client, const std::function<bool(const plist::Data&)>& start) {
    const auto form = adminForm();
    if (!form) {
        return fail("administrator rights are required");
    }
    Wait wait(client);
    DeployProgressPrinter printer(stdout, isatty(STDOUT_FILENO) == 1, [] {
        winsize size{};
        return ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
    }());
    bool sawWillRun = false;
    bool finished = false;
    std::optional<Error> runError;
    bool unreadableError = false;
    auto observer =
        client.exportObserver([&](const std::string& name, const plist::Dictionary& userInfo) {
            if (name == DTDeployProcessWillRunNotification) {
                sawWillRun = true;
            } else if (name == DTDeployProcessProgressChangedNotification && sawWillRun) {
                printer.progress(userInfo);
            } else if (name == DTDeployProcessDidFinishNotification && sawWillRun) {
                printer.finish();
                finished = true;
                if (const auto it = userInfo.find(DTDeployProcessErrorKey); it != userInfo.end()) {
                    runError = errorFromValue(it->second);
                    unreadableError = !runError;
                }
                wait.stop();
            }
        });
    client.addObserver(observer);
    // A run that someone else started is announced to a new observer as will-run too;
    // only a run this call started is followed.
    sawWillRun = false;
    if (!start(*form)) {
        return fail("the service refused: a run is going on, or the rights were refused");
    }
    const auto end = wait.run();
    printer.finish();
    if (!finished) {
        return reportWaitEnd(end);
    }
    if (runError) {
        printError(*runError);
        return 1;
    }
    if (unreadableError) {
        return fail("the run failed with an error that cannot be read");
    }
    std::printf("done\n");
    return 0;
}

std::string describeValue(const plist::Value& value) {
    if (const auto* s = value.string()) {
        return *s;
    }
    if (const auto integer = value.integer()) {
        return std::to_string(*integer);
    }
    if (const auto* d = value.get<double>()) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.1f", *d);
        return buffer;
    }
    if (const auto error = errorFromValue(value)) {
        return error->describe();
    }
    if (const auto* b = value.get<bool>()) {
        return *b ? "true" : "false";
    }
    return "...";
}

int watch(DeployToolClient& client) {
    Wait wait(client);
    auto observer =
        client.exportObserver([](const std::string& name, const plist::Dictionary& userInfo) {
            std::printf("%s", name.c_str());
            for (const auto& [key, value] : userInfo) {
                std::printf(" %s=%s", key.c_str(), describeValue(value).c_str());
            }
            std::printf("\n");
            std::fflush(stdout);
        });
    client.addObserver(observer);
    const auto end = wait.run();
    if (end == Wait::End::Interrupted) {
        client.removeObserver(observer);
        return 0;
    }
    return reportWaitEnd(end);
}

int status(DeployToolClient& client) {
    const auto version = client.deployedVersion();
    std::printf("busy: %s\n", client.isBusy() ? "yes" : "no");
    std::printf("main bundle: %s\n", text(client.mainBundlePath()).c_str());
    std::printf("deploy version: %s\n", version ? version->description().c_str() : "(none)");
    std::printf("installation record: %s\n", text(client.systemDeployFilePath()).c_str());
    std::printf("post-install command: %s\n", text(client.postInstallCommand()).c_str());
    std::printf("public socket: %s\n", text(client.publicConfigDSocketPath()).c_str());
    std::printf("admin socket: %s\n", text(client.adminConfigDSocketPath()).c_str());
    return 0;
}

int copyFromDMG(DeployToolClient& client, const std::string& source, const std::string& folder) {
    Wait wait(client);
    bool called = false;
    std::optional<Error> result;
    const auto proxy =
        IDeployToolCallbackProxy::deployToolProxyWithCallback([&](const std::optional<Error>& e) {
            called = true;
            result = e;
            wait.stop();
        });
    const auto exported = proxy->exportOn(client);
    client.copyApplicationFromDMG(source, folder, exported);
    const auto end = wait.run();
    if (!called) {
        return reportWaitEnd(end);
    }
    if (result) {
        printError(*result);
        return 1;
    }
    std::printf("copied\n");
    return 0;
}

int socketThroughBroker(const std::string& path) {
    BrokerClient broker;
    Error error;
    const auto socket = broker.connectedSocket(path, &error);
    if (!socket) {
        printError(error);
        return 1;
    }
    std::printf("connected to %s (descriptor %d)\n", path.c_str(), socket->fileDescriptor());
    return 0;
}

// Path arguments made absolute, in place; false when one cannot be.
bool absolutePaths(std::vector<std::string>& args) {
    const std::string& command = args[0];
    std::size_t count = 0;
    if (command == "install" || command == "remove" || command == "socket") {
        count = 1;
    } else if (command == "copy-from-dmg" || command == "move-from-trash") {
        count = 2;
    }
    for (std::size_t i = 1; i <= count && i < args.size(); ++i) {
        const auto absolute = absolutePath(args[i]);
        if (!absolute) {
            return false;
        }
        args[i] = *absolute;
    }
    return true;
}

int runCommand(std::vector<std::string> args) {
    if (!absolutePaths(args)) {
        return 1;
    }
    const std::string& command = args[0];
    const auto arity = [&](std::size_t count) { return args.size() == count + 1; };
    if (command == "socket" && arity(1)) {
        return socketThroughBroker(args[1]);
    }
    Error error;
    auto client = DeployToolClient::connect(&error);
    if (!client) {
        printError(error);
        return fail("cannot reach the bus");
    }
    const auto pid = static_cast<std::int32_t>(getpid());
    if (command == "status" && arity(0)) {
        return status(*client);
    }
    if (command == "install" && (arity(1) || (arity(2) && args[2] == "--es-mode"))) {
        const bool esMode = arity(2);
        return deployRun(*client, [&](const plist::Data& form) {
            return client->install(form, esMode, args[1], pid);
        });
    }
    if (command == "uninstall" && arity(0)) {
        return deployRun(*client,
                         [&](const plist::Data& form) { return client->uninstall(form, pid); });
    }
    if (command == "watch" && arity(0)) {
        return watch(*client);
    }
    if (command == "autorun" && arity(0)) {
        const auto form = adminForm();
        if (!form) {
            return fail("administrator rights are required");
        }
        const auto list = client->makeAutorunList(*form);
        if (!list) {
            return fail("the service refused the rights");
        }
        for (const auto& program : *list) {
            std::printf("%s\n", program.c_str());
        }
        return 0;
    }
    if (command == "version" && arity(0)) {
        const auto version = client->deployedVersion();
        if (!version) {
            return fail("the deploy version is not readable");
        }
        std::printf("%s\n", version->description().c_str());
        return 0;
    }
    if ((command == "kext-allowed" || command == "kext-registered") && arity(1)) {
        const bool answer = command == "kext-allowed" ? client->isKextAllowed(args[1])
                                                      : client->isKextRegistered(args[1]);
        std::printf("%s\n", answer ? "yes" : "no");
        return 0;
    }
    if (command == "copy-from-dmg" && arity(2)) {
        return copyFromDMG(*client, args[1], args[2]);
    }
    if (command == "move-from-trash" && arity(2)) {
        client->moveApplicationFromTrash(args[1], args[2]);
        return 0;
    }
    if (command == "remove" && arity(1)) {
        client->removePath(args[1]);
        return 0;
    }
    std::fputs(kUsage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
    RunLoop::markMainThread();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "-h" || args[0] == "--help") {
        std::fputs(kUsage, args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    try {
        return runCommand(args);
    } catch (const RemoteCallError& e) {
        std::fprintf(stderr, "deployctl: the call failed: %s\n", e.what());
        return 1;
    }
}
