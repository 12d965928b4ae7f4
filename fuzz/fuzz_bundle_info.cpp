// Bundle information lists come from any folder a user can write to (Trash folders):
// bundleIdentifierAtPath must take any bytes, in either layout, without crashing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fsenum/DTBundleEnumerator.h"

namespace {

const std::string& bundleDirectory() {
    static const std::string path = [] {
        std::string pattern = "/tmp/fuzz-bundle-info.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        mkdir((pattern + "/Contents").c_str(), 0755);
        return pattern;
    }();
    return path;
}

void writeFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::abort();
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) {
            std::abort();
        }
        done += static_cast<std::size_t>(n);
    }
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& bundle = bundleDirectory();
    // The first byte picks the layout: packaged lists are read first, flat ones as fallback.
    const bool packaged = size > 0 && (data[0] & 1) != 0;
    const std::string packagedList = bundle + "/Contents/Info.plist";
    const std::string flatList = bundle + "/Info.plist";
    unlink(packagedList.c_str());
    unlink(flatList.c_str());
    writeFile(packaged ? packagedList : flatList, data, size);
    const auto identifier = DTBundleEnumerator::bundleIdentifierAtPath(bundle);
    if (identifier.has_value() != DTBundleEnumerator::bundleIdentifierAtPath(bundle).has_value()) {
        std::abort();
    }
    return 0;
}
