// A connection to the message bus, attached to a run loop: name claiming, exported objects
// with method tables, synchronous calls to objects of other connections, the callers'
// credentials, and NSConnectionDidDieNotification when a client leaves the bus.
//
// Threading: a connection belongs to the thread of the run loop it was opened on. Incoming
// calls run there one at a time, from that loop. Every call on the connection is made on
// that thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/BusValues.h"
#include "platform/Error.h"
#include "platform/RemoteReference.h"

struct sd_bus;
struct sd_bus_message;
struct sd_bus_slot;
class RunLoop;

// Posted on the connection's thread, sender the BusConnection, Notification::item the
// unique name (std::string) of a connection that left the bus.
inline constexpr std::string_view NSConnectionDidDieNotification = "NSConnectionDidDieNotification";

inline constexpr std::string_view kBusErrorInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr std::string_view kBusErrorAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";
inline constexpr std::string_view kBusErrorFailed = "org.freedesktop.DBus.Error.Failed";

// A D-Bus error reply.
struct BusError {
    std::string name;
    std::string message;
};

class BusConnection;

// One incoming method call, valid while its handler runs.
class IncomingCall {
  public:
    IncomingCall(BusConnection& connection, sd_bus_message* message,
                 std::vector<bus::Argument> arguments)
        : connection_(connection), message_(message), arguments_(std::move(arguments)) {}

    // The caller's unique name.
    std::string sender() const;
    // The arguments, of exactly the kinds of the method's table entry.
    const std::vector<bus::Argument>& arguments() const { return arguments_; }
    template <class T>
    const T& argument(std::size_t index) const {
        return std::get<T>(arguments_.at(index));
    }
    // A reference to an object that the caller exported at path.
    RemoteReference callerObject(const bus::ObjectPath& path) const {
        return RemoteReference{sender(), path.path};
    }
    // The caller's effective uid as the bus saw it when the caller connected; nullopt
    // when the bus cannot tell.
    std::optional<uid_t> callerUid() const;

  private:
    BusConnection& connection_;
    sd_bus_message* message_;
    std::vector<bus::Argument> arguments_;
};

// Results of the kinds of the method's table entry, or an error reply.
using MethodResult = std::variant<std::vector<bus::Argument>, BusError>;
using MethodHandler = std::function<MethodResult(const IncomingCall&)>;

struct ExportedMethod {
    bus::MethodSpec signature;
    MethodHandler handler;
};

class BusConnection {
  public:
    // An exported object; destroying it withdraws the object. It must not outlive its
    // connection.
    class Export {
      public:
        Export() = default;
        Export(Export&&) noexcept;
        Export& operator=(Export&&) noexcept;
        ~Export();
        const std::string& path() const;
        explicit operator bool() const { return static_cast<bool>(table_); }

      private:
        friend class BusConnection;
        struct Table;
        std::unique_ptr<Table> table_;
    };

    // The system bus (DBUS_SYSTEM_BUS_ADDRESS when set), attached to loop. Nullptr and
    // error (POSIX domain) when the bus cannot be reached.
    static std::unique_ptr<BusConnection> openSystem(RunLoop& loop, Error* error = nullptr);
    // The bus at a D-Bus address such as "unix:path=/run/x".
    static std::unique_ptr<BusConnection> openAddress(const std::string& address, RunLoop& loop,
                                                      Error* error = nullptr);

    BusConnection(const BusConnection&) = delete;
    BusConnection& operator=(const BusConnection&) = delete;
    ~BusConnection();

    const std::string& uniqueName() const { return uniqueName_; }

    // Claims name without queueing for it and without taking it from its owner: false when
    // another connection holds it or the bus refuses.
    bool registerName(std::string_view name, Error* error = nullptr);
    // The unique name of the connection that owns name, or empty when nobody does.
    std::string nameOwner(std::string_view name) const;

    // Exports methods at path under interface. A call whose arguments do not have the
    // method's signature (or do not decode) gets InvalidArgs; a handler that throws gets
    // Failed; the connection goes on in both cases.
    Export exportObject(std::string path, std::string interface,
                        std::vector<ExportedMethod> methods);

    // When true, a call() made outside an incoming call keeps serving this connection's
    // exported objects while it waits (clients, whose observers are called back during
    // their own calls). When false (the default, the service) other incoming calls wait
    // until the reply has arrived, so handlers never nest.
    void setServesWhileWaiting(bool serves) { servesWhileWaiting_ = serves; }

    // Calls method on target and waits, with the bus's default time-out, for results of
    // the method's kinds. Throws RemoteCallError on any failure.
    std::vector<bus::Argument> call(const RemoteReference& target, std::string_view interface,
                                    const bus::MethodSpec& method,
                                    const std::vector<bus::Argument>& arguments);

    // The effective uid with which the connection named uniqueName connected to the bus.
    std::optional<uid_t> connectionUnixUser(const std::string& uniqueName);

    sd_bus* bus() const { return bus_; }

    // For the bus callback: posts NSConnectionDidDieNotification for uniqueName.
    void connectionDied(const std::string& uniqueName);

  private:
    explicit BusConnection(sd_bus* bus);
    static std::unique_ptr<BusConnection> attach(sd_bus* bus, RunLoop& loop, Error* error);
    sd_bus_message* waitServing(sd_bus_message* request);

    sd_bus* bus_ = nullptr;
    sd_bus_slot* nameOwnerSlot_ = nullptr;
    std::string uniqueName_;
    bool servesWhileWaiting_ = false;
};
