// make-fixture-bundle BUNDLE [BULK_FILES]: the tests' product bundle (tests/ProductBundle.h),
// root's, for the benchmark scripts that install it.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "ProductBundle.h"

// Builds the bundle at the given path, with 300 bulk files unless a count is given. Bad arguments
// exit 2; an exception from make exits 1 with its message.
int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: make-fixture-bundle BUNDLE [BULK_FILES]\n");
        return 2;
    }
    char* end = nullptr;
    const long bulk = argc == 3 ? std::strtol(argv[2], &end, 10) : 300;
    // end is set only when strtol ran, hence the argc test first. The upper bound also rejects an
    // overflow, which strtol returns as LONG_MAX, and keeps the cast to int exact.
    if ((argc == 3 && *end != '\0') || bulk < 0 || bulk > 10'000'000) {
        std::fprintf(stderr, "make-fixture-bundle: BULK_FILES must be a count\n");
        return 2;
    }
    try {
        productbundle::make(argv[1], static_cast<int>(bulk));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make-fixture-bundle: %s\n", e.what());
        return 1;
    }
    return 0;
}
