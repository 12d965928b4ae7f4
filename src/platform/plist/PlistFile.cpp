/*
 * Converts between property list documents and Value trees through libplist, and reads and writes
 * them as files. Input passes the size checks and judge() before libplist parses it, and
 * fromNode() then copies the node tree into a Value; output goes the other way through toNode().
 * File reading checks the opened descriptor and bounds the bytes before parsing. Writing goes to a
 * temporary file in the target's folder, which is synced and then renamed over the target, so the
 * order of those steps matters.
 */
#include "platform/plist/PlistFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <limits>
#include <memory>

#include "platform/base/RandomName.h"
#include "platform/base/UniqueFd.h"
#include "platform/plist/PlistJudge.h"

namespace plist {
namespace {

// libplist dates count from 2001-01-01 00:00:00 UTC.
constexpr double kReferenceDateSince1970 = 978307200.0;

// Frees a whole tree from its root, so only root nodes belong in a Node; children are released
// with their parent.
struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using Node = std::unique_ptr<void, PlistDeleter>;

// Recursion bound for documents from outside; deeper nesting is treated as malformed.
constexpr int kMaxDepth = 512;

// Copies a node and everything below it, leaving the node with its owner. The root is depth 0, so
// a node at depth 512 is still read and one at 513 fails. A failure anywhere makes the whole
// conversion fail instead of leaving a gap in the result.
std::optional<Value> fromNode(plist_t node, int depth) {
    if (node == nullptr || depth > kMaxDepth) {
        return std::nullopt;
    }
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            std::uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return Value(b != 0);
        }
        case PLIST_UINT: {
            // libplist keeps one 64-bit integer kind; values above INT64_MAX read back
            // as the negative numbers they encode in two's complement.
            std::uint64_t u = 0;
            plist_get_uint_val(node, &u);
            // The cast keeps the bits: 2^64 - 1 becomes -1.
            return Value(static_cast<std::int64_t>(u));
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return Value(d);
        }
        case PLIST_STRING:
        case PLIST_KEY: {
            std::uint64_t length = 0;
            const char* s = plist_get_string_ptr(node, &length);
            // The pointer belongs to the node, so the text is copied before the tree is freed.
            return Value(std::string(s != nullptr ? s : "", s != nullptr ? length : 0));
        }
        case PLIST_DATA: {
            std::uint64_t length = 0;
            const char* bytes = plist_get_data_ptr(node, &length);
            Data data;
            if (bytes != nullptr) {
                data.bytes.assign(bytes, bytes + length);
            }
            return Value(std::move(data));
        }
        case PLIST_DATE: {
            std::int32_t sec = 0;
            std::int32_t usec = 0;
            plist_get_date_val(node, &sec, &usec);
            // One second and 500000 microseconds after the reference date gives 978307201.5.
            return Value(Date{kReferenceDateSince1970 + sec + usec / 1e6});
        }
        case PLIST_ARRAY: {
            Array array;
            const std::uint32_t n = plist_array_get_size(node);
            array.reserve(n);
            for (std::uint32_t i = 0; i < n; ++i) {
                auto item = fromNode(plist_array_get_item(node, i), depth + 1);
                if (!item) {
                    return std::nullopt;
                }
                array.push_back(std::move(*item));
            }
            return Value(std::move(array));
        }
        case PLIST_DICT: {
            Dictionary dict;
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            for (;;) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, it, &key, &item);
                // libplist signals the end of the dictionary by leaving item null.
                if (item == nullptr) {
                    free(key);
                    break;
                }
                auto value = fromNode(item, depth + 1);
                std::string name(key != nullptr ? key : "");
                // The key is the caller's to free, and doing it before the value is checked covers
                // the failing path as well. The iterator needs its own free on both ways out.
                free(key);
                if (!value) {
                    free(it);
                    return std::nullopt;
                }
                dict.insert_or_assign(std::move(name), std::move(*value));
            }
            free(it);
            return Value(std::move(dict));
        }
        default:
            return std::nullopt;
    }
}

// Builds a new tree that the caller must free. Appending or setting an item hands the child to its
// parent, so the recursive calls' results need no separate release.
plist_t toNode(const Value& value) {
    struct Visitor {
        plist_t operator()(bool b) const { return plist_new_bool(b ? 1 : 0); }
        plist_t operator()(std::int64_t i) const {
            return plist_new_uint(static_cast<std::uint64_t>(i));
        }
        plist_t operator()(std::uint64_t u) const { return plist_new_uint(u); }
        plist_t operator()(double d) const { return plist_new_real(d); }
        plist_t operator()(const std::string& s) const { return plist_new_string(s.c_str()); }
        plist_t operator()(const Data& d) const {
            return plist_new_data(reinterpret_cast<const char*>(d.bytes.data()), d.bytes.size());
        }
        plist_t operator()(const Date& d) const {
            const double since2001 = d.secondsSince1970 - kReferenceDateSince1970;
            // Rounding down keeps the microseconds non-negative for dates before 2001 as well:
            // -0.25 splits into -1 second and 750000 microseconds.
            double whole = std::floor(since2001);
            auto usec = static_cast<std::int32_t>(std::llround((since2001 - whole) * 1e6));
            // Rounding can produce a full second: 0.9999999 gives 1000000 microseconds, which is
            // carried to 1 second and 0.
            if (usec >= 1000000) {
                whole += 1;
                usec -= 1000000;
            }
            return plist_new_date(static_cast<std::int32_t>(whole), usec);
        }
        plist_t operator()(const Array& a) const {
            plist_t node = plist_new_array();
            for (const auto& item : a) {
                plist_array_append_item(node, toNode(item));
            }
            return node;
        }
        plist_t operator()(const Dictionary& d) const {
            plist_t node = plist_new_dict();
            for (const auto& [key, item] : d) {
                plist_dict_set_item(node, key.c_str(), toNode(item));
            }
            return node;
        }
    };
    return std::visit(Visitor{}, value.storage());
}

}  // namespace

