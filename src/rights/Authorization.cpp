#include "rights/Authorization.h"

#include <unistd.h>

Authorization::Authorization(int directoryFd, int fd, const AuthorizationExternalForm& form,
                             bool held)
    : directoryFd_(directoryFd), fd_(fd), form_(form), held_(held), creator_(::getpid()) {}

Authorization::~Authorization() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    ::close(directoryFd_);
}

std::string Authorization::fileNameFor(const AuthorizationExternalForm& form) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string name;
    name.reserve(form.size() * 2);
    for (const std::uint8_t byte : form) {
        name.push_back(kDigits[byte >> 4]);
        name.push_back(kDigits[byte & 0x0f]);
    }
    return name;
}
