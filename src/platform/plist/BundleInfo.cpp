/*
 * Extracts a property list embedded in an ELF executable. The infoDictionary() overload without a
 * path passes the running image's link to the other one, which has sectionContents() find and copy
 * the section through libelf and then parses the bytes. Each failure returns nullopt and hands a
 * POSIX error to the caller's error argument.
 */
#include "platform/plist/BundleInfo.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "platform/base/UniqueFd.h"
#include "platform/plist/PlistFile.h"

namespace {

struct ElfEnd {
    void operator()(Elf* elf) const { elf_end(elf); }
};

constexpr std::string_view kRunningExecutable = "/proc/self/exe";

}  // namespace

std::optional<std::string> BundleInfo::executablePath(Error* error) {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(kRunningExecutable.data(), buffer, sizeof buffer);
    // readlink() adds no terminator and cuts a long target silently, so a completely filled buffer
    // is taken as cut off and reported as ENAMETOOLONG.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buffer) {
        setError(error, Error::posix(n < 0 ? errno : ENAMETOOLONG, kRunningExecutable));
        return std::nullopt;
    }
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::optional<std::vector<std::uint8_t>> BundleInfo::sectionContents(const std::string& executable,
                                                                     std::string_view section,
                                                                     Error* error) {
    // libelf requires this version handshake before elf_begin() may be called.
    if (elf_version(EV_CURRENT) == EV_NONE) {
        setError(error, Error::posix(ENOSYS, executable));
        return std::nullopt;
    }
    const UniqueFd file(::open(executable.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        setError(error, Error::posix(errno, executable));
        return std::nullopt;
    }
    // Declared after the descriptor, so the ELF handle ends first, while the file it reads from is
    // still open.
    const std::unique_ptr<Elf, ElfEnd> elf(elf_begin(file.get(), ELF_C_READ, nullptr));
    std::size_t namesIndex = 0;
    // namesIndex receives the section that holds the section names; the name lookups in the loop
    // depend on it.
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF ||
        elf_getshdrstrndx(elf.get(), &namesIndex) != 0) {
        setError(error, Error::posix(EINVAL, executable));
        return std::nullopt;
    }
    for (Elf_Scn* scn = elf_nextscn(elf.get(), nullptr); scn != nullptr;
         scn = elf_nextscn(elf.get(), scn)) {
        GElf_Shdr header;
        if (gelf_getshdr(scn, &header) == nullptr) {
            continue;
        }
        const char* name = elf_strptr(elf.get(), namesIndex, header.sh_name);
        if (name == nullptr || section != name) {
            continue;
        }
        // Such a section occupies no bytes in the file, so the search ends and it is reported as
        // missing, with ENOENT.
        if (header.sh_type == SHT_NOBITS) {
            break;
        }
        std::vector<std::uint8_t> bytes;
        // libelf may hand out a section in several blocks, which are joined in order. A block
        // without a buffer adds nothing, so an empty section returns an empty vector and no error.
        for (Elf_Data* data = elf_getdata(scn, nullptr); data != nullptr;
             data = elf_getdata(scn, data)) {
            const auto* begin = static_cast<const std::uint8_t*>(data->d_buf);
            if (begin != nullptr) {
                bytes.insert(bytes.end(), begin, begin + data->d_size);
            }
        }
        return bytes;
    }
    setError(error, Error::posix(ENOENT, executable));
    return std::nullopt;
}

std::optional<plist::Dictionary> BundleInfo::infoDictionary(const std::string& executable,
                                                            Error* error) {
    auto bytes = sectionContents(executable, kInfoPlistSection, error);
    if (!bytes) {
        return std::nullopt;
    }
    // An empty section fails here, as parse() refuses empty input, and so becomes EINVAL instead
    // of ENOENT.
    auto value = plist::parse(std::span<const std::uint8_t>(*bytes));
    if (!value || !value->dictionary()) {
        setError(error, Error::posix(EINVAL, executable));
        return std::nullopt;
    }
    return *value->dictionary();
}

std::optional<plist::Dictionary> BundleInfo::infoDictionary(Error* error) {
    // The link itself opens the running image even after an update replaced or deleted the
    // file at its path, where the readlink text ends in " (deleted)".
    return infoDictionary(std::string(kRunningExecutable), error);
}
