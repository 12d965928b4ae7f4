/*
 * Narrows a directory walk down to the bundles it meets. nextObject() pulls directories from the
 * path walk, which calls back into pathEnumerator() before it enters one; that call decides
 * whether the directory is a bundle and notes the answer for nextObject() to use. A directory
 * counts as a bundle when its information list holds the identifier key, whatever value lies under
 * it.
 */
#include "fsenum/DTBundleEnumerator.h"

#include <fcntl.h>

#include "fsenum/OwnedPropertyList.h"
#include "platform/base/UniqueFd.h"
#include "platform/plist/PlistFile.h"

namespace {

std::optional<plist::Dictionary> dictionaryIn(int folder, const char* name) {
    auto value = OwnedPropertyList::read(folder, name, plist::kMaxFileSize);
    if (auto* dictionary = value ? value->get<plist::Dictionary>() : nullptr) {
        return std::move(*dictionary);
    }
    return std::nullopt;
}

// The bundle's information list, "Contents/Info.plist" or "Info.plist", read only when it
// belongs to the owner of the folder it lies in, or to root alone (OwnedPropertyList.h).
std::optional<plist::Dictionary> readInfoDictionary(const std::string& bundlePath) {
    const UniqueFd bundle(::open(bundlePath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!bundle) {
        return std::nullopt;
    }
    const UniqueFd contents(::openat(bundle.get(), "Contents", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (contents) {
        // A packaged list that is absent or unusable does not settle the matter: the one directly
        // in the bundle folder is tried next.
        if (auto packaged = dictionaryIn(contents.get(), "Info.plist")) {
            return packaged;
        }
    }
    return dictionaryIn(bundle.get(), "Info.plist");
}

}  // namespace

std::unique_ptr<DTBundleEnumerator> DTBundleEnumerator::enumeratorAtPath(const std::string& path) {
    auto enumerator = std::make_unique<DTBundleEnumerator>(Passkey());
    // The walk gets a plain pointer to this object as its filter. That holds because the object
    // owns the walk and stays at one heap address.
    enumerator->pathEnumerator_ =
        DTPathEnumerator::enumeratorAtPath(path, DTPathEnumeratorFlagDirectories, enumerator.get());
    if (!enumerator->pathEnumerator_) {
        return nullptr;
    }
    return enumerator;
}

std::optional<Error> DTBundleEnumerator::enumeratePath(const std::string& path,
                                                       std::int64_t maxDeep,
                                                       const DTBundleEnumeratorCallback& callback) {
    auto enumerator = enumeratorAtPath(path);
    if (!enumerator) {
        return std::nullopt;
    }
    enumerator->setMaxDeep(maxDeep);
    while (auto bundle = enumerator->nextObject()) {
        if (auto failure = callback(*bundle, *enumerator)) {
            return failure;
        }
    }
    // nextObject() returns nothing both at the end and after a failure; only error() tells the two
    // apart.
    return enumerator->error();
}

std::optional<plist::Value> DTBundleEnumerator::bundleIdentifierAtPath(const std::string& path) {
    if (path.empty()) {
        return std::nullopt;
    }
    auto info = readInfoDictionary(path);
    if (!info) {
        return std::nullopt;
    }
    auto it = info->find(kCFBundleIdentifierKey);
    if (it == info->end()) {
        return std::nullopt;
    }
    return std::move(it->second);
}

DTBundleEnumerator::DTBundleEnumerator(Passkey) {}

DTBundleEnumerator::~DTBundleEnumerator() = default;

bool DTBundleEnumerator::isBundle(const std::string& path) const {
    return bundleIdentifierAtPath(path).has_value();
}

std::optional<std::string> DTBundleEnumerator::nextObject() {
    while (auto directory = pathEnumerator_->nextObject()) {
        // The note is missing when the walk did not ask the filter, as for a directory deeper than
        // maxDeep, and the answer is then worked out here. Clearing the note after each use keeps
        // an old answer from standing for a later visit.
        const bool bundle =
            *directory == lastDecidedPath_ ? lastDecidedIsBundle_ : isBundle(*directory);
        lastDecidedPath_.clear();
        if (bundle) {
            return directory;
        }
    }
    return std::nullopt;
}

bool DTBundleEnumerator::pathEnumerator(DTPathEnumerator& /*enumerator*/,
                                        const std::string& needProcessDirectory,
                                        std::int64_t /*deep*/, const struct stat& /*stat*/) {
    lastDecidedPath_ = needProcessDirectory;
    lastDecidedIsBundle_ = isBundle(needProcessDirectory);
    // False keeps the walk out of the bundle; the directory itself is still returned.
    return !lastDecidedIsBundle_;
}
