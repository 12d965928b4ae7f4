/*
 * Runs a command line as a transient systemd service over the system bus and turns the way it
 * ended into a waitpid-style status. start() opens a private connection and queues the
 * StartTransientUnit call; after that nothing moves unless the owner polls on fd(), events() and
 * timeout() and calls process(), which dispatches the replies. The reply to the start leads to a
 * signal match and a first query, each later signal leads to another query, and once the unit is
 * over one last call reads the shell's exit details. The callbacks share state_, which goes from
 * Starting to Running to Ended, or stops at Refused when the line did not run and at Lost when its
 * outcome is unknown.
 */
#include "commands/TransientUnit.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/base/RandomName.h"
#include "platform/base/Utf8.h"

extern char** environ;

namespace {

constexpr const char* kManagerName = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
// ActiveState and Job belong to the Unit interface, the ExecMain properties and Result to the
// Service one, so the end of a unit takes two GetAll calls.
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* kServiceInterface = "org.freedesktop.systemd1.Service";
constexpr const char* kShell = "/bin/sh";

// What the manager sets for a service of its own and means for that service alone.
constexpr std::string_view kServiceOwnVariables[] = {
    "INVOCATION_ID", "JOURNAL_STREAM", "SYSTEMD_EXEC_PID", "LISTEN_PID",
    "LISTEN_FDS",    "LISTEN_FDNAMES", "MAINPID",          "MANAGERPID",
    "NOTIFY_SOCKET", "WATCHDOG_USEC",  "WATCHDOG_PID",
};

// The environment as the unit is given it: the caller's, without the manager's per-service
// variables, and without what the manager would refuse (it takes printable UTF-8 only).
std::vector<std::string> unitEnvironment() {
    std::vector<std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view assignment(*entry);
        const std::size_t equals = assignment.find('=');
        // Entries without "=" or with an empty name are skipped, so name[0] below has a character
        // to read.
        if (equals == 0 || equals == std::string_view::npos) {
            continue;
        }
        const std::string_view name = assignment.substr(0, equals);
        bool own = false;
        for (const std::string_view variable : kServiceOwnVariables) {
            own = own || name == variable;
        }
        // A name is a letter or underscore followed by letters, digits and underscores. An
        // exported bash function such as "BASH_FUNC_f%%=..." is left out because of its "%".
        bool valid = !own && utf8::isValid(assignment) &&
                     (std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_');
        for (const char c : name) {
            valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
        }
        // Tab and newline are the control characters let through; a value holding ESC (0x1b) drops
        // the whole variable rather than being altered. Bytes above 0x7f pass here, as the UTF-8
        // check has already covered them.
        for (const char c : assignment.substr(equals + 1)) {
            const auto byte = static_cast<unsigned char>(c);
            valid = valid && (byte >= 0x20 || c == '\t' || c == '\n') && byte != 0x7f;
        }
        if (valid) {
            environment.emplace_back(assignment);
        }
    }
    return environment;
}

// The process's umask, read without changing it (umask(2) would, for every thread).
mode_t currentUmask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The line reads like "Umask:", a tab and "0022": the number is parsed from offset 6,
        // strtoul skips the tab, and base 8 gives 022.
        if (line.starts_with("Umask:")) {
            return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
        }
    }
    // Reached when the file cannot be read or has no such line.
    return 022;
}

// The descriptor, or /dev/null's where the caller has none there.
int streamOr(int fd, int& opened) {
    // F_GETFD fails on a number that is not an open descriptor, which catches a daemon started
    // with that stream closed.
    if (fd >= 0 && ::fcntl(fd, F_GETFD) >= 0) {
        return fd;
    }
    // The new descriptor is also handed back through opened, so that the caller can close it
    // without closing a stream it merely passed in.
    opened = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    return opened;
}

// A reply whose error leaves open whether the call took effect: the bus went away or the
// answer did not come in time.
bool outcomeUnknown(const sd_bus_error* error) {
    // The distinction matters to the runner: it starts the line itself after Refused but not after
    // Lost, so counting one of these as a refusal could run the line twice.
    return sd_bus_error_has_name(error, SD_BUS_ERROR_NO_REPLY) ||
           sd_bus_error_has_name(error, SD_BUS_ERROR_DISCONNECTED) ||
           sd_bus_error_has_name(error, SD_BUS_ERROR_TIMEOUT);
}

