// The calling process's mount table (/proc/self/mountinfo), read through libmount.
//
// Threading: reads the kernel's table; safe on any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

class MountTable {
  public:
    struct Entry {
        int id = 0;
        int parentId = 0;
        dev_t devno = 0;     // the device the mount's files report
        std::string root;    // the folder of the file system mounted there ("/" for all of it)
        std::string target;  // the mount point, unescaped
        std::string fsType;
        std::string source;  // as the table gives it ("/dev/loop0", "server:/export", ...)
    };

    // Every entry, in the table's order; nullopt when the table cannot be read.
    static std::optional<MountTable> current();

    const std::vector<Entry>& entries() const { return entries_; }

    // Whether fsType names a file system that lives on another machine.
    static bool isNetworkType(const std::string& fsType);

  private:
    explicit MountTable(std::vector<Entry> entries) : entries_(std::move(entries)) {}
    std::vector<Entry> entries_;
};
