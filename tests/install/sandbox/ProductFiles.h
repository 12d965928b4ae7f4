// What the sandbox tests of installs share: the product's own paths, and writing a file of a
// fixture with its folders.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace product_files {

inline const std::string kAppSupport = "/Library/Application Support/Zentu";
inline const std::string kBundle = "/Applications/Zentu.app";
inline const std::string kResources = kBundle + "/Contents/Resources";

// Writes text to path (its folders made as needed) and gives it mode.
inline void writeFile(const std::string& path, const std::string& text, mode_t mode) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

}  // namespace product_files
