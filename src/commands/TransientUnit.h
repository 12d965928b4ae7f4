// A command line run as a transient service of the service manager, as `systemd-run --pipe
// --wait` runs one: "/bin/sh -c LINE" started afresh by PID 1 with the caller's standard
// streams, environment, working directory and umask, so that it is outside the calling
// service's control group and sandbox (its namespaces, system-call filter, capability
// bounding set, NoNewPrivileges). The shell is the unit's main process and only it is ever
// signalled (KillMode=process): when it ends, the unit ends with its status, and whatever it
// left running (a daemon of the product) stays in the unit's control group, unharmed when the
// calling service stops or restarts, until it ends and the manager collects the unit.
//
// The line goes to the shell exactly as given: no "$" or "%" of it is expanded by the
// manager. All bus traffic is asynchronous, on a connection of the unit's own: the caller
// polls fd() for events() for at most timeout() milliseconds beside whatever else it waits
// for, and calls process() when something came or the time passed.
//
// Threading: an object belongs to one thread; several may run at once on different threads.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

struct sd_bus;
struct sd_bus_message;
struct sd_bus_slot;

class TransientUnit {
  public:
    // The descriptors the shell gets as its standard input, output and error; the unit holds
    // copies, the caller keeps (and closes) its own.
    struct Streams {
        int input = -1;
        int output = -1;
        int error = -1;
    };

    enum class State {
        Starting,  // asked, no answer yet
        Running,   // the unit is there; its shell has not ended
        Ended,     // the shell ended: status() holds how
        Refused,   // the manager did not start it: the line did not run (refusal() says why)
        Lost,      // started, but how it ended cannot be learnt (the bus went away)
    };

    // The name prefix of the units; the rest is random.
    static constexpr std::string_view kNamePrefix = "com.zentu.pro.deploy-command-";
    // At most this much of the line goes into the unit's description.
    static constexpr std::size_t kDescriptionBytes = 256;

    // Whether a service manager runs the system (as sd_booted(3) tells it: /run/systemd/system).
    static bool managerRuns();

    // Asks the manager to start line. Null, with why in *error, when it could not even be
    // asked (no system bus, a line or environment the bus cannot carry).
    static std::unique_ptr<TransientUnit> start(std::string_view line, const Streams& streams,
                                                std::string* error);

    TransientUnit(const TransientUnit&) = delete;
    TransientUnit& operator=(const TransientUnit&) = delete;
    ~TransientUnit();

    int fd() const;
    short events() const;
    // Milliseconds, or -1 for no limit.
    int timeout() const;
    void process();

    State state() const { return state_; }
    // Once Ended: the shell's termination status as waitpid reports it.
    int status() const { return status_; }
    // Once Refused or Lost: what went wrong, in words.
    const std::string& problem() const { return problem_; }
    const std::string& name() const { return name_; }

  private:
    struct Handlers;  // the bus's callbacks
    friend struct Handlers;

    TransientUnit(sd_bus* bus, std::string name, std::string path);
    bool sendStart(std::string_view line, const Streams& streams, std::string* error);
    void started(sd_bus_message* reply);
    void query();
    void unitProperties(sd_bus_message* reply);
    void serviceProperties(sd_bus_message* reply);
    void fail(State state, std::string problem);

    sd_bus* bus_ = nullptr;
    std::string name_;
    std::string path_;
    State state_ = State::Starting;
    int status_ = -1;
    std::string problem_;
    sd_bus_slot* startSlot_ = nullptr;
    sd_bus_slot* changedSlot_ = nullptr;
    sd_bus_slot* querySlot_ = nullptr;
    // A PropertiesChanged came while a query was out: ask again when it is answered.
    bool queryAgain_ = false;
};
