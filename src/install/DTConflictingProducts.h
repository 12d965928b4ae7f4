// Detection of other vendors' security products whose features overlap the product's own:
// by their loaded kernel extensions, else by their installed application.
//
// Threading: blocking calls (a child process, file-system reads); main thread in practice.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kext/KextManager.h"

namespace DTConflictingProducts {

// One product of the table; a row whose bit is 0 ends it.
struct Product {
    std::uint64_t bit = 0;
    const char* bundleID = nullptr;
    const char* alternativeBundleID = nullptr;
    const char* path = nullptr;
};

// A kernel-extension identifier that stands for a product.
struct KextIdentifier {
    std::uint64_t bit = 0;
    const char* identifier = nullptr;
    bool prefix = false;  // any line starting with it matches, else only a whole equal line
};

inline constexpr std::string_view kLoadedExtensionsCommand = KextManager::kLoadedKextsCommand;

// The 18 products, ended by a zero row.
const Product* productTable();
// The identifiers, ended by a zero row.
const KextIdentifier* kextIdentifierTable();

// Turns the capturing runner's output into lines (split at every newline).
std::vector<std::string> splitLines(std::string_view output);
// The identifiers of the kernel extensions loaded now (KextManager's list).
std::vector<std::string> loadedExtensionList();

bool hasLineWithPrefix(const std::vector<std::string>& lines, std::string_view identifier);

// Application path of a bundle identifier, or nullopt.
using ApplicationLocator = std::function<std::optional<std::string>(std::string_view)>;

// The product's application: by bundle identifier, then the alternative one, then its fixed
// folder when that exists as a directory.
std::optional<std::string> locateConflictingProduct(std::uint64_t bit,
                                                    const ApplicationLocator& locator);
std::optional<std::string> locateConflictingProduct(std::uint64_t bit);

// The bits of every product found; 0 when none.
std::uint64_t conflictingProductsMask(const std::vector<std::string>& loadedExtensions,
                                      const ApplicationLocator& locator);
std::uint64_t conflictingProductsMask();

}  // namespace DTConflictingProducts
