// What the fault tests share: the product's bundle with a version mark in every file, what an
// install left of it row by row, and a client that follows the daemon's runs.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ProductBundle.h"
#include "SandboxDaemon.h"
#include "install/DTDeployConstants.h"
#include "install/DTErrorValue.h"
#include "install/DTInstallJournal.h"
#include "rights/XNTAdminRights.h"

namespace faultrun {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using productbundle::kAppSupport;
using productbundle::kBundle;
using productbundle::kResources;

inline const std::string kJournal = "/var/lib/com.zentu.pro.deploy/install-journal.plist";
inline const std::string kRecord = kAppSupport + "/install.plist";
inline constexpr std::int32_t kPid = 4242;

inline std::string markOf(const std::string& content) {
    const auto at = content.rfind("\nversion=");
    return at == std::string::npos ? "none" : content.substr(at + 9);
}

// The bundle at kBundle (made anew, so its folder is a new one) for version: every file the
// deploy map copies ends in "\nversion=V", and its Info.plist names V.
inline void makeVersion(int version, int bulkFiles) {
    productbundle::Options options;
    options.bulkFiles = bulkFiles;
    options.extra = [version](const std::string& resources) {
        for (const auto& entry : fs::recursive_directory_iterator(resources)) {
            if (entry.is_regular_file() && !entry.is_symlink()) {
                std::ofstream(entry.path(), std::ios::app) << "\nversion=" << version;
            }
        }
    };
    productbundle::make(kBundle, options);
    productbundle::writeFile(kBundle + "/Contents/Info.plist",
                             "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                             "<key>CFBundleIdentifier</key><string>com.zentu.Zentu4Mac</string>"
                             "<key>CFBundleShortVersionString</key><string>" +
                                 std::to_string(version) + "</string></dict></plist>",
                             0644);
}

// A copy row of the deploy map: where it copies to, below Application Support, from where
// below the bundle's resources.
struct Row {
    std::string destination;
    std::string source;
};
inline const std::vector<Row> kRows = {
    {"bin", "bin"},
    {"lib", "lib"},
    {"bases", "bases"},
    {"zxs", "zxs"},
    {"html", "templates"},
    {"mail", "mail"},
    {"version/update.zvl", "version.zvl"},
};

// What one row left: the version marks of its files, how many of the bundle's are missing,
// and whether the mode changes have been done to all of them.
struct RowState {
    std::set<std::string> versions;
    std::size_t missing = 0;
    bool modesSet = true;
};

// resources: the bundle's that the rows copy from (all versions hold the same files).
inline RowState rowState(const Row& row, const std::string& resources = kResources) {
    RowState state;
    const std::string from = resources + "/" + row.source;
    const std::string to = kAppSupport + "/" + row.destination;
    const auto look = [&](const std::string& installed) {
        struct stat info {};
        if (::lstat(installed.c_str(), &info) != 0) {
            ++state.missing;
            return;
        }
        const mode_t mode = info.st_mode & 07777;
        state.modesSet = state.modesSet && (mode == 0644 || mode == 0755);
        state.versions.insert(markOf(sandboxdaemon::readFile(installed)));
    };
    if (fs::is_regular_file(from)) {
        look(to);
        return state;
    }
    for (const auto& entry : fs::recursive_directory_iterator(from)) {
        if (entry.is_regular_file() && !entry.is_symlink()) {
            look(to + "/" + fs::relative(entry.path(), from).string());
        }
    }
    return state;
}

// The one version the whole product is at, every file there and every mode set; nothing
// when it is not whole.
inline std::optional<std::string> wholeVersion(const std::string& resources = kResources) {
    std::set<std::string> versions;
    for (const auto& row : kRows) {
        const RowState state = rowState(row, resources);
        if (state.missing != 0 || !state.modesSet || state.versions.size() != 1) {
            return std::nullopt;
        }
        versions.insert(*state.versions.begin());
    }
    if (versions.size() != 1) {
        return std::nullopt;
    }
    return *versions.begin();
}

// Rows, one a line, as "bin: {1} missing 0 modes set", for failure messages.
inline std::string describeRows(const std::string& resources = kResources) {
    std::string text;
    for (const auto& row : kRows) {
        const RowState state = rowState(row, resources);
        text += row.destination + ": {";
        for (const auto& version : state.versions) {
            text += version + " ";
        }
        text += "} missing " + std::to_string(state.missing) +
                (state.modesSet ? " modes set\n" : " modes not set\n");
    }
    return text;
}

// Names with the temporaries' mark in folder.
inline std::vector<std::string> hiddenIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".dtcopy-") != std::string::npos) {
            names.push_back(name);
        }
    }
    return names;
}

