// A bundle on disk: a folder holding "Contents/Info.plist" keeps its resources in
// "Contents/Resources"; any other folder is a flat bundle whose resources are the folder
// itself (and whose information, if any, is its own "Info.plist").
//
// Threading: a Bundle is an immutable value; safe on any thread.
#pragma once

#include <optional>
#include <string>

#include "platform/base/PlistValue.h"

class Bundle {
  public:
    // The bundle at path, or nullopt when no folder exists there.
    static std::optional<Bundle> bundleWithPath(const std::string& path);

    const std::string& bundlePath() const { return path_; }
    std::string resourcePath() const;
    std::string infoPlistPath() const;
    // The information property list as a dictionary; nullopt when missing or unreadable.
    std::optional<plist::Dictionary> infoDictionary() const;
    // CFBundleIdentifier of the information property list.
    std::optional<std::string> bundleIdentifier() const;

  private:
    Bundle(std::string path, bool hasContents)
        : path_(std::move(path)), hasContents_(hasContents) {}

    std::string path_;
    bool hasContents_;
};
