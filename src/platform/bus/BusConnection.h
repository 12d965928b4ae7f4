// A connection to the message bus, attached to a run loop: name claiming, exported objects
// with method tables, calls to objects of other connections (waited for, or answered later
// on the loop), the callers' credentials, and NSConnectionDidDieNotification when a client
// leaves the bus.
//
// An exported object answers org.freedesktop.DBus.Introspectable.Introspect from its method
// table (BusInterfaceXml.h), so the table is the one description of its interface.
//
// Threading: a connection belongs to the thread of the run loop it was opened on. Incoming
// calls and the replies to asynchronous calls run there one at a time, from that loop.
// Every call on the connection is made on that thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/Error.h"
#include "platform/bus/BusValues.h"
#include "platform/bus/RemoteReference.h"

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
inline constexpr std::string_view kBusErrorLimitsExceeded =
    "org.freedesktop.DBus.Error.LimitsExceeded";

// A D-Bus error reply.
struct BusError {
    std::string name;
    std::string message;
};

class BusConnection;

// The answer to an incoming call that its handler leaves for later (IncomingCall::defer).
// Sent once, from the connection's thread; one that goes unsent answers Failed, so that no
// caller is left waiting.
class CallReply {
  public:
    CallReply() = default;
    CallReply(CallReply&& other) noexcept;
    CallReply& operator=(CallReply&& other) noexcept;
    CallReply(const CallReply&) = delete;
    CallReply& operator=(const CallReply&) = delete;
    ~CallReply();

    explicit operator bool() const { return message_ != nullptr; }
    // Results of the method's kinds; of other kinds the caller gets Failed.
    void send(const std::vector<bus::Argument>& results);
    void fail(const BusError& error);

  private:
    friend class IncomingCall;
    CallReply(sd_bus_message* message, const std::vector<bus::ArgumentSpec>* out);
    void release();

    sd_bus_message* message_ = nullptr;  // a reference of ours
    const std::vector<bus::ArgumentSpec>* out_ = nullptr;
};

// What a handler returns when it has taken the call's CallReply.
struct DeferredReply {};

// What the bus tells of a caller, read from the bus daemon (which took them from the socket
// when the caller connected), never from /proc.
struct CallerCredentials {
    std::optional<uid_t> uid;  // effective uid
    std::optional<pid_t> pid;
    std::string busName;
};

// One incoming method call, valid while its handler runs.
class IncomingCall {
  public:
    IncomingCall(BusConnection& connection, sd_bus_message* message,
                 std::vector<bus::Argument> arguments, const bus::MethodSpec* method = nullptr)
        : connection_(connection),
          message_(message),
          arguments_(std::move(arguments)),
          method_(method) {}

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
    // The caller's uid, pid and unique name; absent fields the bus cannot tell.
    CallerCredentials callerCredentials() const;
    // Whether the caller set the allow-interactive-authorization flag on this call.
    bool allowsInteractiveAuthorization() const;
    // Takes the reply for later: the handler then returns DeferredReply{}.
    CallReply defer() const;

  private:
    BusConnection& connection_;
    sd_bus_message* message_;
    std::vector<bus::Argument> arguments_;
    const bus::MethodSpec* method_;
};

// Results of the kinds of the method's table entry, an error reply, or DeferredReply when
// the handler took the reply for later.
using MethodResult = std::variant<std::vector<bus::Argument>, BusError, DeferredReply>;
using MethodHandler = std::function<MethodResult(const IncomingCall&)>;

// What an asynchronous call came back with: its results, of the method's kinds, or the
// error reply (a reply of other kinds counts as an InvalidArgs error).
using CallOutcome = std::variant<std::vector<bus::Argument>, BusError>;
using ReplyHandler = std::function<void(CallOutcome)>;

struct ExportedMethod {
    bus::MethodSpec signature;
    MethodHandler handler;
};

class BusConnection {
  public:
    // An asynchronous call whose reply is awaited. Destroying it forgets the call: its
    // handler is then never run (the bus still expects the callee's reply).
    class PendingCall {
      public:
        PendingCall();
        PendingCall(PendingCall&&) noexcept;
        PendingCall& operator=(PendingCall&&) noexcept;
        ~PendingCall();
        explicit operator bool() const { return static_cast<bool>(state_); }

      private:
        friend class BusConnection;
        struct State;
        std::unique_ptr<State> state_;
    };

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
    // method's signature (or do not decode), or hold a value longer than its declared
    // maxLength, gets InvalidArgs; a handler that throws gets Failed; the connection goes on
    // in every case.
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

    // Sends a call of method on target and returns at once; handler runs later, once, on
    // this connection's thread. No time-out of its own: the bus answers every call, with an
    // error when the callee leaves without replying, and counts it against this
    // connection's pending replies until then (128 on a stock system bus, past which it
    // refuses further calls at once). So a caller that wants a bound keeps a timer of its
    // own and keeps the PendingCall until the handler has run. An empty PendingCall, and
    // error when given, when the call cannot be sent.
    PendingCall callAsync(const RemoteReference& target, std::string_view interface,
                          const bus::MethodSpec& method,
                          const std::vector<bus::Argument>& arguments, ReplyHandler handler,
                          BusError* error = nullptr);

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
