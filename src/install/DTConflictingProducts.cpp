/*
 * Finds installed products from two constant tables tied together by a bit per product.
 * conflictingProductsMask() goes through the product table and sets a product's bit when one of
 * its kernel extensions is loaded or, failing that, when its application is located. The list of
 * extensions and the locator are passed in, and the overloads without them supply the system's
 * own. Nothing is cached, so each call without arguments reads the list and looks for applications
 * again.
 */
#include "install/DTConflictingProducts.h"

#include <sys/stat.h>

#include "install/DTApplicationLookup.h"
#include "kext/KextManager.h"

namespace DTConflictingProducts {
namespace {

// Each row has a bit of its own, so that results can be combined in one mask. The empty last row
// ends the loops and must stay last. The 0x8 row has an alternative identifier and no fixed
// folder, so its application is found by identifier only.
constexpr Product kProducts[] = {
    {0x1, "com.kaspersky.kav", nullptr, "/Applications/Kaspersky Anti-Virus For Mac.app"},
    {0x2, "com.sophos.macendpoint.Sophos-Anti-Virus", nullptr,
     "/Applications/Sophos Anti-Virus.app"},
    {0x4, "com.symantec.nortonantivirus", nullptr,
     "/Applications/Symantec Solutions/Norton AntiVirus.app"},
    {0x8, "com.eset.ecs.6", "com.eset.ecsp.6", nullptr},
    {0x10, "com.avast.AAFM", nullptr, "/Applications/Avast.app"},
    {0x20, "uk.co.canimaansoftware.clamxav", nullptr, "/Applications/ClamXAV.app"},
    {0x40, "com.avira.controlcenter", nullptr, "/Applications/Avira.app"},
    {0x80, "com.mackeeper.MacKeeper", nullptr, "/Applications/MacKeeper.app"},
    {0x100, "com.avg.Antivirus", nullptr, "/Applications/AVGAntivirus.app"},
    {0x200, "com.bitdefender.antivirusformac", nullptr,
     "/Library/Bitdefender/AVP/AntivirusforMac.app"},
    {0x400, "ProtectWorks AntiVirus", nullptr, "/Applications/ProtectWorks AntiVirus.app"},
    {0x800, "com.intego.app.netbarrier", nullptr, "/Applications/Intego/NetBarrier.app"},
    {0x1000, "com.intego.virusbarrier.application", nullptr,
     "/Applications/Intego/VirusBarrier.app"},
    {0x2000, "com.intego.contentbarrier", nullptr, "/Applications/Intego/ContentBarrier.app"},
    {0x4000, "com.intego.Personal-Backup", nullptr, "/Applications/Intego/Personal Backup.app"},
    {0x8000, "com.intego.WashingMachine.application", nullptr,
     "/Applications/Intego/Washing Machine.app"},
    {0x10000, "com.intego.NetUpdate", nullptr, "/Applications/Intego/NetUpdate.app"},
    {0x20000, "com.COMODO.COMODO-Antivirus", nullptr, "/Applications/Comodo/COMODO Antivirus.app"},
    {},
};

// Several rows may share a bit, and any one of them is enough. A bit without a row here, such as
// 0x20, can be found by its application only. The empty row ends the search in kextLoaded().
constexpr KextIdentifier kKextIdentifiers[] = {
    {0x1, "com.kaspersky.kext.klif", false},
    {0x1, "com.kaspersky.nke", false},
    {0x1, "com.kaspersky.kext.kimul", true},
    {0x1, "com.kaspersky.kext.mark", true},
    {0x2, "com.sophos.nke.swi", false},
    {0x2, "com.sophos.kext.sav", false},
    {0x4, "com.symantec.kext.SymAPComm", false},
    {0x8, "com.eset.kext.esets_pfw", false},
    {0x8, "com.eset.kext.esets_kac", false},
    {0x10, "com.avast.PacketForwarder", false},
    {0x10, "com.avast.FileShield", false},
    {0x40, "com.avira.kext.FileAccessControl", false},
    {0x100, "com.avg.FileShield", false},
    {0x200, "com.bitdefender.TMProtection", false},
    {0x200, "com.bitdefender.FileProtect", false},
    {0x400, "com.protectworks.kext.AntiVirus", false},
    {0x800, "com.intego.netbarrier.kext.network", false},
    {0x800, "com.intego.netbarrier.kext.process", false},
    {0x800, "com.intego.netbarrier.kext.monitor", false},
    {0x1000, "com.intego.virusbarrier.kext.realtime", false},
    {0x2000, "com.intego.ContentBarrier.safe-boot", false},
    {0x2000, "com.intego.ContentBarrier.extension", false},
    {0x20000, "com.comodo.kext.FileAccessFilter", false},
    {},
};

// stat follows links, so a link to a folder counts; a path that cannot be looked up counts as
// absent.
bool isDirectory(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool hasLine(const std::vector<std::string>& lines, std::string_view identifier) {
    for (const auto& line : lines) {
        if (line == identifier) {
            return true;
        }
    }
    return false;
}

// Goes on past rows of other products to the end of the table, so a product's rows need not stand
// together. A bit without rows gives false.
bool kextLoaded(std::uint64_t bit, const std::vector<std::string>& loadedExtensions) {
    for (const KextIdentifier* k = kKextIdentifiers; k->bit != 0; ++k) {
        if (k->bit != bit) {
            continue;
        }
        if (k->prefix ? hasLineWithPrefix(loadedExtensions, k->identifier)
                      : hasLine(loadedExtensions, k->identifier)) {
            return true;
        }
    }
    return false;
}

// Gives the lookup the signature of an ApplicationLocator, so the overloads without a locator can
// pass it on.
std::optional<std::string> systemLocator(std::string_view bundleIdentifier) {
    return DTApplicationLookup::pathForApplication(bundleIdentifier);
}

}  // namespace

const Product* productTable() {
    return kProducts;
}

const KextIdentifier* kextIdentifierTable() {
    return kKextIdentifiers;
}

std::vector<std::string> splitLines(std::string_view output) {
    return KextManager::splitLines(output);
}

std::vector<std::string> loadedExtensionList() {
    return KextManager::loadedKextList();
}

// "a.b" matches "a.b.1" but also "a.bc", as no dot is required after it. An empty identifier would
// match the first line there is.
bool hasLineWithPrefix(const std::vector<std::string>& lines, std::string_view identifier) {
    for (const auto& line : lines) {
        if (std::string_view(line).starts_with(identifier)) {
            return true;
        }
    }
    return false;
}

// bit must equal one row's bit: 0 stops at once at the empty row, and a combined value such as 0x3
// matches no row; both give nullopt.
std::optional<std::string> locateConflictingProduct(std::uint64_t bit,
                                                    const ApplicationLocator& locator) {
    const Product* product = kProducts;
    while (product->bit != 0 && product->bit != bit) {
        ++product;
    }
    if (product->bit == 0) {
        return std::nullopt;
    }
    // The order decides which path is returned when several would be found; rows without an
    // alternative identifier hold null there, which must not reach the locator.
    for (const char* identifier : {product->bundleID, product->alternativeBundleID}) {
        if (identifier != nullptr) {
            if (auto path = locator(identifier)) {
                return path;
            }
        }
    }
    if (product->path != nullptr && isDirectory(product->path)) {
        return std::string(product->path);
    }
    return std::nullopt;
}

std::optional<std::string> locateConflictingProduct(std::uint64_t bit) {
    return locateConflictingProduct(bit, systemLocator);
}

// With an extension of the 0x2 row loaded and only the 0x8 application installed, the result is
// 0xA. The locator is not called for a product whose extension was found, which spares that
// lookup.
std::uint64_t conflictingProductsMask(const std::vector<std::string>& loadedExtensions,
                                      const ApplicationLocator& locator) {
    std::uint64_t mask = 0;
    for (const Product* product = kProducts; product->bit != 0; ++product) {
        if (kextLoaded(product->bit, loadedExtensions) ||
            locateConflictingProduct(product->bit, locator)) {
            mask |= product->bit;
        }
    }
    return mask;
}

std::uint64_t conflictingProductsMask() {
    return conflictingProductsMask(loadedExtensionList(), systemLocator);
}

}  // namespace DTConflictingProducts