std::string describe(const sd_bus_error* error) {
    if (error == nullptr || error->name == nullptr) {
        return "no answer";
    }
    std::string text = error->name;
    if (error->message != nullptr) {
        text += ": ";
        text += error->message;
    }
    return text;
}

// Reads an a{sv} of properties, calling found for each name; found reads the variant's
// content and returns the result of sd_bus_message_read*, or 0 to have it skipped.
template <typename Found>
int readProperties(sd_bus_message* reply, Found found) {
    int r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "{sv}");
    if (r < 0) {
        return r;
    }
    // Entering returns 0 at the end of the array, which ends the loop normally; a negative result
    // also ends it and is returned below.
    while ((r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
        const char* name = nullptr;
        if ((r = sd_bus_message_read(reply, "s", &name)) < 0) {
            return r;
        }
        r = found(std::string_view(name));
        // The variant must be consumed or skipped before the entry is left, because sd-bus will
        // not exit a container with unread content.
        if (r == 0) {
            r = sd_bus_message_skip(reply, "v");
        }
        if (r < 0 || (r = sd_bus_message_exit_container(reply)) < 0) {
            return r;
        }
    }
    if (r < 0) {
        return r;
    }
    return sd_bus_message_exit_container(reply);
}

}  // namespace

// sd-bus takes plain function pointers, so these pass the call on to the object given as userdata
// when the call or match was made. They return 0 even on failure, since the methods record errors
// in state_.
struct TransientUnit::Handlers {
    static int started(sd_bus_message* reply, void* self, sd_bus_error*) {
        static_cast<TransientUnit*>(self)->started(reply);
        return 0;
    }
    // The signal's content is not read; it only prompts a fresh query, so a partial or merged
    // change cannot mislead.
    static int changed(sd_bus_message*, void* self, sd_bus_error*) {
        static_cast<TransientUnit*>(self)->query();
        return 0;
    }
    static int unitProperties(sd_bus_message* reply, void* self, sd_bus_error*) {
        static_cast<TransientUnit*>(self)->unitProperties(reply);
        return 0;
    }
    static int serviceProperties(sd_bus_message* reply, void* self, sd_bus_error*) {
        static_cast<TransientUnit*>(self)->serviceProperties(reply);
        return 0;
    }
};

bool TransientUnit::managerRuns() {
    struct stat info {};
    // lstat does not follow links, so a symbolic link at this path does not count as a running
    // manager.
    return ::lstat("/run/systemd/system", &info) == 0 && S_ISDIR(info.st_mode);
}

std::unique_ptr<TransientUnit> TransientUnit::start(std::string_view line, const Streams& streams,
                                                    std::string* error) {
    // command.c_str() would end at a NUL byte and a shorter line would run, and D-Bus strings must
    // be UTF-8.
    if (!utf8::isValid(line) || line.find('\0') != std::string_view::npos) {
        *error = "the line is not text the bus can carry";
        return nullptr;
    }
    sd_bus* bus = nullptr;
    if (const int r = sd_bus_open_system(&bus); r < 0) {
        *error = std::string("no system bus: ") + std::strerror(-r);
        return nullptr;
    }
    const std::string name = std::string(kNamePrefix) + randomName<16>() + ".service";
    char* path = nullptr;
    // The object path is computed before the unit exists, so no reply is needed to learn it.
    // Characters other than letters and digits are escaped: "a-b.service" becomes
    // "a_2db_2eservice".
    if (const int r = sd_bus_path_encode("/org/freedesktop/systemd1/unit", name.c_str(), &path);
        r < 0) {
        sd_bus_flush_close_unref(bus);
        *error = std::strerror(-r);
        return nullptr;
    }
    // From here the unit owns the connection, so a failed sendStart below closes it through the
    // destructor.
    std::unique_ptr<TransientUnit> unit(new TransientUnit(bus, name, path));
    std::free(path);
    // Success means only that the request was queued; the manager's answer arrives later through
    // process().
    if (!unit->sendStart(line, streams, error)) {
        return nullptr;
    }
    return unit;
}

TransientUnit::TransientUnit(sd_bus* bus, std::string name, std::string path)
    : bus_(bus), name_(std::move(name)), path_(std::move(path)) {}

