// deployctl's command line: the table of commands, their arguments and options, and the
// usage texts. Parsing only reads the words; nothing here touches the bus, so a mistake
// is reported before any connection is made.
//
// Words are COMMAND, its arguments and options in any order; "--" ends the options.
// --verbose and --help may stand before the command too.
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
    bool json;                   // takes --json
    bool esMode;                 // takes --es-mode
    std::string_view summary;    // one line for the command list
    std::string_view details;    // the command's --help text
};

class DeployctlCommandLine {
  public:
    enum class Outcome {
        Run,         // command() with arguments() and options
        Help,        // print text() on standard output, exit 0
        UsageError,  // print text() on standard error, exit 2
    };

    static DeployctlCommandLine parse(std::span<const std::string> words);

    static const std::vector<DeployctlCommand>& commands();
    // The whole usage: every command, the options, the exit statuses.
    static std::string usage();
    // One command's usage line and details.
    static std::string usage(const DeployctlCommand& command);

    Outcome outcome() const { return outcome_; }
    const std::string& text() const { return text_; }
    const DeployctlCommand& command() const { return *command_; }
    const std::vector<std::string>& arguments() const { return arguments_; }
    bool json() const { return json_; }
    bool verbose() const { return verbose_; }
    bool esMode() const { return esMode_; }

  private:
    static DeployctlCommandLine failure(std::string message, const DeployctlCommand* command);
    static DeployctlCommandLine help(std::string text);

    Outcome outcome_ = Outcome::Run;
    std::string text_;
    const DeployctlCommand* command_ = nullptr;
    std::vector<std::string> arguments_;
    bool json_ = false;
    bool verbose_ = false;
    bool esMode_ = false;
};
