/*
 * Carries method calls in both directions over one sd-bus connection. Incoming calls reach an
 * exported table, which may hold them until the sender's credentials are known, then checks their
 * arguments, runs the handler and sends a reply, at once or later through a CallReply. Outgoing
 * calls share one message builder and either block, serve incoming messages while they wait, or
 * hand the outcome to a handler. sd-bus keeps raw pointers to the connection, the tables and the
 * pending calls, so these live on the heap, and their slots are released before what they point to
 * is gone.
 */
#include "platform/bus/BusConnection.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

#include "platform/bus/BusInterfaceXml.h"
#include "platform/loop/NotificationCenter.h"
#include "platform/loop/RunLoop.h"

namespace {

struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

struct SlotUnref {
    void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

// Frees an sd_bus_error when it goes out of scope.
struct ScopedBusError {
    // Starts out as the null error, so the destructor has something valid to free even when no
    // call ever filled it in.
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~ScopedBusError() { sd_bus_error_free(&error); }
};

// sd-bus returns failures as negative errno values and Error::posix takes positive ones, so the
// sign is turned here: r = -13 becomes code 13 (EACCES).
void setBusError(Error* error, int r) {
    setError(error, Error::posix(-r));
}

// Carries no D-Bus error name, so bus::errorName() gives an empty string for it; that is how a
// caller tells a local failure from an error reply.
Error localFailure(int r, std::string_view what) {
    return bus::localCallError(-r, std::string(what));
}

// An error reply (or a failure sd-bus reports as one) as an Error.
Error replyFailure(const sd_bus_error& e, std::string_view member) {
    // Name and message may each be null in an sd_bus_error; the member's name then stands in for
    // the message, so the text still says which call failed.
    return bus::callError(e.name != nullptr ? e.name : "error",
                          e.message != nullptr ? e.message : std::string(member),
                          sd_bus_error_get_errno(&e));
}

// The message goes through "%s" because it may hold text from elsewhere: a percent sign in it must
// not be read as a format. The name is copied since a string_view need not end in a null byte.
int replyError(sd_bus_message* m, std::string_view name, const std::string& message) {
    const std::string n(name);
    return sd_bus_reply_method_errorf(m, n.c_str(), "%s", message.c_str());
}

// Replies to m with values, which must be of the method's result kinds.
int replyResults(sd_bus_message* m, std::span<const bus::ArgumentSpec> kinds,
                 const std::vector<bus::Argument>& values) {
    // Checked before a message exists, so a handler that returns the wrong kinds gives the caller
    // an error and not a reply that contradicts the introspection data.
    if (!bus::kindsMatch(values, kinds)) {
        return replyError(m, kBusErrorFailed, "results of the wrong kinds");
    }
    sd_bus_message* raw = nullptr;
    // If this fails, raw stays null and the append is skipped; if the append fails, reply frees
    // the half-built message. Both cases end in the one error reply below.
    int r = sd_bus_message_new_method_return(m, &raw);
    MessagePtr reply(raw);
    if (r >= 0) {
        r = bus::appendArguments(reply.get(), values);
    }
    if (r < 0) {
        return replyError(m, kBusErrorFailed,
                          "results cannot be sent: " + std::string(std::strerror(-r)));
    }
    sd_bus_send(sd_bus_message_get_bus(m), reply.get(), nullptr);
    return 1;
}

// sd-bus hands this to the connection's own matches when the bus goes away.
int onDisconnected(sd_bus_message*, void* userdata, sd_bus_error*) {
    static_cast<BusConnection*>(userdata)->disconnected();
    // Zero tells sd-bus that the message was not consumed, so other matches for it still run.
    return 0;
}

int onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    // The signal carries a name, its old owner and its new owner; an empty new owner means the
    // name is gone. One that does not read as three strings is ignored.
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0) {
        return 0;
    }
    // A unique name is never handed over: it only appears and goes.
    if (name[0] == ':' && newOwner[0] == '\0') {
        auto* connection = static_cast<BusConnection*>(userdata);
        // name points into the message, so the rest works on a copy of its own.
        const std::string gone(name);
        // Posted before the registry is told to forget the name, so the registry has not yet
        // dropped the caller when the news goes out.
        connection->connectionDied(gone);
        connection->callers().forget(gone);
    }
    return 0;
}

