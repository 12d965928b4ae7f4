// Finds the bundles below a path: directories whose "Contents/Info.plist" or, failing that,
// "Info.plist" is a dictionary holding "CFBundleIdentifier". A bundle is never walked into,
// so bundles inside bundles are not found.
//
// The walk is a physical, same-device, directories-only path walk in which a directory cycle
// is an error; its errors are reported unchanged. Information lists that cannot be read are
// no error: that directory is simply not a bundle.
//
// Threading: an enumerator is used by one thread at a time; bundleIdentifierAtPath may be
// called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fsenum/DTPathEnumerator.h"
#include "fsenum/Enumerator.h"
#include "platform/base/Error.h"
#include "platform/base/PlistValue.h"

inline constexpr std::string_view kCFBundleIdentifierKey = "CFBundleIdentifier";

class DTBundleEnumerator;

// Called for each bundle of a complete walk; an error stops the walk and becomes its result.
using DTBundleEnumeratorCallback =
    std::function<std::optional<Error>(const std::string& path, DTBundleEnumerator& enumerator)>;

class DTBundleEnumerator final : public Enumerator, public DTPathEnumeratorFilter {
    struct Passkey {
        explicit Passkey() = default;
    };

  public:
    // An enumerator open on path, or null when the walk cannot be opened (empty path).
    static std::unique_ptr<DTBundleEnumerator> enumeratorAtPath(const std::string& path);

    // Walks path completely, calling callback for each bundle until it returns an error.
    // Returns that error, the walk's error, or nothing.
    static std::optional<Error> enumeratePath(const std::string& path, std::int64_t maxDeep,
                                              const DTBundleEnumeratorCallback& callback);

    // The value under "CFBundleIdentifier" (a string in every well-formed bundle), or nothing
    // when path is not a bundle. Reads the information lists afresh on every call.
    static std::optional<plist::Value> bundleIdentifierAtPath(const std::string& path);

    // Made through enumeratorAtPath only.
    explicit DTBundleEnumerator(Passkey);
    ~DTBundleEnumerator() override;

    bool isBundle(const std::string& path) const;

    // The path of the next bundle, or nothing at the end or after an error.
    std::optional<std::string> nextObject() override;

    // Forwarded to the path walk; after nextObject() returned a bundle they describe it.
    std::int64_t maxDeep() const { return pathEnumerator_->maxDeep(); }
    void setMaxDeep(std::int64_t maxDeep) { pathEnumerator_->setMaxDeep(maxDeep); }
    std::int64_t currentObjectDeep() const { return pathEnumerator_->currentObjectDeep(); }
    const struct stat* currentObjectInfo() const { return pathEnumerator_->currentObjectInfo(); }
    std::optional<Error> error() const { return pathEnumerator_->error(); }

    // Visit a directory's contents exactly when it is not a bundle.
    bool pathEnumerator(DTPathEnumerator& enumerator, const std::string& needProcessDirectory,
                        std::int64_t deep, const struct stat& stat) override;

  private:
    std::unique_ptr<DTPathEnumerator> pathEnumerator_;
    // The descent decision for the directory the walk is on, so that returning it right
    // after does not read its information lists a second time.
    std::string lastDecidedPath_;
    bool lastDecidedIsBundle_ = false;
};
