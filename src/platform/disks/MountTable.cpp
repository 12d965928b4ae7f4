/*
 * Parses the mount table with libmount and copies each entry into plain values, so nothing in the
 * result points into libmount's table, which is released on return.
 */
#include "platform/disks/MountTable.h"

#include <libmount/libmount.h>

#include <memory>
#include <string_view>

#include "platform/base/MountTrust.h"

namespace {

struct TableDeleter {
    void operator()(libmnt_table* table) const { mnt_unref_table(table); }
};
struct IterDeleter {
    void operator()(libmnt_iter* iter) const { mnt_free_iter(iter); }
};

// Turns a field that libmount gives as null into an empty string, since a std::string must not be
// built from a null pointer.
std::string text(const char* value) {
    return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

std::optional<MountTable> MountTable::current() {
    std::unique_ptr<libmnt_table, TableDeleter> table(mnt_new_table());
    if (!table || mnt_table_parse_file(table.get(), "/proc/self/mountinfo") != 0) {
        return std::nullopt;
    }
    std::unique_ptr<libmnt_iter, IterDeleter> iter(mnt_new_iter(MNT_ITER_FORWARD));
    if (!iter) {
        return std::nullopt;
    }
    std::vector<Entry> entries;
    libmnt_fs* fs = nullptr;
    // Zero means that fs was set to an entry, which the table still owns. The end of the table and
    // an error both end the loop.
    while (mnt_table_next_fs(table.get(), iter.get(), &fs) == 0) {
        entries.push_back(Entry{mnt_fs_get_id(fs), mnt_fs_get_parent_id(fs), mnt_fs_get_devno(fs),
                                text(mnt_fs_get_root(fs)), text(mnt_fs_get_target(fs)),
                                text(mnt_fs_get_fstype(fs)), text(mnt_fs_get_source(fs))});
    }
    return MountTable(std::move(entries));
}

bool MountTable::isNetworkType(const std::string& fsType) {
    return MountTrust::isNetworkType(fsType);
}