// Whether m was sent by the bus daemon itself.
bool fromBusDaemon(sd_bus_message* m) {
    // The bus daemon stamps the sender on what it routes, so a peer cannot claim this name. A
    // message without a sender counts as not from the daemon.
    const char* sender = sd_bus_message_get_sender(m);
    return sender != nullptr && std::strcmp(sender, "org.freedesktop.DBus") == 0;
}

}  // namespace

// What sd-bus needs for one exported object. Its address is the slot's userdata, so it must stay
// put while the slot exists; moving an Export moves only the pointer to it.
struct BusConnection::Export::Table {
    BusConnection* connection = nullptr;
    std::string path;
    std::string interface;
    std::vector<ExportedMethod> methods;
    std::string introspection;  // the answer to Introspect, made once from methods
    sd_bus* bus = nullptr;      // a reference, so that the slot can go after the connection
    sd_bus_slot* slot = nullptr;

    ~Table() {
        // The slot goes first: that ends the callbacks into this table, and the slot still belongs
        // to the bus whose reference is dropped next.
        sd_bus_slot_unref(slot);
        sd_bus_unref(bus);
    }

    // When set, dispatch() holds a call until the registry is ready for its sender, so that the
    // handler finds the credentials at hand.
    bool knowCallersFirst = false;
    // Calls held for their sender's credentials are dropped when the table goes.
    std::shared_ptr<int> alive = std::make_shared<int>(0);

    static int onMessage(sd_bus_message* m, void* userdata, sd_bus_error*);
    int dispatch(sd_bus_message* m);
    int run(sd_bus_message* m);
    int introspect(sd_bus_message* m) const;
};

int BusConnection::Export::Table::onMessage(sd_bus_message* m, void* userdata, sd_bus_error*) {
    return static_cast<Table*>(userdata)->dispatch(m);
}

// Returns 0 for what this object does not answer, so that sd-bus goes on looking for someone who
// does. A call without an interface, which D-Bus allows, passes both interface checks and is
// matched by its member name in run().
int BusConnection::Export::Table::dispatch(sd_bus_message* m) {
    if (sd_bus_message_is_method_call(m, nullptr, nullptr) <= 0) {
        return 0;
    }
    const char* iface = sd_bus_message_get_interface(m);
    if (iface != nullptr && bus::kIntrospectableInterface == iface) {
        return introspect(m);
    }
    if (iface != nullptr && interface != iface) {
        return 0;  // the bus library's own interfaces (Peer) answer those
    }
    // A call waits for its sender's credentials, once per sender.
    const char* sender = sd_bus_message_get_sender(m);
    CallerRegistry& callers = connection->callers();
    if (!knowCallersFirst || sender == nullptr || callers.ready(sender)) {
        return run(m);
    }
    // sd-bus drops its reference once this callback returns, so a held call needs its own. It
    // moves into a shared_ptr because a captured unique_ptr would make the lambda impossible to
    // copy.
    MessagePtr held(sd_bus_message_ref(m));
    const bool waits = callers.hold(
        sender, [this, weak = std::weak_ptr<int>(alive),
                 held = std::shared_ptr<sd_bus_message>(held.release(), MessageUnref())] {
            // Must come before anything that uses this: the table may have been destroyed while
            // the call waited. The sender still gets an answer, which needs only the message.
            if (weak.expired()) {
                replyError(held.get(), SD_BUS_ERROR_UNKNOWN_OBJECT, "the object is gone");
                return;
            }
            run(held.get());
        });
    if (!waits) {
        return replyError(m, kBusErrorLimitsExceeded, "too many calls wait for this caller");
    }
    return 1;  // handled; run answers once the credentials are known
}

