// deployctl's command line: the row of the command table (DeployctlCommands.cpp holds
// the table), the table of options, and the usage texts. Parsing only reads the words;
// nothing here touches the bus, so a mistake is reported before any connection is made.
//
// Words are COMMAND, its arguments and options in any order, options before the command
// too (as systemctl takes them); "--" ends the options. A command is one row of the
// command table; an option is one row of options() and one field in DeployctlOptions.
// The usage, the bash completion (deployctl-completion) and the manual page's lists follow
// the two tables (the manual page is checked against them by a test).
//
// Threading: pure functions over the arguments.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

class Deployctl;
class DeployToolClient;

// What a positional argument is: a word, a path (made absolute with the current folder
// before it is sent, completed as a file name), a path that must exist (checked before the
// bus is touched: "nothing at PATH"), or a command name (optional, for help).
enum class DeployctlArgumentKind { Word, Path, ExistingPath, CommandName };

struct DeployctlArgument {
    std::string_view name;  // as shown: "BUNDLE"
    DeployctlArgumentKind kind = DeployctlArgumentKind::Word;

    bool isPath() const {
        return kind == DeployctlArgumentKind::Path || kind == DeployctlArgumentKind::ExistingPath;
    }
    bool isOptional() const { return kind == DeployctlArgumentKind::CommandName; }
};

// Whether a command acts as an administrator: with a form or a check polkit answers,
// which may ask for a password (a text agent is started on a terminal for it).
enum class DeployctlRights { None, Administrator };

// A command's work. A handler that takes a client is given one connected to the system bus
// (a failure to connect is reported for it); the others reach what they need themselves.
// std::monostate (the default): none; only help, which the command line answers itself, has
// none.
using DeployctlHandler =
    std::variant<std::monostate, int (*)(Deployctl&, DeployToolClient&), int (*)(Deployctl&)>;

// One row of the command table.
struct DeployctlCommand {
    std::string_view name;
    std::vector<DeployctlArgument> arguments = {};  // the positional arguments, in order
    DeployctlRights rights = DeployctlRights::None;
    std::string_view summary;  // one line for the command list
    std::string_view details;  // the command's --help text
    DeployctlHandler run = {};

    // "SOURCE FOLDER", "[COMMAND]"
    std::string shownArguments() const;
    // How many arguments must be given.
    std::size_t required() const;
    bool mayPrompt() const { return rights == DeployctlRights::Administrator; }
};

// The command table, in the order the usage lists it (DeployctlCommands.cpp).
const std::vector<DeployctlCommand>& deployctlCommands();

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

    static const std::vector<DeployctlCommand>& commands() { return deployctlCommands(); }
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
