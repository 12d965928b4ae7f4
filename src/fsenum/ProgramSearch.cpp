/*
 * Resolves a command word to a program path; absolute words are returned without looking at the
 * disk.
 */
#include "fsenum/ProgramSearch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/base/TrustedPathResolver.h"

std::optional<std::string> programPath(const std::string& word) {
    if (word.starts_with('/')) {
        return word;
    }
    if (word.empty() || word.find('/') != std::string::npos || word == "." || word == "..") {
        return std::nullopt;
    }
    for (const char* folder : kFixedSearchPath) {
        const std::string candidate = std::string(folder) + "/" + word;
        // O_PATH needs no read permission on the file itself, so a program that may be executed
        // but not read is found too.
        const UniqueFd fd = TrustedPathResolver::open(candidate, O_PATH).value_or(UniqueFd());
        struct stat st {};
        if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
            return candidate;
        }
    }
    return std::nullopt;
}