// Runs one call to its end, directly from dispatch() or later from the held callback. Each check
// answers the caller itself, so a handler sees only arguments of the declared kinds and within the
// declared bounds.
int BusConnection::Export::Table::run(sd_bus_message* m) {
    const char* iface = sd_bus_message_get_interface(m);
    const char* member = sd_bus_message_get_member(m);
    const ExportedMethod* method = nullptr;
    // The search runs through to the end, so if two methods share a name, the later one is used.
    for (const auto& candidate : methods) {
        if (member != nullptr && candidate.signature.name == member) {
            method = &candidate;
        }
    }
    if (method == nullptr) {
        if (iface == nullptr) {
            return 0;
        }
        return replyError(
            m, SD_BUS_ERROR_UNKNOWN_METHOD,
            std::string("Unknown method ") + (member ? member : "") + " of " + interface);
    }
    auto arguments = bus::readArguments(m, method->signature.in);
    if (!arguments) {
        // Quotes both signatures in the error. For extendRights, which takes ay, s and u, a call
        // carrying two strings is told that 'ss' was given and 'aysu' expected.
        const char* given = sd_bus_message_get_signature(m, 1);
        return replyError(m, kBusErrorInvalidArgs,
                          "Invalid arguments '" + std::string(given ? given : "") + "' to " +
                              std::string(method->signature.name) + "(), expecting '" +
                              bus::signatureOf(method->signature.in) + "'");
    }
    // Kinds alone do not limit size; this applies the limits of the signature, such as the 255 set
    // for extendRights' rightName.
    if (const auto violation = bus::boundViolation(*arguments, method->signature.in)) {
        return replyError(m, kBusErrorInvalidArgs,
                          *violation + " in " + std::string(method->signature.name) + "()");
    }
    const IncomingCall call(*connection, m, std::move(*arguments), &method->signature);
    MethodResult result;
    // The caller of this function is C code in sd-bus, through which an exception must not unwind.
    // Whatever a handler throws becomes an error reply.
    try {
        result = method->handler(call);
    } catch (const std::exception& e) {
        return replyError(m, kBusErrorFailed, e.what());
    } catch (...) {
        return replyError(m, kBusErrorFailed, "unknown failure");
    }
    if (const auto* error = std::get_if<BusError>(&result)) {
        return replyError(m, error->name, error->message);
    }
    // Nothing may be sent here: the CallReply made by defer() holds its own reference to the
    // message, and a second reply would answer the same call twice.
    if (std::holds_alternative<DeferredReply>(result)) {
        return 1;  // handled; the CallReply answers
    }
    return replyResults(m, method->signature.out, std::get<std::vector<bus::Argument>>(result));
}

// Answers only Introspect without arguments. Anything else on that interface returns 0 and is left
// to sd-bus.
int BusConnection::Export::Table::introspect(sd_bus_message* m) const {
    const char* member = sd_bus_message_get_member(m);
    if (member == nullptr || std::strcmp(member, "Introspect") != 0 ||
        sd_bus_message_has_signature(m, "") <= 0) {
        return 0;
    }
    const int r = sd_bus_reply_method_return(m, "s", introspection.c_str());
    return r < 0 ? r : 1;
}

// Defined below Table because destroying the table needs its full definition. A moved-from Export
// holds no table.
BusConnection::Export::Export(Export&&) noexcept = default;
BusConnection::Export& BusConnection::Export::operator=(Export&&) noexcept = default;
BusConnection::Export::~Export() = default;

const std::string& BusConnection::Export::path() const {
    // An Export may hold no table, after a failed exportObject() or a move. The shared empty
    // string gives the returned reference something lasting to refer to.
    static const std::string none;
    return table_ ? table_->path : none;
}

// Empty when the message has no sender, as can happen on a connection without a bus daemon.
std::string IncomingCall::sender() const {
    const char* s = sd_bus_message_get_sender(message_);
    return s != nullptr ? s : std::string();
}

std::optional<uid_t> IncomingCall::callerUid() const {
    return callerCredentials().uid;
}

