// tree-floor: the one-thread floor of the flow's tree operations. Each command makes the system
// calls the flow's operation makes, in kind and number (so a delete and a mode change count
// the tree first, as the flow's progress needs, and a copy reads every file's size first), on
// one thread, by descriptors, in the order the file system lists the entries, and nothing
// else: no progress reports, no checks beyond the file type, no allocation per object.
// flow.sh times the flow against it.
//
//   tree-floor count PATH        the objects (getdents; each folder opened and its status read)
//   tree-floor delete PATH       the count, then unlinkat, contents first
//   tree-floor chmod PATH OWNER GROUP FILEMODE DIRMODE
//                                the count, then fchown + fchmod on each open folder, fchownat +
//                                fchmodat2 without following links on the rest (ids, octal modes)
//   tree-floor copy SRC DST      the sizes, then everything cp -a keeps: data by
//                                copy_file_range, owner, mode, extended attributes, times;
//                                links as links
//
// Exits 0 on success, 1 naming the first failure, 2 on a usage error.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t kListing = 32 * 1024;
#ifdef SYS_fchmodat2
constexpr long kFchmodat2 = SYS_fchmodat2;
#else
constexpr long kFchmodat2 = 452;  // the same number on every architecture
#endif
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

[[noreturn]] void die(const char* what, const char* name) {
    std::fprintf(stderr, "tree-floor: %s %s: %s\n", what, name, std::strerror(errno));
    std::exit(1);
}

bool dotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Calls visit(name, type) for each entry of the folder open at fd.
template <class Visit>
void list(int fd, const char* name, Visit&& visit) {
    alignas(dirent64) char buffer[kListing];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (n < 0) {
            die("getdents", name);
        }
        if (n == 0) {
            return;
        }
        for (long at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            if (!dotOrDotDot(entry->d_name)) {
                unsigned char type = entry->d_type;
                if (type == DT_UNKNOWN) {
                    struct stat st {};
                    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                        die("stat", entry->d_name);
                    }
                    type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
                }
                visit(entry->d_name, type);
            }
        }
    }
}

// The objects below the folder open at fd; each folder is opened and its status read (for the
// same-device rule), as the flow's count does.
std::uint64_t count(int fd, const char* name) {
    std::uint64_t objects = 0;
    list(fd, name, [&](const char* entry, unsigned char type) {
        ++objects;
        if (type == DT_DIR) {
            const int child = ::openat(fd, entry, kFolderFlags);
            struct stat st {};
            if (child < 0 || ::fstat(child, &st) != 0) {
                die("open", entry);
            }
            objects += count(child, entry);
            ::close(child);
        }
    });
    return objects;
}

// The sizes of the regular files below the folder open at fd, as the copy's first pass reads
// them.
std::uint64_t sizes(int fd, const char* name) {
    std::uint64_t bytes = 0;
    list(fd, name, [&](const char* entry, unsigned char type) {
        struct stat st {};
        if (type == DT_REG) {
            if (::fstatat(fd, entry, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                die("stat", entry);
            }
            bytes += static_cast<std::uint64_t>(st.st_size);
        } else if (type == DT_DIR) {
            const int child = ::openat(fd, entry, kFolderFlags);
            if (child < 0) {
                die("open", entry);
            }
            bytes += sizes(child, entry);
            ::close(child);
        }
    });
    return bytes;
}

void removeContents(int fd, const char* name) {
    list(fd, name, [&](const char* entry, unsigned char type) {
        if (type == DT_DIR) {
            const int child = ::openat(fd, entry, kFolderFlags);
            if (child < 0) {
                die("open", entry);
            }
            removeContents(child, entry);
            ::close(child);
        }
        if (::unlinkat(fd, entry, type == DT_DIR ? AT_REMOVEDIR : 0) != 0) {
            die("unlink", entry);
        }
    });
}

struct Modes {
    uid_t owner;
    gid_t group;
    mode_t file;
    mode_t directory;
};

void changeFolder(int fd, const char* name, const Modes& modes) {
    if (::fchown(fd, modes.owner, modes.group) != 0 || ::fchmod(fd, modes.directory) != 0) {
        die("change", name);
    }
    list(fd, name, [&](const char* entry, unsigned char type) {
        if (type == DT_DIR) {
            const int child = ::openat(fd, entry, kFolderFlags);
            if (child < 0) {
                die("open", entry);
            }
            changeFolder(child, entry, modes);
            ::close(child);
            return;
        }
        if (::fchownat(fd, entry, modes.owner, modes.group, AT_SYMLINK_NOFOLLOW) != 0) {
            die("chown", entry);
        }
        if (type != DT_LNK &&
            ::syscall(kFchmodat2, fd, entry, modes.file, AT_SYMLINK_NOFOLLOW) != 0) {
            die("chmod", entry);
        }
    });
}

// Extended attributes, as cp -a copies them (ACLs included).
void copyAttributes(int from, int to, const char* name) {
    char names[4096];
    char value[65536];
    const ssize_t length = ::flistxattr(from, names, sizeof names);
    if (length < 0) {
        if (errno == ENOTSUP) {
            return;
        }
        die("listxattr", name);
    }
    for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        const ssize_t size = ::fgetxattr(from, names + at, value, sizeof value);
        if (size < 0 ||
            ::fsetxattr(to, names + at, value, static_cast<std::size_t>(size), 0) != 0) {
            die("xattr", name);
        }
    }
}

