/*
 * Talks to systemd's manager over sd-bus and turns each reply into plain C++ values, or into a
 * SystemdError the caller may ask for. A factory opens a connection and hands it to a
 * SystemdManager, which owns it until destruction. Unit calls and listings are one blocking round
 * trip, and the property readers share getProperty, passing it a reader for their D-Bus type.
 * Starting and stopping take more steps: runJob subscribes first, queues the job, then pumps the
 * connection until onJobRemoved has put that job's result into endedJobs_. sd-bus results stay
 * negative errno values throughout, so one r carries the first failure to the end of a method.
 */
#include "platform/bus/SystemdManager.h"

#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kSystemPrivateSocket = "/run/systemd/private";

// sd-bus takes timeouts as unsigned microseconds, and coarser durations convert on the way in:
// kCallTimeout's 25 s arrives as 25,000,000. A negative duration would turn into an enormous one,
// so callers keep it at zero or above.
std::uint64_t usec(std::chrono::microseconds duration) {
    return static_cast<std::uint64_t>(duration.count());
}

// r is a negative errno as sd-bus returns it, so it is negated for the lookups: -ENOENT gives the
// name "ENOENT" and a message of what, a colon and the system's text.
void setLocal(SystemdError* error, int r, std::string_view what) {
    if (error != nullptr) {
        // strerrorname_np returns null for a number it does not know; the name is then "E" and the
        // number, so it is never built from null.
        const char* name = strerrorname_np(-r);
        *error = {name != nullptr ? name : "E" + std::to_string(-r),
                  std::string(what) + ": " + std::strerror(-r)};
    }
}

// The reply's error, or the local failure r.
void setCallError(SystemdError* error, const sd_bus_error& busError, int r, std::string_view what) {
    if (error == nullptr) {
        return;
    }
    // The bus error wins because it carries the manager's own name for the failure, which callers
    // compare with SystemdError::is. It is unset when, for example, the reply arrived but could
    // not be decoded; r tells the reason then.
    if (sd_bus_error_is_set(&busError)) {
        *error = {busError.name, busError.message != nullptr ? busError.message : ""};
    } else {
        setLocal(error, r, what);
    }
}

// Owns one message reference and drops it on every return path. Strings and object paths read from
// a message point into it, so they must be copied before this object goes out of scope.
class Message {
  public:
    Message() = default;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    ~Message() { sd_bus_message_unref(message_); }
    // Lets sd-bus store a new message here. An earlier one is not released first, so each object
    // is filled once.
    sd_bus_message** out() { return &message_; }
    sd_bus_message* get() const { return message_; }

  private:
    sd_bus_message* message_ = nullptr;
};

// Frees the name and message sd-bus puts into the error. setCallError copies both, so a
// SystemdError outlives this object.
class BusError {
  public:
    BusError() = default;
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    ~BusError() { sd_bus_error_free(&error_); }
    sd_bus_error* get() { return &error_; }
    const sd_bus_error& operator*() const { return error_; }

  private:
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

// Appends one "as" argument. An empty list still becomes an empty array, which keeps the call's
// signature whole; the manager takes an empty filter as no restriction.
int appendStrings(sd_bus_message* message, const std::vector<std::string>& strings) {
    int r = sd_bus_message_open_container(message, 'a', "s");
    for (const auto& s : strings) {
        // After a failure the remaining strings are passed over and the array stays open, so the
        // caller must drop the message instead of sending it.
        if (r >= 0) {
            r = sd_bus_message_append(message, "s", s.c_str());
        }
    }
    return r < 0 ? r : sd_bus_message_close_container(message);
}

// Connects to a socket with no bus daemon behind it. The connection is not declared a bus client,
// so sd-bus sends no Hello, which a private socket would not answer.
std::unique_ptr<sd_bus, decltype(&sd_bus_unref)> directConnection(const std::string& path,
                                                                  SystemdError* error) {
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    // Ownership starts before r is looked at, so the failures below release the bus too. If
    // sd_bus_new failed, bus is still null and the deleter is not run.
    std::unique_ptr<sd_bus, decltype(&sd_bus_unref)> owned(bus, sd_bus_unref);
    const std::string address = "unix:path=" + path;
    if (r >= 0) {
        r = sd_bus_set_address(bus, address.c_str());
    }
    if (r >= 0) {
        // Starting does not wait for the handshake to finish: a peer that refuses it later shows
        // up as the failure of the first call.
        r = sd_bus_start(bus);
    }
    if (r < 0) {
        setLocal(error, r, "cannot connect to " + path);
        return {nullptr, sd_bus_unref};
    }
    return owned;
}

}  // namespace