// Returned by value, so the result does not depend on the registry's entry staying in place. When
// the registry has no answer, only busName is filled in; a caller has to treat that as an unknown
// sender.
CallerCredentials IncomingCall::callerCredentials() const {
    const std::string name = sender();
    if (const CallerCredentials* known = connection_.callers().findOrAsk(name)) {
        return *known;
    }
    CallerCredentials unknown;
    unknown.busName = name;
    return unknown;
}

bool IncomingCall::allowsInteractiveAuthorization() const {
    // The getter returns a negative value on failure, which counts as not allowed, just like an
    // unset flag.
    return sd_bus_message_get_allow_interactive_authorization(message_) > 0;
}

CallReply IncomingCall::defer() const {
    // Without a method there are no result kinds to check against, so the CallReply gets null and
    // its send() answers with an error.
    return CallReply(message_, method_ != nullptr ? &method_->out : nullptr);
}

// Takes a reference so that the message outlives the handler. out is borrowed, not copied: the
// method's signature has to stay alive until send() has used it.
CallReply::CallReply(sd_bus_message* message, const std::vector<bus::ArgumentSpec>* out)
    : message_(sd_bus_message_ref(message)), out_(out) {}

// The source is left without a message, which turns its send(), fail() and destructor into no-ops;
// only the new owner can answer the call.
CallReply::CallReply(CallReply&& other) noexcept
    : message_(std::exchange(other.message_, nullptr)), out_(other.out_) {}

CallReply& CallReply::operator=(CallReply&& other) noexcept {
    if (this != &other) {
        // The call held so far would lose its last chance of an answer when it is overwritten, so
        // it is failed first.
        if (message_ != nullptr) {
            fail(BusError{std::string(kBusErrorFailed), "the call was dropped"});
        }
        message_ = std::exchange(other.message_, nullptr);
        out_ = other.out_;
    }
    return *this;
}

// Whoever drops a CallReply unanswered, by an early return or an exception for instance, still
// causes a reply, so the caller does not wait for nothing.
CallReply::~CallReply() {
    if (message_ != nullptr) {
        fail(BusError{std::string(kBusErrorFailed), "the call was dropped unanswered"});
    }
}

// A null message_ is the mark of an answered call: send() and fail() return at once when they find
// it, so the first answer wins.
void CallReply::release() {
    sd_bus_message_unref(std::exchange(message_, nullptr));
}

void CallReply::send(const std::vector<bus::Argument>& results) {
    if (message_ == nullptr) {
        return;
    }
    if (out_ == nullptr) {
        fail(BusError{std::string(kBusErrorFailed), "results of the wrong kinds"});
        return;
    }
    // replyResults() turns results of the wrong kinds into an error reply by itself, so the call
    // counts as answered whichever way it went.
    replyResults(message_, *out_, results);
    release();
}

void CallReply::fail(const BusError& error) {
    if (message_ == nullptr) {
        return;
    }
    replyError(message_, error.name, error.message);
    release();
}

// Takes over the caller's reference to bus; the destructor closes the bus and drops it.
BusConnection::BusConnection(sd_bus* bus) : bus_(bus) {}

BusConnection::~BusConnection() {
    // The registry was given the same bus, so it goes while the bus is still open. After it come
    // the two matches, whose callbacks point at this object, then the event loop, and last the bus
    // itself, once its queued messages are written.
    callers_.reset();  // its lookups' slots first
    sd_bus_slot_unref(disconnectedSlot_);
    sd_bus_slot_unref(nameOwnerSlot_);
    sd_bus_detach_event(bus_);
    sd_bus_flush_close_unref(bus_);
}

