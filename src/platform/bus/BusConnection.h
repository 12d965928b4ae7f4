// A connection to the message bus, attached to a run loop: name claiming, exported objects
// with method tables, calls to objects of other connections (waited for, or answered later
// on the loop), the callers' credentials, NSConnectionDidDieNotification when a client
// leaves the bus and BusConnectionDidDisconnectNotification when this connection is lost.
//
// An exported object answers org.freedesktop.DBus.Introspectable.Introspect from its method
// table (BusInterfaceXml.h), so the table is the one description of its interface.
// Interfaces declared as types (BusInterface.h) are served with serve<Interface>, one typed
// handler per method, and called with call<Method>; the untyped forms below them take
// MethodSpecs and argument lists (tests and other peers' interfaces use them).
//
// Nothing here throws: a failed call is an Error (BusCallError.h); a handler's exception
// stops at the dispatch, which answers Failed, since sd-bus's C callbacks cannot carry one.
//
// Threading: a connection belongs to the thread of the run loop it was opened on. Incoming
// calls and the replies to asynchronous calls run there one at a time, from that loop.
// Every call on the connection is made on that thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/Error.h"
#include "platform/base/Expected.h"
#include "platform/bus/BusCallError.h"
#include "platform/bus/BusInterface.h"
#include "platform/bus/BusValues.h"
#include "platform/bus/CallerRegistry.h"
#include "platform/bus/PendingReplyBudget.h"
#include "platform/bus/RemoteReference.h"

struct sd_bus;
struct sd_bus_message;
struct sd_bus_slot;
class RunLoop;

// Posted on the connection's thread, sender the BusConnection, Notification::item the
// unique name (std::string) of a connection that left the bus.
inline constexpr std::string_view NSConnectionDidDieNotification = "NSConnectionDidDieNotification";
// Posted on the connection's thread, sender the BusConnection, once the connection itself is
// gone (the bus daemon went away or closed it): nothing more is sent or received on it.
inline constexpr std::string_view BusConnectionDidDisconnectNotification =
    "BusConnectionDidDisconnectNotification";

inline constexpr std::string_view kBusErrorInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr std::string_view kBusErrorAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";
inline constexpr std::string_view kBusErrorFailed = "org.freedesktop.DBus.Error.Failed";
inline constexpr std::string_view kBusErrorLimitsExceeded =
    "org.freedesktop.DBus.Error.LimitsExceeded";

// A D-Bus error reply.
struct BusError {
    std::string name;
    std::string message;
    // Sent by the bus itself (org.freedesktop.DBus), not by the callee: for LimitsExceeded,
    // the bus's bound on this connection's pending replies, so the callee never saw the call.
    bool fromBus = false;

    bool isBusLimit() const {
        return fromBus && name == "org.freedesktop.DBus.Error.LimitsExceeded";
    }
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
    // when the bus cannot tell. Known before the handler runs on an object exported with
    // knowCallersFirst (CallerRegistry.h), asked of the bus once per caller otherwise.
    std::optional<uid_t> callerUid() const;
    // The caller's uid, pid, start time and unique name; absent fields the bus cannot tell.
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

namespace bus {

// What a typed handler of M returns: M's results (nothing, one value or a tuple), an error
// reply, or DeferredReply when it took the reply for later (LaterReply). For a method
// without results, {} or an empty std::optional<BusError> is success.
template <class M>
class Reply {
    using Results = ResultsOf<M>;

  public:
    // NOLINTBEGIN(google-explicit-constructor): each converts, as returned by a handler.
    Reply() requires std::is_void_v<Results> : result_(std::vector<Argument>{}) {}
    Reply(std::optional<BusError> failure) requires std::is_void_v<Results> {
        if (failure) {
            result_ = std::move(*failure);
        } else {
            result_ = std::vector<Argument>{};
        }
    }
    template <class V>
    requires(!std::is_void_v<Results>) && std::constructible_from<Results, V&&> &&
        (!std::same_as<std::remove_cvref_t<V>, BusError>)&&(
            !std::same_as<std::remove_cvref_t<V>, Reply>)Reply(V&& results)
        : result_(packResults<M>(std::forward<V>(results))) {}
    Reply(BusError error) : result_(std::move(error)) {}
    Reply(DeferredReply later) : result_(later) {}
    // NOLINTEND(google-explicit-constructor)