// The slots go before the bus: they hold references to it, and their callbacks carry a pointer to
// this object. Slots that were never set are null, which sd_bus_slot_unref accepts.
TransientUnit::~TransientUnit() {
    sd_bus_slot_unref(startSlot_);
    sd_bus_slot_unref(changedSlot_);
    sd_bus_slot_unref(querySlot_);
    // The manager lets go of the unit (AddRef) once this connection has gone.
    sd_bus_flush_close_unref(bus_);
}

// Builds the message in the order its signature demands: name, mode, properties, auxiliary units.
// Each step runs only while r is not negative, so the first error falls through to the shared
// cleanup at the end.
bool TransientUnit::sendStart(std::string_view line, const Streams& streams, std::string* error) {
    int openedInput = -1;
    int openedOutput = -1;
    const int input = streamOr(streams.input, openedInput);
    const int output = streamOr(streams.output, openedOutput);
    sd_bus_message* message = nullptr;
    const std::string command(line);
    const std::string description =
        utf8::oneLine("com.zentu.pro.deploy: " + command, kDescriptionBytes);
    std::vector<std::string> environment = unitEnvironment();
    // The pointers lead into the strings of environment, which must stay unchanged until the array
    // has been appended. The null at the end is how sd-bus finds its length.
    std::vector<char*> variables;
    for (std::string& variable : environment) {
        variables.push_back(variable.data());
    }
    variables.push_back(nullptr);
    // When the folder cannot be read or is not UTF-8 the property is left out, and the manager's
    // default folder applies.
    char directory[PATH_MAX];
    const bool haveDirectory =
        ::getcwd(directory, sizeof directory) != nullptr && utf8::isValid(directory);

    int r = sd_bus_message_new_method_call(bus_, &message, kManagerName, kManagerPath,
                                           kManagerInterface, "StartTransientUnit");
    if (r >= 0) {
        // Mode "fail" has the manager refuse the start rather than replace a conflicting queued
        // job.
        r = sd_bus_message_append(message, "ss", name_.c_str(), "fail");
    }
    if (r >= 0) {
        r = sd_bus_message_open_container(message, SD_BUS_TYPE_ARRAY, "(sv)");
    }
    // "exec" counts the unit as started only once the shell has been executed. "process" limits
    // stopping to the main process, so background work is left alone. "inactive-or-failed" lets
    // failed units be unloaded too, while AddRef keeps the unit loaded for this connection,
    // without which its exit status could vanish before it is read.
    if (r >= 0) {
        // ExecStartEx with "no-env-expand": the manager leaves "$" in the line alone.
        r = sd_bus_message_append(
            message, "(sv)(sv)(sv)(sv)(sv)(sv)(sv)(sv)(sv)(sv)", "Description", "s",
            description.c_str(), "Type", "s", "exec", "KillMode", "s", "process", "CollectMode",
            "s", "inactive-or-failed", "AddRef", "b", 1, "IgnoreSIGPIPE", "b", 0, "UMask", "u",
            static_cast<std::uint32_t>(currentUmask()), "StandardInputFileDescriptor", "h", input,
            "StandardOutputFileDescriptor", "h", output, "StandardErrorFileDescriptor", "h",
            streams.error);
    }
    if (r >= 0) {
        // The bare numbers are array lengths: one command, made of the path, 3 arguments
        // ("/bin/sh", "-c", the line) and 1 flag.
        r = sd_bus_message_append(message, "(sv)", "ExecStartEx", "a(sasas)", 1, kShell, 3, kShell,
                                  "-c", command.c_str(), 1, "no-env-expand");
    }
    if (r >= 0 && haveDirectory) {
        r = sd_bus_message_append(message, "(sv)", "WorkingDirectory", "s", directory);
    }
    if (r >= 0) {
        // The variable list has no fixed length, so this property is built by hand, container by
        // container, instead of in one append.
        r = sd_bus_message_open_container(message, SD_BUS_TYPE_STRUCT, "sv");
    }
    if (r >= 0) {
        r = sd_bus_message_append(message, "s", "Environment");
    }
    if (r >= 0) {
        r = sd_bus_message_open_container(message, SD_BUS_TYPE_VARIANT, "as");
    }
    if (r >= 0) {
        r = sd_bus_message_append_strv(message, variables.data());
    }
    for (int containers = 0; r >= 0 && containers < 3; ++containers) {
        r = sd_bus_message_close_container(message);  // variant, struct, properties
    }
    if (r >= 0) {
        // The auxiliary units are an empty array, but the method's signature still requires it.
        r = sd_bus_message_append(message, "a(sa(sv))", 0);
    }
    if (r >= 0) {
        // A timeout of 0 means the bus's default. If it runs out, started() gets an error reply
        // and the unit becomes Lost.
        r = sd_bus_call_async(bus_, &startSlot_, message, Handlers::started, this, 0);
    }
    // The message holds copies of the descriptors.
    sd_bus_message_unref(message);
    if (openedInput >= 0) {
        ::close(openedInput);
    }
    if (openedOutput >= 0) {
        ::close(openedOutput);
    }
    if (r < 0) {
        *error = std::string("cannot ask the service manager: ") + std::strerror(-r);
        return false;
    }
    return true;
}