// Owns bus from its first line: on failure the connection is destroyed and closes it, so the open
// functions must not release it again. Without a loop the connection is for outgoing calls only
// and gets neither matches nor a reply budget.
std::unique_ptr<BusConnection> BusConnection::attach(sd_bus* bus, RunLoop* loop, Error* error) {
    std::unique_ptr<BusConnection> connection(new BusConnection(bus));
    // r carries the first failure past the later sd-bus steps, which run only while it is not
    // negative, down to the single check at the end.
    int r = loop != nullptr ? sd_bus_attach_event(bus, loop->event(), 0) : 0;
    const char* unique = nullptr;
    if (r >= 0) {
        r = sd_bus_get_unique_name(bus, &unique);
    }
    if (r >= 0) {
        connection->uniqueName_ = unique;
    }
    // Made even after a failed step, so callers_ is set in any connection that attach() returns
    // and can be used without a null check.
    connection->callers_ = std::make_unique<CallerRegistry>(bus);
    if (loop != nullptr) {
        connection->replyBudget_ = std::make_unique<PendingReplyBudget>(*loop);
    }
    if (r >= 0 && loop != nullptr) {
        // Reports peers that leave the bus. The kept slot ties the match to this object: releasing
        // it in the destructor ends callbacks to the pointer given here.
        r = sd_bus_match_signal(bus, &connection->nameOwnerSlot_, "org.freedesktop.DBus",
                                "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                onNameOwnerChanged, connection.get());
    }
    if (r >= 0 && loop != nullptr) {
        // This signal does not come over the bus: sd-bus makes it locally when the connection is
        // lost, hence the Local names.
        r = sd_bus_match_signal(bus, &connection->disconnectedSlot_, "org.freedesktop.DBus.Local",
                                "/org/freedesktop/DBus/Local", "org.freedesktop.DBus.Local",
                                "Disconnected", onDisconnected, connection.get());
    }
    if (r < 0) {
        setBusError(error, r);
        return nullptr;
    }
    return connection;
}

std::unique_ptr<BusConnection> BusConnection::openSystem(RunLoop& loop, Error* error) {
    sd_bus* bus = nullptr;
    const int r = sd_bus_open_system(&bus);
    if (r < 0) {
        setBusError(error, r);
        return nullptr;
    }
    return attach(bus, &loop, error);
}

// Has no loop behind it, so incoming messages are read only while a call on this connection is in
// progress.
std::unique_ptr<BusConnection> BusConnection::openSystemForCalls(Error* error) {
    sd_bus* bus = nullptr;
    const int r = sd_bus_open_system(&bus);
    if (r < 0) {
        setBusError(error, r);
        return nullptr;
    }
    return attach(bus, nullptr, error);
}

std::unique_ptr<BusConnection> BusConnection::openAddress(const std::string& address, RunLoop& loop,
                                                          Error* error) {
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    // Until attach() takes the bus over, each failure has to release it here.
    if (r < 0) {
        setBusError(error, r);
        return nullptr;
    }
    // The chain stops at the first negative result and leaves it in r. Bus client mode must be set
    // before the start: it makes sd-bus say Hello to the daemon, which is how the connection gets
    // the unique name attach() asks for.
    if ((r = sd_bus_set_address(bus, address.c_str())) < 0 ||
        (r = sd_bus_set_bus_client(bus, 1)) < 0 || (r = sd_bus_start(bus)) < 0) {
        sd_bus_unref(bus);
        setBusError(error, r);
        return nullptr;
    }
    return attach(bus, &loop, error);
}

// Asks the bus daemon and waits for the answer. A name without an owner and a failed call both
// give an empty string.
std::string BusConnection::nameOwner(std::string_view name) const {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const std::string wanted(name);
    const char* unique = nullptr;
    std::string owner;
    if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetNameOwner", &error, &reply, "s",
                           wanted.c_str()) >= 0 &&
        sd_bus_message_read(reply, "s", &unique) > 0) {
        // unique points into the reply, so it is copied before the reply is released.
        owner = unique;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return owner;
}

bool BusConnection::registerName(std::string_view name, Error* error) {
    const std::string n(name);
    // No flags: neither queue behind the owner nor replace it, and let nobody replace us.
    const int r = sd_bus_request_name(bus_, n.c_str(), 0);
    // -EALREADY means this connection already owns the name, so registering twice succeeds. A name
    // owned by another connection gives -EEXIST and fails.
    if (r < 0 && r != -EALREADY) {
        setBusError(error, r);
        return false;
    }
    return true;
}

