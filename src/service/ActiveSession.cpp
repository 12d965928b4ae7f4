/*
 * Answers from logind and the passwd database whether a uid sits at the machine and whether a path
 * is its home. isActiveLocalUser() walks the seats and accepts the uid once frontSessionOf() finds
 * a seat and its active session agreeing on it. A lookup that fails counts as no.
 */
#include "service/ActiveSession.h"

#include <pwd.h>
#include <sys/stat.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

namespace ActiveSession {
namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

// The active local session of seat belongs to uid.
bool frontSessionOf(const char* seat, uid_t uid) {
    char* rawSession = nullptr;
    uid_t activeUid = 0;
    if (sd_seat_get_active(seat, &rawSession, &activeUid) < 0) {
        return false;
    }
    // Owned before the checks, so that the early return frees it too.
    const CString session(rawSession);
    if (session == nullptr || activeUid != uid) {
        return false;
    }
    // Asked of the session too: what the seat names must hold from the session's side.
    uid_t owner = 0;
    char* rawSeat = nullptr;
    const bool ownSeat = sd_session_get_seat(session.get(), &rawSeat) >= 0 && rawSeat != nullptr &&
                         std::string_view(rawSeat) == seat;
    const CString sessionSeat(rawSeat);
    // These calls answer below zero on failure, so both > 0 and == 0 turn an error into false.
    return ownSeat && sd_session_get_uid(session.get(), &owner) >= 0 && owner == uid &&
           sd_session_is_active(session.get()) > 0 && sd_session_is_remote(session.get()) == 0;
}

}  // namespace

bool isTracked() {
    // As sd_booted() asks of systemd, logind's own question: its seats folder is there.
    return ::access("/run/systemd/seats/", F_OK) == 0;
}

bool isActiveLocalUser(uid_t uid) {
    if (!isTracked()) {
        return false;
    }
    char** seats = nullptr;
    const int count = sd_get_seats(&seats);
    if (count < 0 || seats == nullptr) {
        return false;
    }
    bool active = false;
    for (int i = 0; i < count; ++i) {
        // After the first match no further seat is asked, but the loop goes on: each string needs
        // its own free.
        active = active || frontSessionOf(seats[i], uid);
        std::free(seats[i]);
    }
    std::free(seats);
    return active;
}

bool isOwnHome(uid_t uid, const std::string& path) {
    std::vector<char> buffer(16384);
    struct passwd pwd {};
    struct passwd* found = nullptr;
    // An unknown uid can give 0 with found left null, hence both tests. The strings of pwd point
    // into buffer, which must outlive them.
    if (::getpwuid_r(uid, &pwd, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        pwd.pw_dir == nullptr) {
        return false;
    }
    // lexically_normal() keeps a trailing slash, so without the loop "/home/a/" would not equal
    // "/home/a"; "/" itself stays.
    const auto normal = [](const std::string& p) {
        std::string lexical = std::filesystem::path(p).lexically_normal().string();
        while (lexical.size() > 1 && lexical.back() == '/') {
            lexical.pop_back();
        }
        return lexical;
    };
    if (normal(path) != normal(pwd.pw_dir)) {
        return false;
    }
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

}  // namespace ActiveSession
