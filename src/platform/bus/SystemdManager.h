// A blocking client of systemd's service manager (org.freedesktop.systemd1.Manager and the
// unit objects it hands out) on a connection of its own: the system manager through its
// private socket when root (it answers there before the bus runs, and never through the
// bus policy), else through the system bus; a user manager through the private socket in
// that user's runtime folder. Unit object paths are always asked of the manager (GetUnit,
// LoadUnit), never composed: the manager escapes them its own way.
//
// Threading: an object is used by one thread; calls block that thread up to their timeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sd_bus;
struct sd_bus_message;
struct sd_bus_slot;

// What a failed call said: the D-Bus error name ("org.freedesktop.systemd1.NoSuchUnit") and
// its message; for a local failure the errno's name ("ENOENT") and its text.
struct SystemdError {
    std::string name;
    std::string message;

    bool is(std::string_view other) const { return name == other; }
};

inline constexpr std::string_view kNoSuchUnit = "org.freedesktop.systemd1.NoSuchUnit";
inline constexpr std::string_view kUnitMasked = "org.freedesktop.systemd1.UnitMasked";

class SystemdManager {
  public:
    // One row of ListUnitsByPatterns.
    struct UnitRow {
        std::string name;
        std::string loadState;
        std::string activeState;
        std::string objectPath;
    };
    // One command of an Exec* property: the program and its arguments.
    struct ExecCommand {
        std::string path;
        std::vector<std::string> argv;
    };

    // A daemon-reload reruns every generator: systemctl gives it twice the default job
    // timeout.
    static constexpr std::chrono::seconds kReloadTimeout{180};
    // A start or stop job ends within the unit's own timeouts (90 s by default).
    static constexpr std::chrono::seconds kJobTimeout{180};
    static constexpr std::chrono::seconds kCallTimeout{25};

    // Whether the system runs under systemd (/run/systemd/system exists, as sd_booted says).
    static bool systemBooted();
    // The system manager; nothing, with the reason, when it cannot be reached.
    static std::unique_ptr<SystemdManager> connectSystem(SystemdError* error = nullptr);
    // The manager listening on the private socket at path (a user manager's
    // "$XDG_RUNTIME_DIR/systemd/private").
    static std::unique_ptr<SystemdManager> connectPrivate(const std::string& path,
                                                          SystemdError* error = nullptr);

    SystemdManager(const SystemdManager&) = delete;
    SystemdManager& operator=(const SystemdManager&) = delete;
    ~SystemdManager();

    // The bound of each plain call from now on (at least a millisecond); the reload and the
    // job waits keep theirs.
    void setCallTimeout(std::chrono::microseconds timeout);

    // The manager's Reload(): generators run again and every unit file is read anew.
    bool reload(SystemdError* error = nullptr);
    // StartUnit or StopUnit in mode "replace", then waits for the job to end. Returns the
    // job's result ("done", "failed", "canceled", "timeout", "dependency", "skipped").
    std::optional<std::string> startUnit(const std::string& name, SystemdError* error = nullptr);
    std::optional<std::string> stopUnit(const std::string& name, SystemdError* error = nullptr);
    bool resetFailedUnit(const std::string& name, SystemdError* error = nullptr);

    // The object of a loaded unit (GetUnit), or of the unit loaded now (LoadUnit).
    std::optional<std::string> getUnit(const std::string& name, SystemdError* error = nullptr);
    std::optional<std::string> loadUnit(const std::string& name, SystemdError* error = nullptr);

    std::optional<std::vector<UnitRow>> listUnitsByPatterns(
        const std::vector<std::string>& states, const std::vector<std::string>& patterns,
        SystemdError* error = nullptr);
    // Unit files (path, state) in the given enablement states ("enabled", ...).
    std::optional<std::vector<std::pair<std::string, std::string>>> listUnitFilesByPatterns(
        const std::vector<std::string>& states, const std::vector<std::string>& patterns,
        SystemdError* error = nullptr);

    // Properties of the object at path, interface "org.freedesktop.systemd1." + interface.
    std::optional<std::string> stringProperty(const std::string& path, std::string_view interface,
                                              std::string_view name, SystemdError* error = nullptr);
    std::optional<std::vector<std::string>> stringsProperty(const std::string& path,
                                                            std::string_view interface,
                                                            std::string_view name,
                                                            SystemdError* error = nullptr);
    std::optional<std::uint32_t> uint32Property(const std::string& path, std::string_view interface,
                                                std::string_view name,
                                                SystemdError* error = nullptr);
    std::optional<std::int32_t> int32Property(const std::string& path, std::string_view interface,
                                              std::string_view name, SystemdError* error = nullptr);
    std::optional<std::vector<ExecCommand>> execProperty(const std::string& path,
                                                         std::string_view name,
                                                         SystemdError* error = nullptr);

  private:
    SystemdManager(sd_bus* bus, bool busClient);
    // The bus's callbacks, which reach the members below.
    struct Callbacks;
    friend struct Callbacks;
    bool subscribe(SystemdError* error);
    std::optional<std::string> runJob(const char* method, const std::string& name,
                                      SystemdError* error);
    template <class Read>
    bool getProperty(const std::string& path, std::string_view interface, std::string_view name,
                     const char* type, Read read, SystemdError* error);

    sd_bus* bus_;
    // A direct connection (a private socket) has no bus daemon between: signals carry no
    // sender and matches are local.
    bool busClient_;
    sd_bus_slot* jobRemovedSlot_ = nullptr;
    bool subscribed_ = false;
    // Results of the jobs that ended, by job object path, until they are asked for.
    std::vector<std::pair<std::string, std::string>> endedJobs_;
};
