// Whether a link may be followed on the file system holding an object. A link says whatever
// the maker of its file system wrote, and an owner or a mode on a file system someone else
// made, serves or brought along says nothing about who could have put the link there. So
// links are trusted only on the machine's own file systems; never, whoever owns the folders,
// on:
// - a file system of another machine (a network type: isNetworkType) or of a user's process
//   (FUSE);
// - one a user mounted: user= among the mount table's options (libmount's utab), a
//   "user", "users", "owner" or "group" option in /etc/fstab for its mount point, or a mount
//   point below /media, /run/media (where udisks mounts for users) or /Volumes (volumes);
// - a block device that is a disk image (a loop device) or removable media, or that lies
//   on one (device-mapper layers are followed down);
// - any other block device unless its file system is the root file system's or one of
//   /etc/fstab's (bind mounts of those, as the service manager makes, included): a disk
//   mounted by hand or by a desktop is a volume.
// The root file system is the machine's own however it is backed, bind mounts of it too.
// Memory and pseudo file systems (tmpfs, overlay, proc, ...) follow the folders' owners as
// before. A mount that cannot be found or judged is not trusted.
//
// Threading: stateless; reads the mount table, fstab and sysfs; any thread.
#pragma once

#include <string_view>

namespace MountTrust {

// Whether links on the file system holding the object open at fd (any descriptor, O_PATH
// included) may be followed.
bool followsLinks(int fd);

// Whether fsType names a file system that lives on another machine.
bool isNetworkType(std::string_view fsType);

}  // namespace MountTrust
