// What a deployctl command works with: its command line and arguments (paths already made
// absolute), the way failures are said (a sentence, or a JSON object with --json, and the
// exit statuses of ErrorText.h), the administrator form, and a wait on the main loop for
// what the service tells later. run() checks a parsed line's arguments as its command's
// row says, connects when the handler takes a client, and runs the handler.
//
// Threading: the main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/DeployctlCommandLine.h"
#include "client/ErrorText.h"
#include "client/JsonText.h"
#include "platform/base/Error.h"
#include "platform/base/PlistValue.h"
#include "platform/loop/NotificationCenter.h"
#include "rights/DTAdministratorActions.h"

class DeployToolClient;

class Deployctl {
  public:
    // Runs line's command (outcome Run): its exit status.
    static int run(const DeployctlCommandLine& line);

    const DeployctlCommandLine& line() const { return line_; }
    const std::string& argument(std::size_t i) const { return arguments_.at(i); }
    bool json() const { return line_.json(); }

    // Says message (on standard error, or as JSON) and returns exit. A failure of an act the
    // service wrote down in its audit trail names, in JSON, those entries' MESSAGE_ID.
    int fail(DeployctlExit exit, const std::string& message, std::string_view messageId = {}) const;
    // A failed call in words, with its exit status.
    int failed(const Error& callError) const;
    // The result of a command that changed something: JSON, or text unless --quiet.
    void done(const json::Object& object, const std::string& text) const;
    // An error value from the service in words (verbose: with domain and code).
    std::string describe(const Error& error) const;

    // The external form of the right of operation (its own polkit action, which
    // com.zentu.adminRights implies), obtained on first use (with a password prompt unless
    // --no-ask-password); nullopt when this user may not have it, after which
    // noAdminRights(operation) says why.
    std::optional<plist::Data> adminForm(DTAdministratorOperation operation) const;
    int noAdminRights(DTAdministratorOperation operation) const;

    static void printLine(const std::string& text);

  private:
    Deployctl(const DeployctlCommandLine& line, std::vector<std::string> arguments)
        : line_(line), arguments_(std::move(arguments)) {}

    const DeployctlCommandLine& line_;
    std::vector<std::string> arguments_;
};

// Runs the main loop until stop() is called, the service leaves the bus, or SIGINT or
// SIGTERM arrives. Each reason is told apart afterwards.
class DeployctlWait {
  public:
    enum class End { Stopped, ServiceGone, Interrupted, Failed };

    explicit DeployctlWait(DeployToolClient& client);
    DeployctlWait(const DeployctlWait&) = delete;
    DeployctlWait& operator=(const DeployctlWait&) = delete;

    void stop() { end(End::Stopped); }
    End run();

    // The exit status for how the wait for what ended: 0 when stopped, else said.
    static int report(const Deployctl& deployctl, End end, std::string_view what,
                      std::string_view messageId = {});

  private:
    void end(End reason);

    std::string owner_;  // empty when nobody owned the name
    bool ended_ = false;
    End end_ = End::Stopped;
    NotificationCenter::Subscription gone_;
    NotificationCenter::Subscription signal_;
};
