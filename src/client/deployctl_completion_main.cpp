// deployctl-completion TEMPLATE: prints deployctl's bash completion, TEMPLATE with its
// @GLOBAL_OPTIONS@, @COMMANDS@ and @COMMAND_CASES@ filled in from the command and option
// tables, so that the completion knows every command, option and path argument there is.
// Run by the build; the package installs what it prints.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "client/DeployctlCommandLine.h"

namespace {

std::string_view kindWord(DeployctlArgumentKind kind) {
    switch (kind) {
        case DeployctlArgumentKind::Path:
        case DeployctlArgumentKind::ExistingPath:
            return "path";
        case DeployctlArgumentKind::CommandName:
            return "command";
        case DeployctlArgumentKind::Word:
            break;
    }
    return "word";
}

// Appends word to a list of words separated by spaces.
void addWord(std::string& list, std::string_view word) {
    if (!list.empty()) {
        list += ' ';
    }
    list += word;
}

// "    install) options+=\" --es-mode\"; arguments=(path) ;;" for each command that has
// options or arguments of its own.
std::string commandCases() {
    std::string text;
    for (const auto& command : DeployctlCommandLine::commands()) {
        std::string options;
        for (const auto& option : DeployctlCommandLine::options()) {
            if (option.onlyFor == command.name) {
                options += ' ';
                options += option.name;
            }
        }
        std::string arguments;
        for (const auto& argument : command.arguments) {
            addWord(arguments, kindWord(argument.kind));
        }
        if (options.empty() && arguments.empty()) {
            continue;
        }
        if (!text.empty()) {
            text += '\n';
        }
        text += "    ";
        text += command.name;
        text += ") ";
        if (!options.empty()) {
            text += "options+=\"";
            text += options;
            text += "\"";
        }
        if (!arguments.empty()) {
            text += options.empty() ? "arguments=(" : "; arguments=(";
            text += arguments;
            text += ')';
        }
        text += " ;;";
    }
    return text;
}

void replace(std::string& text, std::string_view placeholder, const std::string& value) {
    for (auto at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: deployctl-completion TEMPLATE\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof()) {
        std::perror(argv[1]);
        return 1;
    }
    std::string global;
    for (const auto& option : DeployctlCommandLine::options()) {
        if (option.onlyFor.empty()) {
            addWord(global, option.name);
        }
    }
    std::string commands;
    for (const auto& command : DeployctlCommandLine::commands()) {
        addWord(commands, command.name);
    }
    replace(text, "@GLOBAL_OPTIONS@", global);
    replace(text, "@COMMANDS@", commands);
    replace(text, "@COMMAND_CASES@", commandCases());
    if (text.find('@') != std::string::npos) {
        std::fprintf(stderr, "%s: a placeholder is left unfilled\n", argv[1]);
        return 1;
    }
    std::fputs(text.c_str(), stdout);
    return 0;
}