int TransientUnit::fd() const {
    return sd_bus_get_fd(bus_);
}

short TransientUnit::events() const {
    const int events = sd_bus_get_events(bus_);
    // On an error the caller still waits for input rather than for nothing.
    return static_cast<short>(events < 0 ? POLLIN : events);
}

// Turns sd-bus's absolute monotonic deadline in microseconds into poll's relative milliseconds. It
// rounds up, so 1500 microseconds left give 2: rounding down would wake the caller before the
// deadline and make it spin. UINT64_MAX means no deadline, and one already past gives 0.
int TransientUnit::timeout() const {
    std::uint64_t until = 0;
    if (sd_bus_get_timeout(bus_, &until) < 0 || until == UINT64_MAX) {
        return -1;
    }
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t current = static_cast<std::uint64_t>(now.tv_sec) * 1000000 +
                                  static_cast<std::uint64_t>(now.tv_nsec) / 1000;
    return until <= current
               ? 0
               : static_cast<int>(std::min<std::uint64_t>((until - current + 999) / 1000, INT_MAX));
}

void TransientUnit::process() {
    int r = 0;
    // Each call handles at most one step and returns 0 when nothing is left, so the queue is
    // emptied before the caller polls again. The state is checked every time because a callback
    // may have settled the outcome.
    while (state_ != State::Ended && state_ != State::Refused && state_ != State::Lost &&
           (r = sd_bus_process(bus_, nullptr)) > 0) {
    }
    // Only an open outcome becomes Lost; one that a callback has already settled is kept.
    if (r < 0 && (state_ == State::Starting || state_ == State::Running)) {
        fail(State::Lost, std::string("the bus went away: ") + std::strerror(-r));
    }
}

void TransientUnit::fail(State state, std::string problem) {
    state_ = state;
    problem_ = std::move(problem);
}

void TransientUnit::started(sd_bus_message* reply) {
    startSlot_ = sd_bus_slot_unref(startSlot_);
    if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
        // Refused outright, the line did not run; without an answer it may have.
        fail(outcomeUnknown(error) ? State::Lost : State::Refused, describe(error));
        return;
    }
    // Running means that the manager took the request. The start job may still be queued, and a
    // unit whose shell never ran still becomes Refused in serviceProperties().
    state_ = State::Running;
    // The match first, then the state: whatever changes after the query is signalled.
    const int r = sd_bus_match_signal_async(bus_, &changedSlot_, kManagerName, path_.c_str(),
                                            "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                            Handlers::changed, nullptr, this);
    if (r < 0) {
        fail(State::Lost, std::string("cannot follow the unit: ") + std::strerror(-r));
        return;
    }
    query();
}

// Keeps at most one property call in flight, with querySlot_ marking it. Signals that arrive
// meanwhile set queryAgain_, so three of them during one call cause a single further query, enough
// to see the latest state.
void TransientUnit::query() {
    if (state_ != State::Running) {
        return;
    }
    if (querySlot_ != nullptr) {
        queryAgain_ = true;
        return;
    }
    const int r = sd_bus_call_method_async(bus_, &querySlot_, kManagerName, path_.c_str(),
                                           "org.freedesktop.DBus.Properties", "GetAll",
                                           Handlers::unitProperties, this, "s", kUnitInterface);
    if (r < 0) {
        fail(State::Lost, std::string("cannot ask for the unit's state: ") + std::strerror(-r));
    }
}