// Returns an empty Export when sd-bus refuses the object. The caller can tell by its empty path(),
// and must keep a good one for as long as the object is to answer.
BusConnection::Export BusConnection::exportObject(std::string path, std::string interface,
                                                  std::vector<ExportedMethod> methods,
                                                  BusExportOptions options) {
    Export result;
    auto table = std::make_unique<Export::Table>();
    table->connection = this;
    table->knowCallersFirst = options.knowCallersFirst;
    table->path = std::move(path);
    table->interface = std::move(interface);
    table->methods = std::move(methods);
    std::vector<bus::MethodSpec> signatures;
    // The document is made from the same signatures that run() checks against, so what is
    // announced and what is accepted cannot drift apart.
    for (const auto& method : table->methods) {
        signatures.push_back(method.signature);
    }
    table->introspection = bus::introspectionDocument(
        bus::standardInterfaces() + bus::introspectionInterface(table->interface, signatures));
    if (sd_bus_add_object(bus_, &table->slot, table->path.c_str(), &Export::Table::onMessage,
                          table.get()) < 0) {
        return result;
    }
    // Taken only after the object was added. A table that failed has null in both bus and slot,
    // which its destructor can pass to the unref functions.
    table->bus = sd_bus_ref(bus_);
    result.table_ = std::move(table);
    return result;
}

void BusConnection::disconnected() {
    NotificationCenter::defaultCenter().post(BusConnectionDidDisconnectNotification, this, {});
}

void BusConnection::flush() {
    sd_bus_flush(bus_);
}

// The name travels as a std::string inside the std::any, so an observer has to cast to exactly
// that type.
void BusConnection::connectionDied(const std::string& uniqueName) {
    NotificationCenter::defaultCenter().post(NSConnectionDidDieNotification, this, {},
                                             std::any(uniqueName));
}

namespace {

// Lives on the stack of waitServing(), which must not return while onReply() can still write to
// it.
struct PendingReply {
    bool done = false;
    MessagePtr reply;
};

int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* pending = static_cast<PendingReply*>(userdata);
    // The message is only lent to the callback, so a reference keeps it for the waiting function.
    // Error replies arrive here too; call() sorts them out.
    pending->reply.reset(sd_bus_message_ref(m));
    pending->done = true;
    return 1;
}

}  // namespace

// Sends request and processes the connection until its reply is in, so handlers for other incoming
// calls can run before this returns. Zero means that some reply came, even an error reply; a
// negative value means that sending or the connection failed.
int BusConnection::waitServing(sd_bus_message* request, sd_bus_message** reply) {
    PendingReply pending;
    sd_bus_slot* raw = nullptr;
    // A time-out of 0 selects the connection's default, the one setCallTimeout() sets. When it
    // runs out, sd-bus passes an error message to onReply(), which ends the loop as well.
    int r = sd_bus_call_async(bus_, &raw, request, onReply, &pending, 0);
    if (r < 0) {
        return r;
    }
    // Declared after pending and so destroyed before it: no callback can reach pending once it is
    // gone.
    const SlotPtr slot(raw);  // cancels the call if we leave early
    while (!pending.done) {
        r = sd_bus_process(bus_, nullptr);
        if (r < 0) {
            return r;
        }
        // A positive result means that work was done and more may be queued, so waiting is right
        // only after 0. Sleeping earlier could leave a message that was already read lying in the
        // queue.
        if (r == 0 && !pending.done) {
            r = sd_bus_wait(bus_, UINT64_MAX);
            if (r < 0) {
                return r;
            }
        }
    }
    *reply = pending.reply.release();
    return 0;
}

