// One authorization of the authority (see Authority.h): either held by this process,
// which created it and keeps its lock, or recreated from an external form to be judged.
//
// Threading: an authorization is used from one thread at a time.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/UniqueFd.h"

inline constexpr std::size_t kAuthorizationExternalFormLength = 32;
using AuthorizationExternalForm = std::array<std::uint8_t, kAuthorizationExternalFormLength>;

class Authorization {
  public:
    Authorization(const Authorization&) = delete;
    Authorization& operator=(const Authorization&) = delete;
    // Closes the file. A held authorization's lock goes with it, so its form stops
    // passing; only freeing with kAuthorizationFlagDestroyRights also removes the file.
    ~Authorization() = default;

    const AuthorizationExternalForm& externalForm() const { return form_; }
    // True for the process that created it, false for one recreated from a form.
    bool isHeld() const { return held_; }
    // The name of the file a form names in the authorities directory: its hex digits.
    static std::string fileNameFor(const AuthorizationExternalForm& form);

  private:
    friend class Authority;
    Authorization(UniqueFd directory, UniqueFd fd, const AuthorizationExternalForm& form,
                  bool held);
    std::string fileName() const { return fileNameFor(form_); }

    UniqueFd directoryFd_;  // O_PATH descriptor of the authorities directory
    UniqueFd fd_;
    AuthorizationExternalForm form_;
    bool held_;
    pid_t creator_;  // a forked child that inherits the descriptor must not destroy it
};
