// A POSIX ACL in the kernel's extended-attribute form, for tests that need one without the
// acl tools.
#pragma once

#include <string>

// user::rw- user:uid:PERMISSIONS group::r-- mask::PERMISSIONS other::r-- (permissions as in a
// mode: 6 is rw-): version 2, then for each entry its tag, permissions and id, little-endian.
inline std::string aclNamingUser(unsigned uid, unsigned permissions = 6) {
    std::string acl;
    const auto put16 = [&](unsigned v) {
        acl += static_cast<char>(v & 0xff);
        acl += static_cast<char>((v >> 8) & 0xff);
    };
    const auto put32 = [&](unsigned v) {
        put16(v & 0xffff);
        put16(v >> 16);
    };
    constexpr unsigned kNoId = 0xffffffff;
    put32(2);
    const unsigned entries[][3] = {{0x01, 6, kNoId},
                                   {0x02, permissions, uid},
                                   {0x04, 4, kNoId},
                                   {0x10, permissions, kNoId},
                                   {0x20, 4, kNoId}};
    for (const auto& entry : entries) {
        put16(entry[0]);
        put16(entry[1]);
        put32(entry[2]);
    }
    return acl;
}
