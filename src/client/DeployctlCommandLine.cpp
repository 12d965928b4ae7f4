/*
 * Turns the words of the command line into a single result: a command to run, a help text or a
 * usage error. parse() walks all the words first, setting flags and collecting arguments, and
 * weighs what it found only afterwards, so a --json given last still shapes an error caused by the
 * first word. Every early end goes through failure() or help(), which build a fresh result and
 * carry over only the flags. The lookups, the usage texts and the checks in parse() read the same
 * two tables, so what is shown and what is accepted stay in step.
 */
#include "client/DeployctlCommandLine.h"

#include "client/JsonText.h"

#ifndef ZT_VERSION
#error "ZT_VERSION names the version deployctl reports"
#endif

namespace {

// Only the usage of the whole program ends with this text; the usage of a single command leaves it
// out. A change to an exit status has to be repeated here by hand, since nothing ties the text to
// the constants.
constexpr std::string_view kExitStatuses =
    "Exit status: 0 success, 1 the operation failed or was refused, 2 usage error,\n"
    "3 the system bus, the service or its authorities directory cannot be reached,\n"
    "4 not permitted.\n";

// The match is exact, so "stat" does not find "status". The pointer leads into a table that lives
// as long as the program and may be kept; null means there is no such command.
const DeployctlCommand* findCommand(std::string_view name) {
    for (const auto& command : DeployctlCommandLine::commands()) {
        if (command.name == name) {
            return &command;
        }
    }
    return nullptr;
}

const DeployctlOption* findOption(std::string_view word) {
    for (const auto& option : DeployctlCommandLine::options()) {
        // Most options have an empty short name. The emptiness test keeps an empty word from
        // matching the first of them.
        if (option.name == word || (!option.shortName.empty() && option.shortName == word)) {
            return &option;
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
    // Options tied to this command are spelled out; those every command takes are left to the
    // "[OPTIONS]" that usage() appends.
    for (const auto& option : DeployctlCommandLine::options()) {
        if (option.onlyFor == command.name) {
            text += " [" + std::string(option.name) + "]";
        }
    }
    return text;
}

// Leaves at least one space after the text, even when it is wider than the column. "
// --no-ask-password" has 23 characters, so with a width of 21 it becomes 24 long and its help text
// starts three columns late instead of touching the name.
std::string padded(std::string text, std::size_t width) {
    text.resize(std::max(text.size() + 1, width), ' ');
    return text;
}

}  // namespace

const std::vector<DeployctlCommand>& DeployctlCommandLine::commands() {
    static const std::vector<DeployctlCommand> table = {
        {"status", "", 0, "what the service reports about the installation",
         "Prints whether a run is going on, the recorded main bundle, the deployed version,\n"
         "the installation record, the post-install command and the configuration sockets.\n"},
        {"install", "BUNDLE", 1, "install the product from the application BUNDLE",
         "Installs the product's components from the application BUNDLE and follows the run\n"
         "to its end: a progress bar on a terminal, a line per step elsewhere, one JSON\n"
         "object per notification with --json. --es-mode installs in ES mode.\n"
         "Needs administrator rights.\n"},
        {"uninstall", "", 0, "remove the product, then the service itself",
         "Removes the product's components and follows the run to its end, as install does;\n"
         "then the service removes its own executable and stops. Needs administrator rights.\n"},
        {"watch", "", 0, "print the notifications until interrupted",
         "Prints the start, progress and end of every install and uninstall, and the\n"
         "application appearing in or disappearing from a Trash, until SIGINT or SIGTERM.\n"},
        {"trash", "", 0, "where the application lies in a Trash",
         "Prints the paths of the application in a Trash that the service knows, one a line.\n"},
        {"autorun", "", 0, "the programs that start on their own",
         "Prints the programs of the system's and the users' launch agents and daemons, of\n"
         "the units enabled in systemd's managers and of the desktop's autostart entries.\n"
         "Needs administrator rights.\n"},
        {"version", "", 0, "the deployed version",
         "Prints the version of the product that the service deploys.\n"},
        {"kext-allowed", "ID", 1, "whether kernel extension ID is allowed",
         "Prints yes when the kext policy database allows the kernel extension ID, else no.\n"},
        {"kext-registered", "ID", 1, "whether kernel extension ID is registered",
         "Prints yes when the kext policy database lists the kernel extension ID, else no.\n"},
        {"socket", "PATH", 1, "connect to the local socket PATH via the broker",
         "Asks the service's socket broker for a connection to the local socket PATH.\n"
         "Needs administrator rights.\n"},
        {"copy-from-dmg", "SOURCE FOLDER", 2, "copy the application SOURCE into FOLDER",
         "Copies the application SOURCE (on a disk image) into FOLDER and waits for the copy\n"
         "to end. Needs an administrator.\n"},
        {"move-from-trash", "PATH FOLDER", 2, "move the application out of a Trash",
         "Moves the application PATH out of a Trash into FOLDER. Needs an administrator.\n"},
        {"remove", "PATH", 1, "remove PATH",
         "Removes PATH and everything below it. Needs an administrator.\n"},
        {"help", "[COMMAND]", 0, "the usage of deployctl or of COMMAND",
         "Prints the usage of deployctl, or of COMMAND.\n"},
    };
    return table;
}

const std::vector<DeployctlOption>& DeployctlCommandLine::options() {
    // parse() sets the field through the member pointer, so a plain flag needs no code of its own
    // there. onlyFor has to equal a command's name exactly: a misspelt one would make every
    // command refuse the option and drop it from the synopsis.
    static const std::vector<DeployctlOption> table = {
        {"--json", "", &DeployctlOptions::json, "",
         "JSON: one value, or one object a line (watch, runs); errors too"},
        {"--quiet", "-q", &DeployctlOptions::quiet, "",
         "no output when a command that changes something succeeds"},
        {"--no-progress", "", &DeployctlOptions::noProgress, "",
         "no progress while a run goes on, only its outcome"},
        {"--no-ask-password", "", &DeployctlOptions::noAskPassword, "",
         "never ask for a password: without one, what needs it is refused"},
        {"--verbose", "-v", &DeployctlOptions::verbose, "",
         "add the raw error domain and code to error messages"},
        {"--es-mode", "", &DeployctlOptions::esMode, "install", "install in ES mode"},
        {"--help", "-h", &DeployctlOptions::help, "",
         "show the usage of deployctl or of one command"},
        {"--version", "", &DeployctlOptions::version, "", "show deployctl's version"},
    };
    return table;
}

std::string DeployctlCommandLine::versionText() {
    return std::string("deployctl ") + ZT_VERSION + "\n";
}

std::string DeployctlCommandLine::usage() {
    std::string text = "usage: deployctl [OPTIONS] COMMAND [ARGUMENTS] [OPTIONS]\n\nCommands:\n";
    for (const auto& command : commands()) {
        // The column fits the longest synopsis with room to spare: "  copy-from-dmg SOURCE FOLDER"
        // takes 29 of the 33 characters. A longer one would push its own summary to the right.
        text += padded("  " + synopsis(command), 33);
        text += command.summary;
        text += '\n';
    }
    text += "\nOptions (before or after the command):\n";
    for (const auto& option : options()) {
        std::string names = "  ";
        // Four spaces take the place of "-q, ", so the long names start in the same column with or
        // without a short one.
        names += option.shortName.empty() ? "    " : std::string(option.shortName) + ", ";
        names += option.name;
        text += padded(names, 21);
        text += option.help;
        if (!option.onlyFor.empty()) {
            text += " (" + std::string(option.onlyFor) + " only)";
        }
        text += '\n';
    }
    text += '\n';
    text += kExitStatuses;
    return text;
}

std::string DeployctlCommandLine::usage(const DeployctlCommand& command) {
    return "usage: deployctl " + synopsis(command) + " [OPTIONS]\n\n" +
           std::string(command.details);
}

// Starts from an empty line, so command() is null and arguments() is empty in the result, even
// when the mistake belongs to a known command. That command only selects which usage follows the
// message. The flags are kept because the caller needs them to choose the form of the report.
DeployctlCommandLine DeployctlCommandLine::failure(std::string message,
                                                   const DeployctlCommand* command,
                                                   DeployctlOptions flags) {
    DeployctlCommandLine line;
    line.outcome_ = Outcome::UsageError;
    line.flags_ = flags;
    line.message_ = std::move(message);
    line.text_ = "deployctl: " + line.message_ + "\n";
    line.text_ += command != nullptr ? usage(*command) : usage();
    return line;
}

// With --json the whole text becomes one string under "usage", and that holds for the version text
// too, since parse() sends it through here.
DeployctlCommandLine DeployctlCommandLine::help(std::string text, DeployctlOptions flags) {
    DeployctlCommandLine line;
    line.outcome_ = Outcome::Help;
    line.flags_ = flags;
    line.text_ = flags.json ? json::Object().add("usage", text).str() + "\n" : std::move(text);
    return line;
}

// The order of the checks after the loop decides which answer wins when several apply: an unknown
// command first, then help, version, unknown options, options of another command and at last the
// number of arguments. For example, "-q install a.app --es-mode" gives the command install, one
// argument and two flags.
DeployctlCommandLine DeployctlCommandLine::parse(std::span<const std::string> words) {
    DeployctlCommandLine line;
    // A reference into the result, so what take() sets is already in place when the line is
    // returned at the end.
    DeployctlOptions& flags = line.flags_;
    bool optionsEnded = false;
    // An option may come before its command, as in "--es-mode install a.app", so whether the
    // command takes it can be judged only after the loop.
    std::vector<const DeployctlOption*> given;
    std::string unknownOption;
    std::string unknownCommand;
    const auto take = [&](std::string_view word) {
        if (const DeployctlOption* option = findOption(word)) {
            flags.*(option->flag) = true;
            given.push_back(option);
        } else if (unknownOption.empty()) {
            unknownOption = std::string(word);
        }
    };
    for (const auto& word : words) {
        // The first "--" is dropped; a second one is an ordinary word. After it, a name such as
        // "-old" can be given as an argument.
        if (!optionsEnded && word == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && word.size() > 1 && word[0] == '-') {
            // A long option written with one dash is split as well: "-json" is read as -j, -s, -o
            // and -n, and the error names -j.
            if (word[1] != '-' && word.size() > 2) {
                // "-qv": short options written together.
                for (std::size_t i = 1; i < word.size(); ++i) {
                    take(std::string{'-', word[i]});
                }
            } else {
                take(word);
            }
        } else if (line.command_ == nullptr && unknownCommand.empty()) {
            line.command_ = findCommand(word);
            if (line.command_ == nullptr) {
                unknownCommand = word;
            }
        } else {
            line.arguments_.push_back(word);
        }
    }
    // What was asked for is known now, so the error can be reported in its form (JSON).
    if (!unknownCommand.empty()) {
        return failure("unknown command \"" + unknownCommand + "\"", nullptr, flags);
    }
    if (line.command_ == nullptr) {
        // Without a command an unknown option outranks --help; with a command, below, --help and
        // --version are answered first.
        if (!unknownOption.empty()) {
            return failure("unknown option " + unknownOption, nullptr, flags);
        }
        if (flags.help) {
            return help(usage(), flags);
        }
        if (flags.version) {
            return help(versionText(), flags);
        }
        return failure("no command given", nullptr, flags);
    }
    const DeployctlCommand& command = *line.command_;
    if (flags.help) {
        return help(usage(command), flags);
    }
    if (flags.version) {
        return help(versionText(), flags);
    }
    if (!unknownOption.empty()) {
        return failure("unknown option " + unknownOption + " for " + std::string(command.name),
                       &command, flags);
    }
    // Uses the same wording as for an option that does not exist: "watch --es-mode" fails with
    // "unknown option --es-mode for watch".
    for (const DeployctlOption* option : given) {
        if (!option->onlyFor.empty() && option->onlyFor != command.name) {
            return failure(
                "unknown option " + std::string(option->name) + " for " + std::string(command.name),
                &command, flags);
        }
    }
    // Has to come before the counting below: help takes no argument or one, and a fixed count of 0
    // would refuse "help install" as having too many.
    if (command.name == "help") {
        if (line.arguments_.empty()) {
            return help(usage(), flags);
        }
        if (line.arguments_.size() > 1) {
            return failure("help takes one command name", &command, flags);
        }
        const DeployctlCommand* topic = findCommand(line.arguments_[0]);
        if (topic == nullptr) {
            return failure("unknown command \"" + line.arguments_[0] + "\"", &command, flags);
        }
        return help(usage(*topic), flags);
    }
    // After these two checks a handler can read its arguments by position without testing how many
    // there are. "copy-from-dmg a" has one of two and fails with "copy-from-dmg needs SOURCE
    // FOLDER".
    if (line.arguments_.size() < command.count) {
        return failure(std::string(command.name) + " needs " + std::string(command.arguments),
                       &command, flags);
    }
    if (line.arguments_.size() > command.count) {
        return failure("too many arguments for " + std::string(command.name), &command, flags);
    }
    // The only return that leaves the outcome at its default, Run, with the command, arguments and
    // flags filled in.
    return line;
}
