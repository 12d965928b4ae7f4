// deployctl's command line: the table of commands and the table of options, and the usage
// texts. Parsing only reads the words; nothing here touches the bus, so a mistake is
// reported before any connection is made.
//
// Words are COMMAND, its arguments and options in any order, options before the command
// too (as systemctl takes them); "--" ends the options. An option is one row of
// options(): a new one is one row there and one field in DeployctlOptions.
//
// Threading: pure functions over the arguments.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

struct DeployctlCommand {
    std::string_view name;
    std::string_view arguments;  // the positional arguments as shown ("SOURCE FOLDER")
    std::size_t count;           // how many there are
    std::string_view summary;    // one line for the command list
    std::string_view details;    // the command's --help text
};

struct DeployctlOptions {
    bool help = false;
    bool version = false;
    bool verbose = false;
    bool json = false;
    bool quiet = false;
    bool noProgress = false;
    bool noAskPassword = false;
    bool esMode = false;
};

struct DeployctlOption {
    std::string_view name;       // "--json"
    std::string_view shortName;  // "-q", or empty
    bool DeployctlOptions::*flag;
    std::string_view onlyFor;  // the one command that takes it, or empty for every command
    std::string_view help;     // one line for the usage
};

class DeployctlCommandLine {
  public:
    enum class Outcome {
        Run,         // command() with arguments() and options()
        Help,        // print text() on standard output, exit 0
        UsageError,  // print text() on standard error, exit 2
    };

    static DeployctlCommandLine parse(std::span<const std::string> words);

    static const std::vector<DeployctlCommand>& commands();
    static const std::vector<DeployctlOption>& options();
    // The whole usage: every command, the options, the exit statuses.
    static std::string usage();
    // One command's usage line and details.
    static std::string usage(const DeployctlCommand& command);
    // "deployctl 11.1.4.201903120"
    static std::string versionText();

    Outcome outcome() const { return outcome_; }
    // The usage error alone, without the usage that follows it in text().
    const std::string& message() const { return message_; }
    const std::string& text() const { return text_; }
    // Null for --version and for help without a command.
    const DeployctlCommand* command() const { return command_; }
    const std::vector<std::string>& arguments() const { return arguments_; }
    const DeployctlOptions& flags() const { return flags_; }
    bool json() const { return flags_.json; }
    bool verbose() const { return flags_.verbose; }
    bool esMode() const { return flags_.esMode; }
    bool quiet() const { return flags_.quiet; }
    // Progress is shown unless --no-progress or --quiet (or --json, which carries it).
    bool progress() const { return !flags_.noProgress && !flags_.quiet && !flags_.json; }
    // Whether polkit may ask for a password (no --no-ask-password).
    bool askPassword() const { return !flags_.noAskPassword; }

  private:
    static DeployctlCommandLine failure(std::string message, const DeployctlCommand* command,
                                        DeployctlOptions flags);
    static DeployctlCommandLine help(std::string text, DeployctlOptions flags);

    Outcome outcome_ = Outcome::Run;
    std::string message_;
    std::string text_;
    const DeployctlCommand* command_ = nullptr;
    std::vector<std::string> arguments_;
    DeployctlOptions flags_;
};