namespace {

// A method call of method on target carrying arguments, or the negative errno (-EINVAL for
// a bad target or arguments of the wrong kinds) with nothing made.
int newMethodCall(sd_bus* bus, const RemoteReference& target, std::string_view interface,
                  const bus::MethodSpec& method, const std::vector<bus::Argument>& arguments,
                  MessagePtr& request) {
    // Refused before sd-bus sees it; call() turns this -EINVAL into an InvalidArgs error.
    if (target.uniqueName.empty() || target.objectPath.empty() ||
        !bus::kindsMatch(arguments, method.in)) {
        return -EINVAL;
    }
    const std::string iface(interface);
    const std::string member(method.name);
    sd_bus_message* raw = nullptr;
    int r =
        sd_bus_message_new_method_call(bus, &raw, target.uniqueName.c_str(),
                                       target.objectPath.c_str(), iface.c_str(), member.c_str());
    if (r < 0) {
        return r;
    }
    // Owned from here on, so a failed append frees it. request is set only once the message is
    // complete.
    MessagePtr made(raw);
    if ((r = bus::appendArguments(made.get(), arguments)) < 0) {
        return r;
    }
    request = std::move(made);
    return 0;
}

}  // namespace

Expected<std::vector<bus::Argument>> BusConnection::call(
    const RemoteReference& target, std::string_view interface, const bus::MethodSpec& method,
    const std::vector<bus::Argument>& arguments) {
    const std::string member(method.name);
    MessagePtr request;
    int r = newMethodCall(bus_, target, interface, method, arguments, request);
    if (r == -EINVAL) {
        return bus::callError(std::string(kBusErrorInvalidArgs), "bad call target or arguments",
                              EINVAL);
    }
    if (r < 0) {
        return localFailure(r, "cannot make the call");
    }
    MessagePtr reply;
    // sd_bus_process() refuses to run inside itself. While a handler is running there is a current
    // message, so a call made from a handler falls back to the plain blocking call.
    if (servesWhileWaiting_ && sd_bus_get_current_message(bus_) == nullptr) {
        sd_bus_message* replyRaw = nullptr;
        r = waitServing(request.get(), &replyRaw);
        reply.reset(replyRaw);
        if (r < 0) {
            return localFailure(r, "the connection broke");
        }
    } else {
        ScopedBusError error;
        sd_bus_message* replyRaw = nullptr;
        r = sd_bus_call(bus_, request.get(), 0, &error.error, &replyRaw);
        reply.reset(replyRaw);
        if (r < 0) {
            // An error that has a name is passed on with it, so bus::errorName() can return it;
            // without one the failure is reported as local.
            if (sd_bus_error_is_set(&error.error)) {
                return replyFailure(error.error, member);
            }
            return localFailure(r, member);
        }
    }
    // sd_bus_call() reports an error reply as a failure, but waitServing() returns it as an
    // ordinary message. This check catches that second case before the results are read.
    if (const sd_bus_error* e = sd_bus_message_get_error(reply.get())) {
        return replyFailure(*e, member);
    }
    auto results = bus::readArguments(reply.get(), method.out);
    if (!results) {
        // EBADMSG tells a reply of the wrong kinds from the EINVAL given above for bad arguments,
        // as both carry the same error name.
        return bus::callError(std::string(kBusErrorInvalidArgs), "unexpected reply to " + member,
                              EBADMSG);
    }
    return std::move(*results);
}

// Affects calls that use the connection's default, as call() does both ways. callAsync() passes
// its own value and is not touched.
void BusConnection::setCallTimeout(std::chrono::microseconds timeout) {
    sd_bus_set_method_call_timeout(bus_, static_cast<std::uint64_t>(timeout.count()));
}

// Sets the default for messages made from now on. The receiving side reads the flag with
// allowsInteractiveAuthorization().
void BusConnection::setAllowsInteractiveAuthorization(bool allowed) {
    sd_bus_set_allow_interactive_authorization(bus_, allowed ? 1 : 0);
}

// What a call in flight needs when its reply comes. The result kinds and the member name are
// copies, so the MethodSpec given to callAsync() need not outlive that call.
struct BusConnection::PendingCall::State {
    sd_bus* bus = nullptr;  // a reference, so that the slot can go after the connection
    sd_bus_slot* slot = nullptr;
    std::vector<bus::Kind> out;
    std::string member;
    ReplyHandler handler;

