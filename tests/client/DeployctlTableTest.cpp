// deployctl's command table is the one list of its commands: the bash completion the build
// makes from it completes exactly its commands, options and path arguments (as bash runs
// it), and the manual page describes exactly its commands, arguments and options.
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "client/DeployctlCommandLine.h"
#include "sandbox/SandboxProcess.h"

namespace {

namespace fs = std::filesystem;

std::string shellQuoted(const std::string& word) {
    std::string text = "'";
    for (const char c : word) {
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return text + "'";
}

// What the generated completion offers for the words of a command line whose last word is
// being completed, run by bash in folder.
std::set<std::string> complete(const std::vector<std::string>& words, const fs::path& folder) {
    std::string script = "cd " + shellQuoted(folder.string()) + " && source " +
                         shellQuoted(ZT_COMPLETION_FILE) + " && COMP_WORDS=(deployctl";
    for (const auto& word : words) {
        script += " " + shellQuoted(word);
    }
    script +=
        ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && { _deployctl; true; } && "
        "printf '%s\\n' \"${COMPREPLY[@]}\"";
    const std::string command = "bash --norc --noprofile -c " + shellQuoted(script) + " 2>&1";
    std::set<std::string> offered;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run bash";
        return offered;
    }
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        output.append(buffer, n);
    }
    EXPECT_EQ(::pclose(pipe), 0) << output;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) {
            offered.insert(line);
        }
    }
    return offered;
}

std::set<std::string> commandNames() {
    std::set<std::string> names;
    for (const auto& command : DeployctlCommandLine::commands()) {
        names.emplace(command.name);
    }
    return names;
}

// The options every command takes, and those of one command besides.
std::set<std::string> optionNames(std::string_view command) {
    std::set<std::string> names;
    for (const auto& option : DeployctlCommandLine::options()) {
        if (option.onlyFor.empty() || option.onlyFor == command) {
            names.emplace(option.name);
        }
    }
    return names;
}

class DeployctlTableTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/deployctl-table-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        std::ofstream(folder_ / "fixture-file") << "x";
    }
    void TearDown() override { fs::remove_all(folder_); }

    fs::path folder_;
};

// Every row runs something; help alone is answered by the command line. Names are unique.
TEST(DeployctlCommandTable, EveryCommandHasAHandler) {
    std::set<std::string_view> names;
    for (const auto& command : DeployctlCommandLine::commands()) {
        EXPECT_TRUE(names.insert(command.name).second) << command.name;
        EXPECT_EQ(std::holds_alternative<std::monostate>(command.run), command.name == "help")
            << command.name;
        EXPECT_FALSE(command.summary.empty()) << command.name;
        EXPECT_TRUE(command.details.ends_with("\n")) << command.name;
    }
}

TEST_F(DeployctlTableTest, TheCompletionOffersWhatTheTableHolds) {
    EXPECT_EQ(complete({""}, folder_), commandNames());
    EXPECT_EQ(complete({"--"}, folder_), optionNames(""));
    for (const auto& command : DeployctlCommandLine::commands()) {
        const std::string name(command.name);
        SCOPED_TRACE(name);
        EXPECT_EQ(complete({name, "--"}, folder_), optionNames(name));
        // Each argument in its place: a file name where the table says path, the commands
        // for a command name, nothing for a word; nothing past the last argument.
        std::vector<std::string> words{"--quiet", name};
        for (const auto& argument : command.arguments) {
            words.push_back("fixture-");
            const auto offered = complete(words, folder_);
            if (argument.isPath()) {
                EXPECT_EQ(offered, std::set<std::string>{"fixture-file"}) << argument.name;
            } else {
                EXPECT_TRUE(offered.empty()) << argument.name;
            }
            if (argument.kind == DeployctlArgumentKind::CommandName) {
                words.back() = "kext-";
                EXPECT_EQ(complete(words, folder_),
                          (std::set<std::string>{"kext-allowed", "kext-registered"}));
            }
            words.back() = "an-argument";
        }
        words.push_back("fixture-");
        EXPECT_TRUE(complete(words, folder_).empty());
    }
}

// One paragraph of a section of the manual page: its tag line made plain (no font
// changes, "\-" as "-", no quotes) and its text.
struct Paragraph {
    std::vector<std::string> tag;
    std::string text;
};

std::string plain(std::string line) {
    for (const std::string_view font : {"\\fR", "\\fP", "\\fI", "\\fB"}) {
        for (auto at = line.find(font); at != std::string::npos; at = line.find(font, at)) {
            line.erase(at, font.size());
        }
    }
    for (auto at = line.find("\\-"); at != std::string::npos; at = line.find("\\-", at)) {
        line.erase(at, 1);
    }
    std::erase(line, '"');
    std::erase(line, ',');
    return line;
}