inline std::string recordedBundle() {
    const auto text = sandboxdaemon::readFile(kRecord);
    const auto at = text.find("<key>Install Path</key>");
    if (at == std::string::npos) {
        return {};
    }
    const auto start = text.find("<string>", at) + 8;
    return text.substr(start, text.find("</string>", start) - start);
}

// A client that follows the daemon's runs: every notification's name, operation and path,
// and the did-finish's error.
class Follower {
  public:
    struct Note {
        std::string name;
        std::string operation;
        std::string path;
    };
    using OnNote = std::function<void(const Note&)>;

    Follower() : client_(DeployToolClient::connect()) {
        if (!client_) {
            throw std::runtime_error("no bus for the client");
        }
        observer_ = std::make_unique<DeployToolClient::ExportedObject>(client_->exportObserver(
            [this](const std::string& name, const plist::Dictionary& info) { hear(name, info); }));
    }

    DeployToolClient& client() { return *client_; }
    // Registers with a (new) daemon.
    bool follow() { return client_->addObserver(*observer_).has_value(); }

    plist::Data adminForm() {
        XNTAdminRights& rights = XNTAdminRights::sharedRights();
        EXPECT_TRUE(rights.obtain());
        const auto& form = rights.externalForm();
        return form ? plist::Data{{form->begin(), form->end()}} : plist::Data{};
    }
    bool startInstall() {
        finished = false;
        error.reset();
        notes.clear();
        const auto started = client_->install(adminForm(), false, kBundle, kPid);
        return started.has_value() && started.value();
    }
    // Runs until did-finish; false when it does not come within the guard.
    bool waitFinished(std::chrono::milliseconds guard = 120s) {
        return sandboxdaemon::runUntil([this] { return finished; }, guard);
    }
    // Waits until the daemon is idle and has nothing left interrupted.
    bool waitIdleAndWhole(std::chrono::milliseconds guard = 120s) {
        return sandboxdaemon::runUntil(
            [this] {
                const auto busy = client_->isBusy();
                const auto run = client_->interruptedRun();
                return busy.has_value() && !busy.value() && run.has_value() && run->empty();
            },
            guard);
    }

    OnNote onNote;
    std::vector<Note> notes;
    bool finished = false;
    std::optional<Error> error;

  private:
    void hear(const std::string& name, const plist::Dictionary& info) {
        const auto* operation = plist::find<std::string>(info, DTDeployProcessOperationNameKey);
        const auto* path = plist::find<std::string>(info, DTDeployProcessObjectPathKey);
        Note note{name, operation ? *operation : "", path ? *path : ""};
        notes.push_back(note);
        if (name == DTDeployProcessDidFinishNotification) {
            finished = true;
            const auto it = info.find(DTDeployProcessErrorKey);
            error = it == info.end() ? std::nullopt : errorFromValue(it->second);
        }
        if (onNote) {
            onNote(note);
        }
    }

    std::unique_ptr<DeployToolClient> client_;
    std::unique_ptr<DeployToolClient::ExportedObject> observer_;
};

}  // namespace faultrun
