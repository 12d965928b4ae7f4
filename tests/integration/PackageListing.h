// The paths a package holds, from tar's listing of its files ("./usr/bin/deployctl",
// "./usr/share/doc/"): without the leading "." and the trailing "/", the root left out.
#pragma once

#include <sstream>
#include <string>
#include <vector>

inline std::vector<std::string> packagePathsOf(const std::string& tarListing) {
    std::vector<std::string> paths;
    std::istringstream lines(tarListing);
    for (std::string name; std::getline(lines, name);) {
        if (name.starts_with(".")) {
            name.erase(0, 1);
        }
        while (name.size() > 1 && name.back() == '/') {
            name.pop_back();
        }
        if (!name.empty() && name != "/") {
            paths.push_back(name);
        }
    }
    return paths;
}
