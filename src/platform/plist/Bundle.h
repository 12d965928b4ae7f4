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
    // The bundle's version, versionString of its information property list; nullopt when
    // that list is missing or unreadable.
    std::optional<std::string> versionString() const;

    // The version keys of an information dictionary (XNTVersion's extension of the bundle
    // class): "CFBundleShortVersionString", or "0.0" when absent; and that, ".", and
    // "CFBundleVersion" (or "0"). A number counts by its decimal form.
    static std::string shortVersionString(const plist::Dictionary& infoDictionary);
    static std::string versionString(const plist::Dictionary& infoDictionary);

  private:
    Bundle(std::string path, bool hasContents)
        : path_(std::move(path)), hasContents_(hasContents) {}

    std::string path_;
    bool hasContents_;
};
