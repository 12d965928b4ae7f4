#include "client/DeployctlCommandLine.h"

namespace {

constexpr std::string_view kOptions =
    "Options:\n"
    "  --json      print one JSON value (watch: one JSON object per line)\n"
    "  --verbose   add the raw error domain and code to error messages\n"
    "  --help      show the usage of deployctl or of one command\n";

constexpr std::string_view kExitStatuses =
    "Exit status: 0 success, 1 the operation failed or was refused, 2 usage error,\n"
    "3 the system bus or the service cannot be reached, 4 not permitted.\n";

const DeployctlCommand* findCommand(std::string_view name) {
    for (const auto& command : DeployctlCommandLine::commands()) {
        if (command.name == name) {
            return &command;
        }
    }
    return nullptr;
}

// "install BUNDLE [--es-mode]"
std::string synopsis(const DeployctlCommand& command) {
    std::string text(command.name);
    if (!command.arguments.empty()) {
        text += " ";
        text += command.arguments;
    }
    if (command.esMode) {
        text += " [--es-mode]";
    }
    if (command.json) {
        text += " [--json]";
    }
    return text;
}

}  // namespace

const std::vector<DeployctlCommand>& DeployctlCommandLine::commands() {
    static const std::vector<DeployctlCommand> table = {
        {"status", "", 0, true, false, "what the service reports about the installation",
         "Prints whether a run is going on, the recorded main bundle, the deployed version,\n"
         "the installation record, the post-install command and the configuration sockets.\n"},
        {"install", "BUNDLE", 1, false, true, "install the product from the application BUNDLE",
         "Installs the product's components from the application BUNDLE and follows the run\n"
         "to its end with a progress bar. --es-mode installs in ES mode. Needs administrator\n"
         "rights.\n"},
        {"uninstall", "", 0, false, false, "remove the product, then the service itself",
         "Removes the product's components and follows the run to its end; then the service\n"
         "removes its own executable and stops. Needs administrator rights.\n"},
        {"watch", "", 0, true, false, "print the notifications until interrupted",
         "Prints the start, progress and end of every install and uninstall, and the\n"
         "application appearing in or disappearing from a Trash, until SIGINT or SIGTERM.\n"},
        {"trash", "", 0, true, false, "where the application lies in a Trash",
         "Prints the paths of the application in a Trash that the service knows, one a line.\n"},
        {"autorun", "", 0, true, false, "the programs that launch jobs start",
         "Prints the programs of the system's and the users' launch agents and daemons.\n"
         "Needs administrator rights.\n"},
        {"version", "", 0, true, false, "the deployed version",
         "Prints the version of the product that the service deploys.\n"},
        {"kext-allowed", "ID", 1, true, false, "whether kernel extension ID is allowed",
         "Prints yes when the kext policy database allows the kernel extension ID, else no.\n"},
        {"kext-registered", "ID", 1, true, false, "whether kernel extension ID is registered",
         "Prints yes when the kext policy database lists the kernel extension ID, else no.\n"},
        {"socket", "PATH", 1, false, false, "connect to the local socket PATH via the broker",
         "Asks the service's socket broker for a connection to the local socket PATH.\n"
         "Needs administrator rights.\n"},
        {"copy-from-dmg", "SOURCE FOLDER", 2, false, false,
         "copy the application SOURCE into FOLDER",
         "Copies the application SOURCE (on a disk image) into FOLDER and waits for the copy\n"
         "to end. Needs an administrator.\n"},
        {"move-from-trash", "PATH FOLDER", 2, false, false, "move the application out of a Trash",
         "Moves the application PATH out of a Trash into FOLDER. Needs an administrator.\n"},
        {"remove", "PATH", 1, false, false, "remove PATH",
         "Removes PATH and everything below it. Needs an administrator.\n"},
        {"help", "[COMMAND]", 0, false, false, "the usage of deployctl or of COMMAND",
         "Prints the usage of deployctl, or of COMMAND.\n"},
    };
    return table;
}

std::string DeployctlCommandLine::usage() {
    std::string text = "usage: deployctl [--verbose] COMMAND [ARGUMENTS] [OPTIONS]\n\nCommands:\n";
    for (const auto& command : commands()) {
        std::string line = "  " + synopsis(command);
        line.resize(std::max<std::size_t>(line.size() + 1, 33), ' ');
        text += line;
        text += command.summary;
        text += '\n';
    }
    text += '\n';
    text += kOptions;
    text += '\n';
    text += kExitStatuses;
    return text;
}

std::string DeployctlCommandLine::usage(const DeployctlCommand& command) {
    return "usage: deployctl " + synopsis(command) + " [--verbose]\n\n" +
           std::string(command.details);
}

DeployctlCommandLine DeployctlCommandLine::failure(std::string message,
                                                   const DeployctlCommand* command) {
    DeployctlCommandLine line;
    line.outcome_ = Outcome::UsageError;
    line.text_ = "deployctl: " + message + "\n";
    line.text_ += command != nullptr ? usage(*command) : usage();
    return line;
}

DeployctlCommandLine DeployctlCommandLine::help(std::string text) {
    DeployctlCommandLine line;
    line.outcome_ = Outcome::Help;
    line.text_ = std::move(text);
    return line;
}

DeployctlCommandLine DeployctlCommandLine::parse(std::span<const std::string> words) {
    DeployctlCommandLine line;
    bool wantsHelp = false;
    bool optionsEnded = false;
    std::vector<std::string> options;
    for (const auto& word : words) {
        if (!optionsEnded && word == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && word.size() > 1 && word[0] == '-') {
            if (word == "--help" || word == "-h") {
                wantsHelp = true;
            } else if (word == "--verbose" || word == "-v") {
                line.verbose_ = true;
            } else {
                options.push_back(word);
            }
        } else if (line.command_ == nullptr) {
            line.command_ = findCommand(word);
            if (line.command_ == nullptr) {
                return failure("unknown command \"" + word + "\"", nullptr);
            }
        } else {
            line.arguments_.push_back(word);
        }
    }
    if (line.command_ == nullptr) {
        if (wantsHelp) {
            return help(usage());
        }
        return failure(options.empty() ? "no command given" : "unknown option " + options[0],
                       nullptr);
    }
    const DeployctlCommand& command = *line.command_;
    if (wantsHelp) {
        return help(usage(command));
    }
    if (command.name == "help") {
        if (line.arguments_.empty()) {
            return help(usage());
        }
        const DeployctlCommand* topic = findCommand(line.arguments_[0]);
        if (topic == nullptr || line.arguments_.size() > 1) {
            return failure("help takes one command name", &command);
        }
        return help(usage(*topic));
    }
    for (const auto& option : options) {
        if (option == "--json" && command.json) {
            line.json_ = true;
        } else if (option == "--es-mode" && command.esMode) {
            line.esMode_ = true;
        } else {
            return failure("unknown option " + option + " for " + std::string(command.name),
                           &command);
        }
    }
    if (line.arguments_.size() < command.count) {
        return failure(std::string(command.name) + " needs " + std::string(command.arguments),
                       &command);
    }
    if (line.arguments_.size() > command.count) {
        return failure("too many arguments for " + std::string(command.name), &command);
    }
    return line;
}