void TransientUnit::unitProperties(sd_bus_message* reply) {
    querySlot_ = sd_bus_slot_unref(querySlot_);
    if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
        fail(State::Lost, describe(error));
        return;
    }
    std::string activeState;
    std::uint32_t job = 0;
    // The lambda returns 1 for a value it has read, since 0 would make readProperties skip another
    // one. If ActiveState is absent the string stays empty and the unit counts as not over.
    const int r = readProperties(reply, [&](std::string_view name) -> int {
        if (name == "ActiveState") {
            const char* value = nullptr;
            const int read = sd_bus_message_read(reply, "v", "s", &value);
            activeState = value != nullptr ? value : "";
            return read < 0 ? read : 1;
        }
        if (name == "Job") {
            const char* jobPath = nullptr;
            const int read = sd_bus_message_read(reply, "v", "(uo)", &job, &jobPath);
            return read < 0 ? read : 1;
        }
        return 0;
    });
    if (r < 0) {
        fail(State::Lost, std::string("unreadable unit state: ") + std::strerror(-r));
        return;
    }
    // A unit whose start job is still queued also reads "inactive", so the job number decides:
    // "inactive" with job 812 is still to start, "inactive" with job 0 is finished.
    const bool over = (activeState == "inactive" || activeState == "failed") && job == 0;
    if (over) {
        // querySlot_ is taken again, so later signals start no query. None is needed, as
        // serviceProperties() settles the state on every path.
        const int asked = sd_bus_call_method_async(
            bus_, &querySlot_, kManagerName, path_.c_str(), "org.freedesktop.DBus.Properties",
            "GetAll", Handlers::serviceProperties, this, "s", kServiceInterface);
        if (asked < 0) {
            fail(State::Lost,
                 std::string("cannot ask how the unit ended: ") + std::strerror(-asked));
        }
        return;
    }
    // A signal came while this reply was on its way, so the reply may be out of date.
    if (queryAgain_) {
        queryAgain_ = false;
        query();
    }
}

void TransientUnit::serviceProperties(sd_bus_message* reply) {
    querySlot_ = sd_bus_slot_unref(querySlot_);
    if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
        fail(State::Lost, describe(error));
        return;
    }
    std::int32_t code = 0;
    std::int32_t value = 0;
    std::uint32_t mainPid = 0;
    std::string result;
    const int r = readProperties(reply, [&](std::string_view name) -> int {
        if (name == "ExecMainCode") {
            return sd_bus_message_read(reply, "v", "i", &code) < 0 ? -EBADMSG : 1;
        }
        if (name == "ExecMainStatus") {
            return sd_bus_message_read(reply, "v", "i", &value) < 0 ? -EBADMSG : 1;
        }
        if (name == "ExecMainPID") {
            return sd_bus_message_read(reply, "v", "u", &mainPid) < 0 ? -EBADMSG : 1;
        }
        if (name == "Result") {
            const char* text = nullptr;
            const int read = sd_bus_message_read(reply, "v", "s", &text);
            result = text != nullptr ? text : "";
            return read < 0 ? read : 1;
        }
        return 0;
    });
    if (r < 0) {
        fail(State::Lost, std::string("unreadable unit result: ") + std::strerror(-r));
        return;
    }
    if (mainPid == 0 || code == 0) {
        // The manager never forked the shell: the line did not run.
        fail(State::Refused, "the unit ended without running its shell (result " + result + ")");
        return;
    }
    // The manager reports the code and value as in siginfo, while callers expect a waitpid status
    // for WIFEXITED and its relatives.
    switch (code) {
        case CLD_EXITED:
            // The exit status sits in the second byte: 3 becomes 768, from which WEXITSTATUS gets
            // 3 back.
            status_ = W_EXITCODE(value, 0);
            break;
        case CLD_KILLED:
            // The signal number fills the low seven bits, so signal 9 is stored as 9.
            status_ = value & 0x7f;
            break;
        case CLD_DUMPED:
            // A core dump adds the 0x80 bit: signal 11 becomes 139, and WTERMSIG still gives 11.
            status_ = (value & 0x7f) | WCOREFLAG;
            break;
        default:
            fail(State::Lost,
                 "the unit ended in a way that cannot be read (code " + std::to_string(code) + ")");
            return;
    }
    // Set last, once status_ holds its value: the runner reads status_ only in state Ended and
    // reports -1 otherwise.
    state_ = State::Ended;
}
