/*
 * Forwards both strings to Bundle and parses the joined one into an XNTVersion, so no reading rule
 * for the keys is kept here.
 */
#include "service/BundleVersion.h"

#include "platform/plist/Bundle.h"

namespace BundleVersion {

std::string shortVersionString(const plist::Dictionary& infoDictionary) {
    return Bundle::shortVersionString(infoDictionary);
}

std::string versionString(const plist::Dictionary& infoDictionary) {
    return Bundle::versionString(infoDictionary);
}

std::optional<XNTVersion> version(const plist::Dictionary& infoDictionary) {
    return XNTVersion::versionWithString(versionString(infoDictionary));
}

}  // namespace BundleVersion