bool SystemdManager::systemBooted() {
    // sd_booted returns a negative errno when it cannot tell; that counts as not booted.
    return sd_booted() > 0;
}

std::unique_ptr<SystemdManager> SystemdManager::connectSystem(SystemdError* error) {
    if (!systemBooted()) {
        if (error != nullptr) {
            *error = {"ENOENT", "systemd does not run here (there is no /run/systemd/system)"};
        }
        return nullptr;
    }
    // Only root tries the private socket. Its failure is not reported (the error argument is
    // null), because the system bus below is still to be tried and its error is the one the caller
    // gets.
    if (::geteuid() == 0) {
        if (auto direct = directConnection(kSystemPrivateSocket, nullptr)) {
            // release() passes the connection to the new object, whose destructor closes it. The
            // constructor is private, so std::make_unique cannot be used here.
            return std::unique_ptr<SystemdManager>(new SystemdManager(direct.release(), false));
        }
    }
    sd_bus* bus = nullptr;
    // Opens a connection of its own, not the thread's shared default one, so closing it in the
    // destructor disturbs no other user of the bus.
    const int r = sd_bus_open_system(&bus);
    if (r < 0) {
        setLocal(error, r, "cannot connect to the system bus");
        return nullptr;
    }
    return std::unique_ptr<SystemdManager>(new SystemdManager(bus, true));
}

std::unique_ptr<SystemdManager> SystemdManager::connectPrivate(const std::string& path,
                                                               SystemdError* error) {
    auto direct = directConnection(path, error);
    if (!direct) {
        return nullptr;
    }
    return std::unique_ptr<SystemdManager>(new SystemdManager(direct.release(), false));
}

// Takes over the reference to bus. The timeout set here bounds the calls that name none of their
// own, including those that pass 0 to sd_bus_call.
SystemdManager::SystemdManager(sd_bus* bus, bool busClient) : bus_(bus), busClient_(busClient) {
    sd_bus_set_method_call_timeout(bus_, usec(kCallTimeout));
}

void SystemdManager::setCallTimeout(std::chrono::microseconds timeout) {
    // The floor matters because sd-bus reads 0 as a return to its built-in default, and a negative
    // value would wrap to a huge one in usec(). A timeout of 0 or -5 thus becomes 1000
    // microseconds.
    sd_bus_set_method_call_timeout(bus_, usec(std::max(timeout, std::chrono::microseconds(1000))));
}

SystemdManager::~SystemdManager() {
    // The slot goes first, as its callback holds a pointer to this object. Both it and
    // jobRemovedSlot_ may still be null here if no job was ever run; sd-bus accepts that.
    sd_bus_slot_unref(jobRemovedSlot_);
    sd_bus_flush_close_unref(bus_);
}

struct SystemdManager::Callbacks {
    static int onJobRemoved(sd_bus_message* message, void* userdata, sd_bus_error* error);
};