    MethodResult take() && { return std::move(result_); }

  private:
    MethodResult result_;
};

// The reply to a call of M that its handler answers later: the handler makes it from the
// call and returns DeferredReply{}; send or fail answers once (one never answered answers
// Failed when it goes).
template <class M>
class LaterReply {
  public:
    explicit LaterReply(const IncomingCall& call) : reply_(call.defer()) {}

    void send() requires std::is_void_v<ResultsOf<M>> { reply_.send({}); }
    template <class V>
    requires(!std::is_void_v<ResultsOf<M>>) && std::constructible_from<ResultsOf<M>, V&&> void send(
                                                   V&& results) {
        reply_.send(packResults<M>(std::forward<V>(results)));
    }
    void fail(const BusError& error) { reply_.fail(error); }

  private:
    CallReply reply_;
};

// The handlers of an interface's methods, one overload each, taking the method as a tag:
//   bus::Handlers{
//       [this](IDeployTool::isBusy, const IncomingCall&) { return isBusy(); },
//       [this](IDeployTool::removePath, const IncomingCall& call, const std::string& path)
//           -> bus::Reply<IDeployTool::removePath> { ... },
//   }
template <class... F>
struct Handlers : F... {
    using F::operator()...;
};
template <class... F>
Handlers(F...) -> Handlers<F...>;

// Whether H has a handler for M: callable with M, the call and M's arguments, returning
// something a Reply<M> is made from.
template <class H, class M, class... A>
concept HandlerWith = requires(const H& handlers, const IncomingCall& call, const A&... arguments) {
    { handlers(M{}, call, arguments...) } -> std::convertible_to<Reply<M>>;
};
template <class H, class M, class Arguments = typename M::Arguments>
inline constexpr bool handles = false;
template <class H, class M, class... A>
inline constexpr bool handles<H, M, std::tuple<A...>> = HandlerWith<H, M, A...>;

// Runs H's handler of M on call, whose arguments are of M's kinds.
template <class M, class H>
MethodResult dispatch(const H& handlers, const IncomingCall& call) {
    using Arguments = typename M::Arguments;
    return [&]<std::size_t... i>(std::index_sequence<i...>) {
        Reply<M> reply =
            handlers(M{}, call, call.argument<std::tuple_element_t<i, Arguments>>(i)...);
        return std::move(reply).take();
    }
    (std::make_index_sequence<std::tuple_size_v<Arguments>>{});
}

// One call, made alike on every target it goes to (BusConnection::callAsync).
struct Request {
    std::string_view interface;
    const MethodSpec* method;
    std::vector<Argument> arguments;
};

// A call of M with typed arguments (see pack).
template <class M, class... V>
Request request(V&&... arguments) {
    return Request{M::Interface::name, &M::signature(), pack<M>(std::forward<V>(arguments)...)};
}

}  // namespace bus

// How an exported object takes its calls.
struct BusExportOptions {
    // Each call waits until its sender's credentials are known (CallerRegistry.h), so that a
    // handler learns who called without asking the bus; a service's objects want that, a
    // client's observers do not.
    bool knowCallersFirst = false;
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
    // The system bus for blocking calls only, on any thread (a forked child too): attached
    // to no run loop, so it serves no exported object and tells of no connection leaving.
    static std::unique_ptr<BusConnection> openSystemForCalls(Error* error = nullptr);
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
                        std::vector<ExportedMethod> methods, BusExportOptions options = {});

    // Exports interface I at path, served by handlers (bus::Handlers), which must handle
    // every method of I: one that does not is a compile error naming the method. The
    // handlers are kept with the export.
    template <bus::Interface I, class H>
    Export serve(std::string path, H handlers, BusExportOptions options = {}) {
        auto shared = std::make_shared<const H>(std::move(handlers));
        std::vector<ExportedMethod> methods;
        I::Methods::forEach([&]<class M>() {
            static_assert(
                bus::handles<H, M>,
                "no handler for this method: (Method, const IncomingCall&, arguments...)");
            methods.push_back({M::signature(), [shared](const IncomingCall& call) {
                                   return bus::dispatch<M>(*shared, call);
                               }});
        });
        return exportObject(std::move(path), std::string(I::name), std::move(methods), options);
    }

