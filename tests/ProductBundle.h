// The product's main application bundle as every test that installs makes it (and the
// benchmarks' scripts, through bench/make-fixture-bundle): every tree and file the deploy
// map copies from Contents/Resources, with modes the install must correct; root's unless
// told otherwise, since install refuses a bundle that a user who is not an administrator can
// change. Also the product's own paths and a file writer for fixtures. Header-only, no
// library of the tree needed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace productbundle {

inline const std::string kAppSupport = "/Library/Application Support/Zentu";
inline const std::string kBundle = "/Applications/Zentu.app";
inline const std::string kResources = kBundle + "/Contents/Resources";

// What the bundle's bin folder holds: the product's programs, its kernel extensions and the
// agent application.
inline const std::vector<std::string> kExecutables = {
    "zentu-configd", "zentu-filecheck", "zentu-se",       "zentu-vanta",    "zentu-update",
    "zentu-ctl",     "zentu-esagent",   "zentu-netcheck", "zentu-firewall", "zentu-gated",
    "zentu-cloudd",  "zentu-maild",     "zentu-lookupd",
};
inline const std::vector<std::string> kKexts = {
    "ZentuMonitor.kext",
    "ZentuMonitorMaverick.kext",
    "ZentuNetMonitor.kext",
    "ZentuNetMonitorMaverick.kext",
};
// Below the resources folder.
inline const std::string kGUIAgentBinary = "bin/ZentuGUIAgent.app/Contents/MacOS/ZentuGUIAgent";

inline const std::string kInfoPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
    "<string>com.zentu.Zentu4Mac</string></dict></plist>\n";

// Writes text to path (its folders made as needed) and gives it mode.
inline void writeFile(const std::string& path, const std::string& text, mode_t mode) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

struct Options {
    int bulkFiles = 300;  // small files in Resources/bases, a hundred to a folder
    uid_t owner = 0;
    gid_t group = 0;
    // Runs on the resources folder once its files are written, before owners and modes are
    // set (so what it adds gets them too).
    std::function<void(const std::string& resources)> extra;
};

// Makes the bundle at path, removing whatever was there first. Its top folder gets mode
// 0755, every folder in it 0700; links are given an owner, never followed.
inline void make(const std::string& bundle, const Options& options = {}) {
    namespace fs = std::filesystem;
    std::error_code ignored;
    fs::remove_all(bundle, ignored);
    const std::string res = bundle + "/Contents/Resources";
    writeFile(bundle + "/Contents/Info.plist", kInfoPlist, 0644);
    for (const auto& exe : kExecutables) {
        writeFile(res + "/bin/" + exe, "#!/bin/sh\nexit 0\n", 0700);
    }
    for (const auto& kext : kKexts) {
        writeFile(res + "/bin/" + kext + "/Contents/Info.plist", "kext info", 0600);
        writeFile(res + "/bin/" + kext + "/Contents/MacOS/" + kext.substr(0, kext.size() - 5),
                  "kext", 0600);
    }
    writeFile(res + "/bin/ZentuGUIAgent.app/Contents/Info.plist", "agent info", 0600);
    writeFile(res + "/" + kGUIAgentBinary, "agent", 0600);
    writeFile(res + "/bin/ZentuGUIAgent.app/Contents/Resources/icon.png", "png", 0600);
    writeFile(res + "/bin/README", "readme", 0700);
    writeFile(res + "/lib/libzentu.so", "lib", 0700);
    writeFile(res + "/lib/plugins/scan.so", "plugin", 0600);
    for (int i = 0; i < options.bulkFiles; ++i) {
        writeFile(res + "/bases/part" + std::to_string(i / 100) + "/b" + std::to_string(i) + ".db",
                  "base " + std::to_string(i), 0600);
    }
    writeFile(res + "/zxs/rules.zx", "zx", 0600);
    writeFile(res + "/templates/index.html", "<html/>", 0600);
    writeFile(res + "/mail/notify.txt", "mail", 0600);
    writeFile(res + "/version.zvl", "11.1.4", 0600);
    writeFile(res + "/zentu.ini", "[fresh]\n", 0600);
    writeFile(res + "/com.zentu.pro.guiagent.plist", "agent job", 0600);
    writeFile(res + "/com.zentu.pro.configd.plist", "daemon job", 0600);
    if (options.extra) {
        options.extra(res);
    }
    ::lchown(bundle.c_str(), options.owner, options.group);
    ::chmod(bundle.c_str(), 0755);
    for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
        ::lchown(entry.path().c_str(), options.owner, options.group);
        if (entry.is_directory() && !entry.is_symlink()) {
            ::chmod(entry.path().c_str(), 0700);
        }
    }
}

// Root's bundle at path with bulkFiles small files.
inline void make(const std::string& bundle, int bulkFiles) {
    Options options;
    options.bulkFiles = bulkFiles;
    make(bundle, options);
}

}  // namespace productbundle