// Runs inside sd_bus_process, on the thread that waits in runJob, so endedJobs_ needs no lock.
int SystemdManager::Callbacks::onJobRemoved(sd_bus_message* message, void* userdata,
                                            sd_bus_error* /*error*/) {
    auto* self = static_cast<SystemdManager*>(userdata);
    std::uint32_t id = 0;
    const char* job = nullptr;
    const char* unit = nullptr;
    const char* result = nullptr;
    if (sd_bus_message_read(message, "uoss", &id, &job, &unit, &result) >= 0) {
        // Only jobs this connection waits for are kept, and each only until it is taken.
        if (self->endedJobs_.size() < 1024) {
            // The entry is a copy, since job and result point into the message, which ends with
            // the callback.
            self->endedJobs_.emplace_back(job, result);
        }
    }
    // Zero lets sd-bus go on to other handlers of the same signal; a negative value would be
    // reported as a failed callback.
    return 0;
}

// Called by runJob ahead of every job; after the first success it returns at once.
bool SystemdManager::subscribe(SystemdError* error) {
    if (subscribed_) {
        return true;
    }
    // The match comes first, so that no job's end is missed between the call and its reply.
    int r =
        sd_bus_match_signal(bus_, &jobRemovedSlot_, busClient_ ? kDestination : nullptr,
                            kManagerPath, kManager, "JobRemoved", Callbacks::onJobRemoved, this);
    if (r < 0) {
        setLocal(error, r, "cannot watch systemd's jobs");
        return false;
    }
    BusError busError;
    r = sd_bus_call_method(bus_, kDestination, kManagerPath, kManager, "Subscribe", busError.get(),
                           nullptr, "");
    // A second subscriber on the same connection is told so; it is subscribed all the same.
    if (r < 0 &&
        !sd_bus_error_has_name(busError.get(), "org.freedesktop.systemd1.AlreadySubscribed")) {
        setCallError(error, *busError, r, "Subscribe");
        return false;
    }
    // Set only after both steps worked, so that a job is never queued without its end being
    // watched.
    subscribed_ = true;
    return true;
}

bool SystemdManager::reload(SystemdError* error) {
    Message call;
    Message reply;
    BusError busError;
    // The message is built by hand because sd_bus_call_method has no timeout argument and would
    // stop waiting after the plain call's bound.
    int r = sd_bus_message_new_method_call(bus_, call.out(), kDestination, kManagerPath, kManager,
                                           "Reload");
    if (r >= 0) {
        r = sd_bus_call(bus_, call.get(), usec(kReloadTimeout), busError.get(), reply.out());
    }
    if (r < 0) {
        setCallError(error, *busError, r, "Reload");
        return false;
    }
    return true;
}

