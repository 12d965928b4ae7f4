/*
 * Takes over the descriptors it is given, and spells a form as its lowercase hex file name.
 */
#include "rights/Authorization.h"

#include <unistd.h>

#include <utility>

Authorization::Authorization(UniqueFd directory, UniqueFd fd, const AuthorizationExternalForm& form,
                             bool held)
    : directoryFd_(std::move(directory)),
      fd_(std::move(fd)),
      form_(form),
      held_(held),
      creator_(held ? ::getpid() : 0) {}

std::string Authorization::fileNameFor(const AuthorizationExternalForm& form) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string name;
    name.reserve(form.size() * 2);
    for (const std::uint8_t byte : form) {
        // High half first: 0x0a gives "0a", two digits for every byte, so different forms get
        // different names.
        name.push_back(kDigits[byte >> 4]);
        name.push_back(kDigits[byte & 0x0f]);
    }
    return name;
}