    // When true, a call() made outside an incoming call keeps serving this connection's
    // exported objects while it waits (clients, whose observers are called back during
    // their own calls). When false (the default, the service) other incoming calls wait
    // until the reply has arrived, so handlers never nest.
    void setServesWhileWaiting(bool serves) { servesWhileWaiting_ = serves; }

    // Calls method on target and waits, with the connection's time-out, for results of the
    // method's kinds; any failure is an Error (BusCallError.h).
    Expected<std::vector<bus::Argument>> call(const RemoteReference& target,
                                              std::string_view interface,
                                              const bus::MethodSpec& method,
                                              const std::vector<bus::Argument>& arguments);

    // The same for a method declared as a type: its typed arguments, its typed results.
    template <class M, class... V>
    Expected<bus::ResultsOf<M>> call(const RemoteReference& target, V&&... arguments) {
        auto results = call(target, M::Interface::name, M::signature(),
                            bus::pack<M>(std::forward<V>(arguments)...));
        if (!results) {
            return std::move(results).error();
        }
        if constexpr (std::is_void_v<bus::ResultsOf<M>>) {
            return {};
        } else {
            return bus::unpack<M>(std::move(*results));
        }
    }

    // How long call() waits for a reply (the bus library's default, 25 s, until set).
    void setCallTimeout(std::chrono::microseconds timeout);
    // Whether calls carry the allow-interactive-authorization flag (off until set): the
    // callee may then have polkit ask for a password before it answers.
    void setAllowsInteractiveAuthorization(bool allowed);

    // Sends a call of method on target and returns at once; handler runs later, once, on
    // this connection's thread. No time-out of its own: the bus answers every call, with an
    // error when the callee leaves without replying, and counts it against this
    // connection's pending replies until then (128 on a stock system bus, past which it
    // refuses further calls at once, BusError::isBusLimit). So a caller that wants a bound
    // keeps a timer of its own and keeps the PendingCall until the handler has run, and
    // takes a token of replyBudget() for as long. An empty PendingCall, and error when
    // given, when the call cannot be sent.
    PendingCall callAsync(const RemoteReference& target, std::string_view interface,
                          const bus::MethodSpec& method,
                          const std::vector<bus::Argument>& arguments, ReplyHandler handler,
                          BusError* error = nullptr);
    PendingCall callAsync(const RemoteReference& target, const bus::Request& request,
                          ReplyHandler handler, BusError* error = nullptr) {
        return callAsync(target, request.interface, *request.method, request.arguments,
                         std::move(handler), error);
    }

    // The effective uid with which the connection named uniqueName connected to the bus:
    // what the registry knows, else asked of the bus (a blocking call).
    std::optional<uid_t> connectionUnixUser(const std::string& uniqueName);

    // The credentials of this connection's callers; every incoming call waits for its
    // sender's before its handler runs. Only on a connection attached to a loop.
    CallerRegistry& callers() { return *callers_; }
    const CallerRegistry& callers() const { return *callers_; }
    // The places for replies this connection waits on (PendingReplyBudget.h); only on a
    // connection attached to a loop.
    PendingReplyBudget& replyBudget() { return *replyBudget_; }

    sd_bus* bus() const { return bus_; }

    // For the bus callback: posts NSConnectionDidDieNotification for uniqueName.
    void connectionDied(const std::string& uniqueName);
    // For the bus callback: posts BusConnectionDidDisconnectNotification.
    void disconnected();
    // Writes out every message queued to be sent, waiting for the socket as long as needed
    // (or until the connection breaks): what was sent reaches the bus before the process ends.
    void flush();

  private:
    explicit BusConnection(sd_bus* bus);
    // loop: null for a connection that only makes blocking calls.
    static std::unique_ptr<BusConnection> attach(sd_bus* bus, RunLoop* loop, Error* error);
    // The reply to request, serving exported objects meanwhile; 0 or a negative errno.
    int waitServing(sd_bus_message* request, sd_bus_message** reply);

    sd_bus* bus_ = nullptr;
    sd_bus_slot* nameOwnerSlot_ = nullptr;
    std::unique_ptr<CallerRegistry> callers_;
    std::unique_ptr<PendingReplyBudget> replyBudget_;
    sd_bus_slot* disconnectedSlot_ = nullptr;
    std::string uniqueName_;
    bool servesWhileWaiting_ = false;
};