// Queues the job and waits for its end. A job that ends badly is still a value here, such as
// "failed"; nullopt means that the call or the wait itself failed.
std::optional<std::string> SystemdManager::runJob(const char* method, const std::string& name,
                                                  SystemdError* error) {
    if (!subscribe(error)) {
        return std::nullopt;
    }
    Message reply;
    BusError busError;
    // A JobRemoved that arrives before this call's reply is queued by sd-bus, not lost, and is
    // dispatched by the loop below. A very short job is therefore found as well.
    int r = sd_bus_call_method(bus_, kDestination, kManagerPath, kManager, method, busError.get(),
                               reply.out(), "ss", name.c_str(), "replace");
    const char* job = nullptr;
    if (r >= 0) {
        r = sd_bus_message_read(reply.get(), "o", &job);
    }
    if (r < 0) {
        setCallError(error, *busError, r, std::string(method) + " " + name);
        return std::nullopt;
    }
    // The job's object path is the key that ties this call to its signal; onJobRemoved stores the
    // same path.
    const std::string wanted = job;
    const auto deadline = std::chrono::steady_clock::now() + kJobTimeout;
    // Each round looks for the result, then dispatches one pending message, and sleeps only when
    // nothing is pending.
    for (;;) {
        const auto ended = std::find_if(endedJobs_.begin(), endedJobs_.end(),
                                        [&](const auto& entry) { return entry.first == wanted; });
        if (ended != endedJobs_.end()) {
            std::string result = ended->second;
            // Taking the entry out keeps the list from growing with jobs already reported. The
            // result was copied first, as erase invalidates the iterator.
            endedJobs_.erase(ended);
            return result;
        }
        r = sd_bus_process(bus_, nullptr);
        // Something was dispatched, perhaps the awaited signal, so endedJobs_ is searched again
        // before any sleep.
        if (r > 0) {
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        // The wait covers only what is left: 50 s into the 180 s it may sleep up to 130 s. Past
        // the deadline it is skipped, so the difference passed to usec() is never negative.
        if (r == 0 && now < deadline) {
            r = sd_bus_wait(
                bus_, usec(std::chrono::duration_cast<std::chrono::microseconds>(deadline - now)));
        }
        if (r < 0) {
            setLocal(error, r, std::string("waiting for the job of ") + method + " " + name);
            return std::nullopt;
        }
        // Waking up proves nothing about this job, so the clock decides. Giving up does not cancel
        // the job, which goes on in the manager.
        if (std::chrono::steady_clock::now() >= deadline) {
            setLocal(error, -ETIMEDOUT,
                     std::string("waiting for the job of ") + method + " " + name);
            return std::nullopt;
        }
    }
}

std::optional<std::string> SystemdManager::startUnit(const std::string& name, SystemdError* error) {
    return runJob("StartUnit", name, error);
}

std::optional<std::string> SystemdManager::stopUnit(const std::string& name, SystemdError* error) {
    return runJob("StopUnit", name, error);
}

bool SystemdManager::resetFailedUnit(const std::string& name, SystemdError* error) {
    BusError busError;
    // The reply carries no data, so none is asked for; success alone is the answer.
    const int r = sd_bus_call_method(bus_, kDestination, kManagerPath, kManager, "ResetFailedUnit",
                                     busError.get(), nullptr, "s", name.c_str());
    if (r < 0) {
        setCallError(error, *busError, r, "ResetFailedUnit " + name);
        return false;
    }
    return true;
}

namespace {

// Shared by getUnit and loadUnit, whose methods both take a unit name and answer with one object
// path.
std::optional<std::string> unitObject(sd_bus* bus, const char* method, const std::string& name,
                                      SystemdError* error) {
    Message reply;
    BusError busError;
    int r = sd_bus_call_method(bus, kDestination, kManagerPath, kManager, method, busError.get(),
                               reply.out(), "s", name.c_str());
    const char* path = nullptr;
    if (r >= 0) {
        r = sd_bus_message_read(reply.get(), "o", &path);
    }
    if (r < 0) {
        setCallError(error, *busError, r, std::string(method) + " " + name);
        return std::nullopt;
    }
    // Copied while reply still holds the characters.
    return std::string(path);
}

}  // namespace

// Does not load anything: a unit the manager does not hold in memory fails with kNoSuchUnit.
std::optional<std::string> SystemdManager::getUnit(const std::string& name, SystemdError* error) {
    return unitObject(bus_, "GetUnit", name, error);
}

// Loads the unit if need be. A name without a unit file can still get an object, so a path
// returned here does not prove that the file exists; the unit's load state tells.
std::optional<std::string> SystemdManager::loadUnit(const std::string& name, SystemdError* error) {
    return unitObject(bus_, "LoadUnit", name, error);
}

std::optional<std::vector<SystemdManager::UnitRow>> SystemdManager::listUnitsByPatterns(
    const std::vector<std::string>& states, const std::vector<std::string>& patterns,
    SystemdError* error) {
    Message call;
    Message reply;
    BusError busError;
    int r = sd_bus_message_new_method_call(bus_, call.out(), kDestination, kManagerPath, kManager,
                                           "ListUnitsByPatterns");
    // The call takes two string arrays, states before patterns. The chain stops at the first
    // failure and leaves it in r, so a half-built message is not sent.
    if (r >= 0 && (r = appendStrings(call.get(), states)) >= 0 &&
        (r = appendStrings(call.get(), patterns)) >= 0) {
        // A timeout of 0 means the connection's own, as set by setCallTimeout.
        r = sd_bus_call(bus_, call.get(), 0, busError.get(), reply.out());
    }
    std::vector<UnitRow> rows;
    if (r >= 0) {
        r = sd_bus_message_enter_container(reply.get(), 'a', "(ssssssouso)");
    }
    // Reading returns a positive value for each row, 0 at the end of the array and a negative one
    // on failure. An empty array thus gives an empty list, not nullopt.
    while (r > 0) {
        const char *name, *description, *load, *active, *sub, *following, *path, *jobType, *jobPath;
        std::uint32_t jobId = 0;
        // All ten fields must be read to match the signature, though only four are kept; push_back
        // copies them out of the reply.
        r = sd_bus_message_read(reply.get(), "(ssssssouso)", &name, &description, &load, &active,
                                &sub, &following, &path, &jobId, &jobType, &jobPath);
        if (r > 0) {
            rows.push_back({name, load, active, path});
        }
    }
    if (r < 0) {
        setCallError(error, *busError, r, "ListUnitsByPatterns");
        // Rows read before a failure are dropped, so a caller never takes a cut-off list for a
        // full one.
        return std::nullopt;
    }
    return rows;
}

std::optional<std::vector<std::pair<std::string, std::string>>>
SystemdManager::listUnitFilesByPatterns(const std::vector<std::string>& states,
                                        const std::vector<std::string>& patterns,
                                        SystemdError* error) {
    Message call;
    Message reply;
    BusError busError;
    int r = sd_bus_message_new_method_call(bus_, call.out(), kDestination, kManagerPath, kManager,
                                           "ListUnitFilesByPatterns");
    if (r >= 0 && (r = appendStrings(call.get(), states)) >= 0 &&
        (r = appendStrings(call.get(), patterns)) >= 0) {
        r = sd_bus_call(bus_, call.get(), 0, busError.get(), reply.out());
    }
    std::vector<std::pair<std::string, std::string>> files;
    if (r >= 0) {
        r = sd_bus_message_enter_container(reply.get(), 'a', "(ss)");
    }
    // Ends as in listUnitsByPatterns: 0 after the last pair, negative on failure.
    while (r > 0) {
        const char* path = nullptr;
        const char* state = nullptr;
        r = sd_bus_message_read(reply.get(), "(ss)", &path, &state);
        if (r > 0) {
            files.emplace_back(path, state);
        }
    }
    if (r < 0) {
        setCallError(error, *busError, r, "ListUnitFilesByPatterns");
        return std::nullopt;
    }
    return files;
}

// Fetches one property and hands its value to read, which returns a negative errno to fail. The
// reply dies on return, so read must copy what it wants to keep.
template <class Read>
bool SystemdManager::getProperty(const std::string& path, std::string_view interface,
                                 std::string_view name, const char* type, Read read,
                                 SystemdError* error) {
    // Callers pass the short form: "Service" becomes "org.freedesktop.systemd1.Service". The
    // copies also end in a null character, which a string_view need not have.
    const std::string fullInterface = "org.freedesktop.systemd1." + std::string(interface);
    const std::string member(name);
    Message reply;
    BusError busError;
    // sd-bus checks the value against type and has already opened the variant, so read starts at
    // the value itself. A property of another type is an error, not a conversion.
    int r = sd_bus_get_property(bus_, kDestination, path.c_str(), fullInterface.c_str(),
                                member.c_str(), busError.get(), reply.out(), type);
    if (r >= 0) {
        r = read(reply.get());
    }
    if (r < 0) {
        setCallError(error, *busError, r, member + " of " + path);
        return false;
    }
    return true;
}

std::optional<std::string> SystemdManager::stringProperty(const std::string& path,
                                                          std::string_view interface,
                                                          std::string_view name,
                                                          SystemdError* error) {
    std::string value;
    const bool ok = getProperty(
        path, interface, name, "s",
        [&](sd_bus_message* m) {
            const char* s = nullptr;
            const int r = sd_bus_message_read(m, "s", &s);
            if (r >= 0) {
                value = s;
            }
            return r;
        },
        error);
    return ok ? std::optional(value) : std::nullopt;
}

std::optional<std::vector<std::string>> SystemdManager::stringsProperty(const std::string& path,
                                                                        std::string_view interface,
                                                                        std::string_view name,
                                                                        SystemdError* error) {
    std::vector<std::string> value;
    const bool ok = getProperty(
        path, interface, name, "as",
        [&](sd_bus_message* m) {
            char** strv = nullptr;
            // sd-bus allocates this array and its strings for the caller, unlike the borrowed
            // pointer of a plain "s" read.
            const int r = sd_bus_message_read_strv(m, &strv);
            for (char** s = strv; r >= 0 && s != nullptr && *s != nullptr; ++s) {
                value.emplace_back(*s);
            }
            // Freeing runs apart from copying, so it also happens when the read failed. An empty
            // property may leave strv null, which both loops and std::free accept.
            for (char** s = strv; s != nullptr && *s != nullptr; ++s) {
                std::free(*s);
            }
            std::free(strv);
            return r;
        },
        error);
    return ok ? std::optional(value) : std::nullopt;
}

std::optional<std::uint32_t> SystemdManager::uint32Property(const std::string& path,
                                                            std::string_view interface,
                                                            std::string_view name,
                                                            SystemdError* error) {
    std::uint32_t value = 0;
    const bool ok = getProperty(
        path, interface, name, "u",
        [&](sd_bus_message* m) { return sd_bus_message_read(m, "u", &value); }, error);
    return ok ? std::optional(value) : std::nullopt;
}

std::optional<std::int32_t> SystemdManager::int32Property(const std::string& path,
                                                          std::string_view interface,
                                                          std::string_view name,
                                                          SystemdError* error) {
    std::int32_t value = 0;
    const bool ok = getProperty(
        path, interface, name, "i",
        [&](sd_bus_message* m) { return sd_bus_message_read(m, "i", &value); }, error);
    return ok ? std::optional(value) : std::nullopt;
}

// Reads properties of service units only, as the interface is fixed. Of each entry it keeps the
// program and its arguments and passes over the flag, times, process id and exit data.
std::optional<std::vector<SystemdManager::ExecCommand>> SystemdManager::execProperty(
    const std::string& path, std::string_view name, SystemdError* error) {
    std::vector<ExecCommand> commands;
    const bool ok = getProperty(
        path, "Service", name, "a(sasbttttuii)",
        [&](sd_bus_message* m) {
            int r = sd_bus_message_enter_container(m, 'a', "(sasbttttuii)");
            while (r > 0) {
                // Returns 0 once the array has no further entry, which ends the loop without an
                // error.
                r = sd_bus_message_enter_container(m, 'r', "sasbttttuii");
                if (r <= 0) {
                    break;
                }
                const char* program = nullptr;
                char** argv = nullptr;
                ExecCommand command;
                if ((r = sd_bus_message_read(m, "s", &program)) >= 0) {
                    command.path = program;
                    r = sd_bus_message_read_strv(m, &argv);
                }
                // Each string is copied and freed in the same step. If the read failed, argv is
                // still null and command is dropped below.
                for (char** s = argv; s != nullptr && *s != nullptr; ++s) {
                    command.argv.emplace_back(*s);
                    std::free(*s);
                }
                std::free(argv);
                // The remaining fields must be consumed before the struct can be left: sd-bus
                // refuses to exit a container that still has unread members.
                if (r >= 0 && (r = sd_bus_message_skip(m, "bttttuii")) >= 0 &&
                    (r = sd_bus_message_exit_container(m)) >= 0) {
                    commands.push_back(std::move(command));
                    // Keeps the loop going to the next entry whatever non-negative value the last
                    // call returned.
                    r = 1;
                }
            }
            return r < 0 ? r : 0;
        },
        error);
    return ok ? std::optional(commands) : std::nullopt;
}