std::optional<Value> parse(std::span<const std::uint8_t> bytes) {
    // libplist takes a 32-bit length, so a larger size would be cut by the cast below and only
    // part of the input parsed.
    if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    // libplist expands what it reads without bounds of its own.
    if (judge(bytes)) {
        // Any result from judge() that tests true ends the parse before libplist sees the bytes.
        return std::nullopt;
    }
    plist_t raw = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::uint32_t>(bytes.size()), &raw);
    // Takes ownership at once, so the tree is freed however the conversion ends. If libplist made
    // no tree, the pointer is null and fromNode() returns nullopt.
    Node node(raw);
    return fromNode(node.get(), 0);
}

std::optional<Value> parse(std::string_view bytes) {
    return parse(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string toXml(const Value& value) {
    Node node(toNode(value));
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(node.get(), &xml, &length);
    // Copied first, because the buffer is libplist's and goes back to it on the next line. A null
    // buffer gives an empty string.
    std::string out(xml != nullptr ? xml : "", xml != nullptr ? length : 0);
    plist_to_xml_free(xml);
    return out;
}

std::vector<std::uint8_t> toBinary(const Value& value) {
    Node node(toNode(value));
    char* bin = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(node.get(), &bin, &length);
    // With a null buffer both ends of the range are null, which gives an empty vector.
    std::vector<std::uint8_t> out(bin, bin + (bin != nullptr ? length : 0));
    plist_to_bin_free(bin);
    return out;
}

namespace {

// Reads to end of file; false on a read error or when the file grows past limit.
bool readWhole(int fd, std::vector<std::uint8_t>& out, std::size_t limit) {
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            // A signal interrupted the call before any byte was read, so it is simply repeated.
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // Tested before the bytes are added, so out stays within limit: with a limit of 100 and 60
        // bytes held, a read of 50 fails. EFBIG gives the caller a reason, since read() itself
        // succeeded.
        if (out.size() + static_cast<std::size_t>(n) > limit) {
            errno = EFBIG;
            return false;
        }
        out.insert(out.end(), buffer, buffer + n);
    }
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // write() may take fewer bytes than offered; the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::optional<Value> readFile(const std::string& path, Error* error) {
    // AT_FDCWD makes a relative path count from the working directory, as with plain open().
    return readFileAt(AT_FDCWD, path, error);
}

std::optional<Value> readFileAt(int folder, const std::string& name, Error* error) {
    // A zero byte would end the name early at c_str() and open a different file than the one asked
    // for.
    if (name.empty() || name.find('\0') != std::string::npos) {
        setError(error, Error::posix(name.empty() ? ENOENT : EINVAL));
        return std::nullopt;
    }
    // O_NONBLOCK keeps the open from waiting on a FIFO with no writer, before its type can be
    // checked. O_NOFOLLOW refuses a link as the last part of the path, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    const UniqueFd fd(
        ::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    if (!fd) {
        setError(error, Error::posix(errno, name));
        return std::nullopt;
    }
    struct stat st {};
    int failure = 0;
    std::vector<std::uint8_t> bytes;
    // The checks use the descriptor and not the name, so what is checked is the very file that is
    // read, even if the name is replaced meanwhile. The size test rejects large files early;
    // readWhole() applies the same limit again because the file may grow after it.
    if (::fstat(fd.get(), &st) != 0) {
        failure = errno;
    } else if (!S_ISREG(st.st_mode)) {
        failure = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    } else if (static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) {
        failure = EINVAL;
    } else if (!readWhole(fd.get(), bytes, kMaxFileSize)) {
        failure = errno != 0 ? errno : EINVAL;
    }
    if (failure != 0) {
        setError(error, Error::posix(failure, name));
        return std::nullopt;
    }
    auto value = parse(std::span<const std::uint8_t>(bytes));
    if (!value) {
        setError(error, Error::posix(EINVAL, name));
    }
    return value;
}

std::optional<Dictionary> readDictionaryFile(const std::string& path, Error* error) {
    auto value = readFile(path, error);
    if (!value) {
        return std::nullopt;
    }
    // The value is local, so its dictionary can be moved out instead of copied.
    if (auto* dictionary = value->get<Dictionary>()) {
        return std::move(*dictionary);
    }
    setError(error, Error::posix(EINVAL, path));
    return std::nullopt;
}

namespace {

constexpr std::size_t kTemporarySuffixLength = 6;  // as mkstemp's
constexpr int kTemporaryAttempts = 16;

// The lambda takes unsigned char because isalnum() is undefined for negative values, which a plain
// char can hold. "Ab12Cd" passes; "abc" and "Ab-2Cd" do not.
bool isTemporarySuffix(std::string_view suffix) {
    return suffix.size() == kTemporarySuffixLength &&
           std::all_of(suffix.begin(), suffix.end(),
                       [](unsigned char c) { return std::isalnum(c) != 0; });
}

// Removes "name.XXXXXX" files of this process's user in folder: what writers that died
// between creating and renaming their temporary left behind. Links and others' files stay.
void removeStaleTemporaries(int folder, const std::string& name) {
    // Opening "." gives the stream a descriptor of its own, so the caller's folder stays open and
    // keeps its position.
    const Expected<UniqueDir> dir =
        openDirectoryStream(UniqueFd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!dir) {
        // Cleaning up is optional: a folder that cannot be listed does not stop the write.
        return;
    }
    const std::string prefix = name + ".";
    while (const dirent* entry = ::readdir(dir->get())) {
        const std::string_view candidate(entry->d_name);
        struct stat st {};
        // The name tests come first, so only matching entries cost a stat call.
        if (candidate.starts_with(prefix) && isTemporarySuffix(candidate.substr(prefix.size())) &&
            ::fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
            ::unlinkat(folder, entry->d_name, 0);
        }
    }
}

}  // namespace

bool writeFileAtomically(const std::string& path, const Value& value, Error* error) {
    // "/a/b.plist" splits into "/a" and "b.plist", "/b.plist" into "/" and "b.plist", and a bare
    // "b.plist" gets the folder ".". A path ending in a slash leaves an empty name, which the
    // overload below refuses with EINVAL.
    const std::size_t slash = path.rfind('/');
    const std::string folderPath = slash == std::string::npos ? "."
                                   : slash == 0               ? "/"
                                                              : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const UniqueFd folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
        setError(error, Error::posix(errno, path));
        return false;
    }
    // Collected separately so that the caller's error names the full path, where the inner call
    // knows only the name.
    Error failure;
    const bool ok = writeFileAtomically(folder.get(), name, value, &failure);
    if (!ok) {
        setError(error, Error::posix(static_cast<int>(failure.code), path));
    }
    return ok;
}

bool writeFileAtomically(int folder, const std::string& name, const Value& value, Error* error) {
    // The name must be a single entry of folder; a slash would let it reach into another one.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        setError(error, Error::posix(EINVAL, name));
        return false;
    }
    // The temporary name is the longer one and has to fit as well: with a NAME_MAX of 255, a name
    // of 248 bytes gives 248 + 1 + 6 = 255 and passes, one of 249 fails.
    if (name.size() + 1 + kTemporarySuffixLength > NAME_MAX) {
        setError(error, Error::posix(ENAMETOOLONG, name));
        return false;
    }
    removeStaleTemporaries(folder, name);
    const std::string xml = toXml(value);
    std::string temp;
    UniqueFd fd;
    for (int attempt = 0; attempt < kTemporaryAttempts && !fd; ++attempt) {
        temp = name + "." + randomName<kTemporarySuffixLength>();
        // O_EXCL makes the open fail if the name exists, so another file is not overwritten. Only
        // that collision is worth a new random name; other errors end the loop.
        fd.reset(::openat(folder, temp.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd && errno != EEXIST) {
            break;
        }
    }
    if (!fd) {
        setError(error, Error::posix(errno, name));
        return false;
    }
    // The steps stop at the first failure, whose errno is kept. fchmod() sets the final mode
    // whatever the umask is, and fsync() comes before the rename so that the target name does not
    // come to stand for contents that are not on disk yet.
    bool ok = ::fchmod(fd.get(), 0644) == 0 && writeAll(fd.get(), xml) && ::fsync(fd.get()) == 0;
    int failure = ok ? 0 : errno;
    // Closing can report a late write error, so it counts as a failure too, unless an earlier one
    // is already recorded.
    if (auto closed = fd.close(); closed && ok) {
        ok = false;
        failure = static_cast<int>(closed->code);
    }
    // The rename replaces the target in one step: a reader opening the name gets the old file or
    // the complete new one.
    if (ok && ::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) {
        ok = false;
        failure = errno;
    }
    if (!ok) {
        ::unlinkat(folder, temp.c_str(), 0);
        // Uses the saved code, since the unlink may have changed errno.
        setError(error, Error::posix(failure, name));
        return false;
    }
    // The new name lasts only once the folder is on disk too; the file is whole either way.
    (void)::fsync(folder);
    return true;
}

}  // namespace plist