    ~State() {
        // Releasing the slot cancels a call still in flight, so its handler does not run after the
        // PendingCall is destroyed.
        sd_bus_slot_unref(slot);
        sd_bus_unref(bus);
    }

    static int onReply(sd_bus_message* m, void* userdata, sd_bus_error*);
};

int BusConnection::PendingCall::State::onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* state = static_cast<State*>(userdata);
    // The handler may destroy the PendingCall, and with it this state: nothing here is
    // touched after the handler has started.
    ReplyHandler handler = std::move(state->handler);
    CallOutcome outcome;
    if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
        // The flag separates an error from the bus daemon itself, such as an unknown service, from
        // one the peer sent.
        outcome = BusError{e->name ? e->name : "error", e->message ? e->message : state->member,
                           fromBusDaemon(m)};
    } else if (auto results = bus::readArguments(m, state->out)) {
        outcome = std::move(*results);
    } else {
        outcome =
            BusError{std::string(kBusErrorInvalidArgs), "unexpected reply to " + state->member};
    }
    if (handler) {
        handler(std::move(outcome));
    }
    return 1;
}

BusConnection::PendingCall::PendingCall() = default;
BusConnection::PendingCall::PendingCall(PendingCall&&) noexcept = default;
BusConnection::PendingCall& BusConnection::PendingCall::operator=(PendingCall&&) noexcept = default;
BusConnection::PendingCall::~PendingCall() = default;

// On failure the returned PendingCall is empty, the handler is never run, and error, if given,
// says why. On success the caller must keep the PendingCall, since destroying it cancels the call.
BusConnection::PendingCall BusConnection::callAsync(const RemoteReference& target,
                                                    std::string_view interface,
                                                    const bus::MethodSpec& method,
                                                    const std::vector<bus::Argument>& arguments,
                                                    ReplyHandler handler, BusError* error) {
    PendingCall call;
    MessagePtr request;
    int r = newMethodCall(bus_, target, interface, method, arguments, request);
    // Made before sending because sd-bus gets its address as userdata. Moving the PendingCall
    // later does not move the state.
    auto state = std::make_unique<PendingCall::State>();
    if (r >= 0) {
        state->out = bus::kindsOf(method.out);
        state->member = std::string(method.name);
        state->handler = std::move(handler);
        // UINT64_MAX: no time-out of the library's own (see the header).
        r = sd_bus_call_async(bus_, &state->slot, request.get(), &PendingCall::State::onReply,
                              state.get(), UINT64_MAX);
    }
    if (r < 0) {
        if (error != nullptr) {
            *error = BusError{
                r == -EINVAL ? std::string(kBusErrorInvalidArgs) : std::string(kBusErrorFailed),
                std::string("cannot send ") + std::string(method.name) + ": " + std::strerror(-r)};
        }
        return call;
    }
    state->bus = sd_bus_ref(bus_);
    call.state_ = std::move(state);
    return call;
}

std::optional<uid_t> BusConnection::connectionUnixUser(const std::string& uniqueName) {
    // A caller the registry already knows is answered without a round trip to the bus daemon.
    if (const CallerCredentials* known = callers_->find(uniqueName)) {
        return known->uid;
    }
    // Not a caller: asked, but not kept (nothing would tell when it leaves).
    ScopedBusError error;
    sd_bus_message* raw = nullptr;
    // The bus daemon records the peer credentials of the socket at connection time, so the
    // answer cannot be changed by the caller afterwards (unlike a look at /proc).
    const int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "GetConnectionUnixUser", &error.error,
                                     &raw, "s", uniqueName.c_str());
    // Null when the call failed; r is tested first below, so a missing reply is not read.
    const MessagePtr reply(raw);
    std::uint32_t uid = 0;
    if (r < 0 || sd_bus_message_read(reply.get(), "u", &uid) <= 0) {
        return std::nullopt;
    }
    return static_cast<uid_t>(uid);
}