void giveMetadata(int from, int to, const struct stat& st, const char* name) {
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
        ::fchown(to, st.st_uid, st.st_gid) != 0) {
        die("chown", name);
    }
    if (::fchmod(to, st.st_mode & 07777) != 0) {
        die("chmod", name);
    }
    copyAttributes(from, to, name);
    if (::futimens(to, times) != 0) {
        die("utimens", name);
    }
}

void copyFile(int from, int folder, const char* name) {
    const int source = ::openat(from, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOATIME);
    struct stat st {};
    if (source < 0 || ::fstat(source, &st) != 0) {
        die("open", name);
    }
    const int copy =
        ::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (copy < 0) {
        die("create", name);
    }
    for (off_t left = st.st_size; left > 0;) {
        const ssize_t n =
            ::copy_file_range(source, nullptr, copy, nullptr, static_cast<std::size_t>(left), 0);
        if (n <= 0) {
            die("copy", name);
        }
        left -= n;
    }
    giveMetadata(source, copy, st, name);
    ::close(source);
    if (::close(copy) != 0) {
        die("close", name);
    }
}

void copyLink(int from, int folder, const char* name) {
    struct stat st {};
    char target[4096];
    const ssize_t n = ::readlinkat(from, name, target, sizeof target - 1);
    if (n < 0 || ::fstatat(from, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        die("readlink", name);
    }
    target[n] = '\0';
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::symlinkat(target, folder, name) != 0 ||
        ::fchownat(folder, name, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::utimensat(folder, name, times, AT_SYMLINK_NOFOLLOW) != 0) {
        die("symlink", name);
    }
}

// Copies the folder open at from into the new folder open at to; its metadata last.
void copyFolder(int from, int to, const char* name) {
    list(from, name, [&](const char* entry, unsigned char type) {
        if (type == DT_DIR) {
            if (::mkdirat(to, entry, 0700) != 0) {
                die("mkdir", entry);
            }
            const int source = ::openat(from, entry, kFolderFlags | O_NOATIME);
            const int copy = ::openat(to, entry, kFolderFlags);
            if (source < 0 || copy < 0) {
                die("open", entry);
            }
            copyFolder(source, copy, entry);
            ::close(source);
            ::close(copy);
        } else if (type == DT_LNK) {
            copyLink(from, to, entry);
        } else if (type == DT_REG) {
            copyFile(from, to, entry);
        }
    });
    struct stat st {};
    if (::fstat(from, &st) != 0) {
        die("stat", name);
    }
    giveMetadata(from, to, st, name);
}

int openFolder(const char* path) {
    const int fd = ::open(path, kFolderFlags);
    if (fd < 0) {
        die("open", path);
    }
    return fd;
}

int usage() {
    std::fputs(
        "usage: tree-floor count PATH | delete PATH | chmod PATH OWNER GROUP FILEMODE DIRMODE |"
        " copy SRC DST\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return usage();
    }
    const std::string command = argv[1];
    const char* path = argv[2];
    const auto countAll = [path] {
        const int fd = openFolder(path);
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            die("stat", path);
        }
        const std::uint64_t objects = count(fd, path) + 1;
        ::close(fd);
        return objects;
    };
    if (command == "count" && argc == 3) {
        std::printf("%llu\n", static_cast<unsigned long long>(countAll()));
        return 0;
    }
    if (command == "delete" && argc == 3) {
        countAll();
        const int fd = openFolder(path);
        removeContents(fd, path);
        ::close(fd);
        if (::rmdir(path) != 0) {
            die("rmdir", path);
        }
        return 0;
    }
    if (command == "chmod" && argc == 7) {
        const Modes modes{static_cast<uid_t>(std::strtoul(argv[3], nullptr, 10)),
                          static_cast<gid_t>(std::strtoul(argv[4], nullptr, 10)),
                          static_cast<mode_t>(std::strtoul(argv[5], nullptr, 8)),
                          static_cast<mode_t>(std::strtoul(argv[6], nullptr, 8))};
        countAll();
        changeFolder(openFolder(path), path, modes);
        return 0;
    }
    if (command == "copy" && argc == 4) {
        if (::mkdir(argv[3], 0700) != 0) {
            die("mkdir", argv[3]);
        }
        const int source = openFolder(path);
        sizes(source, path);
        ::lseek(source, 0, SEEK_SET);
        const int copy = openFolder(argv[3]);
        copyFolder(source, copy, path);
        return 0;
    }
    return usage();
}