std::vector<Paragraph> section(const std::string& page, const std::string& name) {
    std::vector<Paragraph> paragraphs;
    std::istringstream lines(page);
    bool inSection = false;
    bool tagNext = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(".SH ")) {
            inSection = line == ".SH " + name;
            continue;
        }
        if (!inSection) {
            continue;
        }
        if (line == ".TP") {
            paragraphs.emplace_back();
            tagNext = true;
        } else if (tagNext) {
            std::istringstream words(plain(line.substr(line.find(' ') + 1)));
            for (std::string word; words >> word;) {
                paragraphs.back().tag.push_back(word);
            }
            tagNext = false;
        } else if (!paragraphs.empty()) {
            paragraphs.back().text += plain(line) + " ";
        }
    }
    return paragraphs;
}

std::string lowered(std::string text) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

TEST(DeployctlManualPage, ListsTheTablesCommandsArgumentsAndOptions) {
    std::ifstream in(ZT_MANUAL_PAGE);
    const std::string page{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_FALSE(page.empty());

    const auto commands = section(page, "COMMANDS");
    const auto& table = DeployctlCommandLine::commands();
    ASSERT_EQ(commands.size(), table.size()) << "a paragraph per command, in the table's order";
    for (std::size_t i = 0; i < table.size(); ++i) {
        const DeployctlCommand& command = table[i];
        SCOPED_TRACE(command.name);
        ASSERT_FALSE(commands[i].tag.empty());
        EXPECT_EQ(commands[i].tag.front(), command.name);
        std::vector<std::string> arguments;
        std::set<std::string> options;
        for (std::size_t w = 1; w < commands[i].tag.size(); ++w) {
            std::string word = commands[i].tag[w];
            if (word.starts_with("[") && word.ends_with("]")) {
                word = word.substr(1, word.size() - 2);
            }
            if (word.starts_with("-")) {
                options.insert(word);
            } else {
                arguments.push_back(word);
            }
        }
        std::vector<std::string> declared;
        for (const auto& argument : command.arguments) {
            declared.emplace_back(argument.name);
        }
        EXPECT_EQ(arguments, declared);
        std::set<std::string> own;
        for (const auto& option : DeployctlCommandLine::options()) {
            if (option.onlyFor == command.name) {
                own.emplace(option.name);
            }
        }
        EXPECT_EQ(options, own);
        // A command that may prompt says that it needs an administrator; no other does.
        EXPECT_EQ(lowered(commands[i].text).find("administrator") != std::string::npos,
                  command.mayPrompt())
            << commands[i].text;
    }

    std::set<std::string> described;
    for (const auto& paragraph : section(page, "OPTIONS")) {
        for (const auto& word : paragraph.tag) {
            if (word.starts_with("-") && word != "--") {
                described.insert(word);
            }
        }
    }
    std::set<std::string> options;
    for (const auto& option : DeployctlCommandLine::options()) {
        options.emplace(option.name);
        if (!option.shortName.empty()) {
            options.emplace(option.shortName);
        }
    }
    EXPECT_EQ(described, options);
}

// The page as man shows it: every JSON object in it (from an opening brace and a quoted key
// to its closing brace, over as many lines as it takes) is one whole JSON value, quotes and
// all, as python's json module reads it.
TEST(DeployctlManualPage, JsonExamplesAreJsonAsRendered) {
    const auto rendered = SandboxProcess::runApart(
        {"groff", "-man", "-Tascii", "-P-c", "-P-b", "-P-o", "-P-u", ZT_MANUAL_PAGE});
    ASSERT_EQ(rendered.status, 0) << rendered.error;
    const auto parsed = SandboxProcess::run({"python3", "-c",
                                             "import json, sys\n"
                                             "text = sys.stdin.read()\n"
                                             "decoder = json.JSONDecoder()\n"
                                             "at, count = 0, 0\n"
                                             "while (start := text.find('{\"', at)) >= 0:\n"
                                             "    try:\n"
                                             "        _, at = decoder.raw_decode(text, start)\n"
                                             "    except ValueError as e:\n"
                                             "        sys.exit(f'{e}: {text[start:start + 160]}')\n"
                                             "    count += 1\n"
                                             "print(count)\n"},
                                            nullptr, rendered.output);
    ASSERT_EQ(parsed.status, 0) << parsed.output;
    EXPECT_GE(std::stoi(parsed.output), 15) << rendered.output;
}

}  // namespace
