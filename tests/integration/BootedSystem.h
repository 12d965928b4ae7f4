// Helpers for tests inside a booted sandbox (tools/sandbox --systemd): commands, a unit's
// properties, waiting for a condition, and the journal's entries as `journalctl -o json`
// gives them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/SandboxProcess.h"

namespace booted {

using namespace std::chrono_literals;
using ChildResult = SandboxProcess::Output;

// Why the tests cannot run here, or empty when they can: they need the booted sandbox, and
// the package tests its bare root besides.
inline std::string unavailable(bool bare) {
    const char* systemd = std::getenv("SANDBOX_SYSTEMD");
    if (systemd == nullptr || std::string(systemd) != "1") {
        return "needs tools/sandbox --systemd";
    }
    const char* isBare = std::getenv("SANDBOX_BARE");
    if (bare && (isBare == nullptr || std::string(isBare) != "1")) {
        return "needs tools/sandbox --systemd --bare";
    }
    return {};
}

inline std::string describe(const ChildResult& result) {
    return "status " + std::to_string(result.status) + "\nout: " + result.output +
           "\nerr: " + result.error;
}

// Runs argv to its end. Line ends come back as "\n" only: apt runs dpkg on a terminal of its
// own, which ends lines with "\r\n".
inline ChildResult run(const std::vector<std::string>& argv) {
    ChildResult result = SandboxProcess::runApart(
        argv, SandboxProcess::withVariable("DEBIAN_FRONTEND", "noninteractive"));
    for (std::string* text : {&result.output, &result.error}) {
        std::erase(*text, '\r');
    }
    return result;
}

// One shell line, for pipes and redirections.
inline ChildResult sh(const std::string& line) {
    return run({"/bin/sh", "-c", line});
}

inline std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// A property of a unit, as `systemctl show -P` prints it.
inline std::string property(const std::string& unit, const std::string& name) {
    return trimmed(run({"systemctl", "show", "-P", name, unit}).output);
}

// Waits until done() holds, at most guard; done() afterwards. A guard against a hang, not a
// measure: on a working system every wait ends far sooner.
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds guard = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return done();
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// One journal entry: its fields, binary ones as their bytes.
using Entry = std::map<std::string, std::string>;

namespace detail {

// Reads a JSON string at text[i] (the opening quote); i ends after the closing one.
inline std::string jsonString(const std::string& text, std::size_t& i) {
    std::string value;
    for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            value += text[i];
            continue;
        }
        const char escaped = text[++i];
        switch (escaped) {
            case 'n':
                value += '\n';
                break;
            case 't':
                value += '\t';
                break;
            case 'r':
                value += '\r';
                break;
            case 'b':
                value += '\b';
                break;
            case 'f':
                value += '\f';
                break;
            case 'u': {
                const unsigned code = std::stoul(text.substr(i + 1, 4), nullptr, 16);
                i += 4;
                if (code < 0x80) {
                    value += static_cast<char>(code);
                } else if (code < 0x800) {
                    value += static_cast<char>(0xC0 | (code >> 6));
                    value += static_cast<char>(0x80 | (code & 0x3F));
                } else {
                    value += static_cast<char>(0xE0 | (code >> 12));
                    value += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                    value += static_cast<char>(0x80 | (code & 0x3F));
                }
                break;
            }
            default:
                value += escaped;
        }
    }
    ++i;
    return value;
}

// One line of `journalctl -o json`: a flat object whose values are strings, arrays of
// byte values (binary fields) or null.
inline Entry parseEntry(const std::string& line) {
    Entry entry;
    std::size_t i = line.find('{');
    while (i != std::string::npos && i < line.size()) {
        i = line.find('"', i);
        if (i == std::string::npos) {
            break;
        }
        const std::string name = jsonString(line, i);
        i = line.find(':', i) + 1;
        while (i < line.size() && line[i] == ' ') {
            ++i;
        }
        if (line[i] == '"') {
            entry[name] = jsonString(line, i);
        } else if (line[i] == '[') {
            std::string bytes;
            const std::size_t close = line.find(']', i);
            std::istringstream numbers(line.substr(i + 1, close - i - 1));
            for (std::string number; std::getline(numbers, number, ',');) {
                bytes += static_cast<char>(std::stoi(number));
            }
            entry[name] = bytes;
            i = close + 1;
        } else {
            i = line.find_first_of(",}", i);
        }
        i = line.find_first_of(",}", i);
        if (i == std::string::npos || line[i] == '}') {
            break;
        }
        ++i;
    }
    return entry;
}

}  // namespace detail

// The entries journalctl selects with matches ("MESSAGE_ID=...", "_SYSTEMD_UNIT=..."), once
// journald has stored everything sent before the call.
inline std::vector<Entry> journal(const std::vector<std::string>& matches) {
    run({"journalctl", "--sync"});
    std::vector<std::string> argv = {"journalctl", "-o", "json", "--no-pager", "-b"};
    argv.insert(argv.end(), matches.begin(), matches.end());
    const ChildResult listing = run(argv);
    std::vector<Entry> entries;
    std::istringstream lines(listing.output);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) {
            entries.push_back(detail::parseEntry(line));
        }
    }
    return entries;
}

}  // namespace booted
