#pragma once

// Reads what tools/sandbox recorded and sets the stubs' canned answers, for tests running
// inside it. Functions only; safe from any thread as long as tests do not race on the files.

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace SandboxLog {

namespace detail {

inline std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

inline std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace detail

// True when running inside tools/sandbox.
inline bool inSandbox() {
    return detail::environment("SANDBOX") == "1";
}

// Every LINE passed as "/bin/sh -c LINE" so far, in order. The log holds "LINE\0\n" per
// run; an unfinished record at the end (a shell still writing) is left out.
inline std::vector<std::string> readCommandLog() {
    const std::string data = detail::readWhole(detail::environment("SANDBOX_CMDLOG"));
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nul; (nul = data.find('\0', start)) != std::string::npos; start = nul + 2) {
        if (nul + 1 >= data.size() || data[nul + 1] != '\n') {
            break;
        }
        lines.push_back(data.substr(start, nul - start));
    }
    return lines;
}

// Every stub run so far, in order: the stub's path ("/bin/launchctl") and its arguments. The
// log holds each of them followed by NUL, then a newline, per run.
inline std::vector<std::vector<std::string>> readToolLog() {
    const std::string data = detail::readWhole(detail::environment("SANDBOX_TOOLLOG"));
    std::vector<std::vector<std::string>> runs;
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t nul; (nul = data.find('\0', start)) != std::string::npos;) {
        fields.push_back(data.substr(start, nul - start));
        start = nul + 1;
        if (start < data.size() && data[start] == '\n') {
            runs.push_back(std::move(fields));
            fields.clear();
            ++start;
        }
    }
    return runs;
}

// Empties both logs, so that a test sees only what it caused.
inline bool clearLogs() {
    std::ofstream commands(detail::environment("SANDBOX_CMDLOG"), std::ios::trunc);
    std::ofstream tools(detail::environment("SANDBOX_TOOLLOG"), std::ios::trunc);
    return commands.good() && tools.good();
}

// Makes the stub named `tool` ("kextstat") print `out` and exit with `status` from now on.
inline bool setStubOutput(std::string_view tool, std::string_view out, int status = 0) {
    const std::string base = detail::environment("SANDBOX_STUBS") + "/" + std::string(tool);
    std::ofstream output(base + ".out", std::ios::binary | std::ios::trunc);
    output << out;
    std::ofstream exitStatus(base + ".status", std::ios::trunc);
    exitStatus << status << '\n';
    output.close();
    exitStatus.close();
    return output.good() && exitStatus.good();
}

}  // namespace SandboxLog
