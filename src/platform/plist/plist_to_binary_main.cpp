// Build tool: converts a property list (XML or binary) to the binary format.
// Usage: plist_to_binary INPUT OUTPUT
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/plist/PlistFile.h"

// Reads and converts INPUT wholly in memory before opening OUTPUT, so an unreadable list leaves an
// existing output untouched; exits with 2 for wrong usage and 1 for a failed read or write.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s INPUT OUTPUT\n", argv[0]);
        return 2;
    }
    Error error;
    const auto value = plist::readFile(argv[1], &error);
    if (!value) {
        std::fprintf(stderr, "%s: cannot read %s: %s\n", argv[0], argv[1],
                     error.describe().c_str());
        return 1;
    }
    const auto bytes = plist::toBinary(*value);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Closing flushes what is still buffered and records a failure in the stream state, so the one
    // test below covers open, write and flush.
    out.close();
    if (!out) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
        return 1;
    }
    return 0;
}
