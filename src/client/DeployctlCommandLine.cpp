#include "client/DeployctlCommandLine.h"

#include "client/JsonText.h"

#ifndef ZT_VERSION
#error "ZT_VERSION names the version deployctl reports"
#endif

namespace {

constexpr std::string_view kExitStatuses =
    "Exit status: 0 success, 1 the operation failed or was refused, 2 usage error,\n"
    "3 the system bus, the service or its authorities directory cannot be reached,\n"
    "4 not permitted.\n";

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
        text += command.shownArguments();
    }
    for (const auto& option : DeployctlCommandLine::options()) {
        if (option.onlyFor == command.name) {
            text += " [" + std::string(option.name) + "]";
        }
    }
    return text;
}

std::string padded(std::string text, std::size_t width) {
    text.resize(std::max(text.size() + 1, width), ' ');
    return text;
}

}  // namespace

std::string DeployctlCommand::shownArguments() const {
    std::string text;
    for (const auto& argument : arguments) {
        if (!text.empty()) {
            text += ' ';
        }
        if (argument.isOptional()) {
            text += '[';
        }
        text += argument.name;
        if (argument.isOptional()) {
            text += ']';
        }
    }
    return text;
}

std::size_t DeployctlCommand::required() const {
    std::size_t count = 0;
    for (const auto& argument : arguments) {
        count += argument.isOptional() ? 0 : 1;
    }
    return count;
}

const std::vector<DeployctlOption>& DeployctlCommandLine::options() {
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
        text += padded("  " + synopsis(command), 33);
        text += command.summary;
        text += '\n';
    }
    text += "\nOptions (before or after the command):\n";
    for (const auto& option : options()) {
        std::string names = "  ";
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

DeployctlCommandLine DeployctlCommandLine::help(std::string text, DeployctlOptions flags) {
    DeployctlCommandLine line;
    line.outcome_ = Outcome::Help;
    line.flags_ = flags;
    line.text_ = flags.json ? json::Object().add("usage", text).str() + "\n" : std::move(text);
    return line;
}

DeployctlCommandLine DeployctlCommandLine::parse(std::span<const std::string> words) {
    DeployctlCommandLine line;
    DeployctlOptions& flags = line.flags_;
    bool optionsEnded = false;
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
        if (!optionsEnded && word == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && word.size() > 1 && word[0] == '-') {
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
    for (const DeployctlOption* option : given) {
        if (!option->onlyFor.empty() && option->onlyFor != command.name) {
            return failure(
                "unknown option " + std::string(option->name) + " for " + std::string(command.name),
                &command, flags);
        }
    }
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
    if (line.arguments_.size() < command.required()) {
        return failure(std::string(command.name) + " needs " + command.shownArguments(), &command,
                       flags);
    }
    if (line.arguments_.size() > command.arguments.size()) {
        return failure("too many arguments for " + std::string(command.name), &command, flags);
    }
    return line;
}
