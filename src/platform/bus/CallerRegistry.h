// Who calls this connection's objects: the uid, pid and start time of each peer, asked of the
// bus once per unique name (GetConnectionCredentials, sent without waiting: the bus daemon
// took them from the peer's socket when it connected) and kept until the name leaves the bus
// (unique names are never used again). Calls that arrive before the answer wait for it and
// are carried on, in the order they came, as soon as it is there; the loop serves everyone
// else meanwhile. So no request makes a blocking call to learn who sent it.
//
// The start time comes from /proc once the pid is known: together they name the process
// (ProcessStartTime.h), as polkit names one.
//
// Threading: the connection's thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

struct sd_bus;
struct sd_bus_slot;

// What the bus tells of a caller, never read from the caller's word.
struct CallerCredentials {
    std::optional<uid_t> uid;  // effective uid when it connected
    std::optional<pid_t> pid;
    std::optional<std::uint64_t> startTime;  // of pid, when it could be read
    std::string busName;
};

class CallerRegistry {
  public:
    // Calls of one name that may wait for its answer; more are refused by the caller of hold.
    static constexpr std::size_t kMaxWaitingPerName = 64;

    explicit CallerRegistry(sd_bus* bus) : bus_(bus) {}
    CallerRegistry(const CallerRegistry&) = delete;
    CallerRegistry& operator=(const CallerRegistry&) = delete;
    ~CallerRegistry();

    // What is known of name, or nothing while it is not (yet) known.
    const CallerCredentials* find(const std::string& name) const;
    // The same, asking the bus now (a blocking call) when nothing is known or asked of name
    // yet: for a caller of an object whose calls do not wait for their credentials. Kept as
    // an answer to hold() is.
    const CallerCredentials* findOrAsk(const std::string& name);
    // Whether a call of name may go on now: its credentials are known and none of its
    // earlier calls still waits.
    bool ready(const std::string& name) const;
    // Keeps resume until name's credentials are known (asking the bus when nobody has yet),
    // then runs it, after every resume held before it for name. When the bus cannot tell
    // (the name left already), resume runs all the same and find() stays empty. False, and
    // resume dropped, when kMaxWaitingPerName calls of name wait already.
    bool hold(const std::string& name, std::function<void()> resume);
    // name left the bus: what is known of it goes, and its waiting calls are dropped.
    void forget(const std::string& name);

    // How many times the bus was asked (each name once while it stays).
    std::uint64_t lookups() const { return lookups_; }

  private:
    struct Lookup {
        sd_bus_slot* slot = nullptr;
        std::deque<std::function<void()>> waiting;
    };
    friend struct CallerRegistryReply;
    void answered(const std::string& name, std::optional<CallerCredentials> credentials);

    sd_bus* bus_;
    std::map<std::string, CallerCredentials> known_;
    std::map<std::string, Lookup> lookups_in_flight_;
    std::uint64_t lookups_ = 0;
};
