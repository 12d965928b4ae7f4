// The daemon's calls to objects in its clients (observers, callback proxies), sent without
// ever waiting for a client: each target has its own FIFO, and a slow or silent target
// costs bounded memory and bounded time and never delays another.
//
// A message goes out once its target has fewer than kWindow calls unanswered, the target's
// user (the uid of its connection on the bus) fewer than kMaxInFlightPerUser, the queue fewer
// than kMaxInFlight, and the connection's reply budget (PendingReplyBudget.h) has a place:
// the Notification share, or for root's connections and the installing client's (own
// connections, setOwnConnection) the OwnNotification share first, whose reserve no other
// call can take. Targets with something to send take turns, one message each. A target
// fails, and is forgotten with its backlog, when
//   - a post would take its backlog past kMaxBacklog (post answers false; a message that
//     only tells the latest state, such as progress, instead takes the place of the one
//     queued last once the target is half its backlog behind, if that one was such too),
//   - a call to it gets an error reply (the callee left, refused, broke), or
//   - a call to it stays unanswered for kReplyTimeout;
// the last two are reported to the failure handler, on the loop, never from inside post. A
// call the bus itself refused for its bound on pending replies (LimitsExceeded from
// org.freedesktop.DBus) never reached the target: it is sent again a little later, first of
// the target's backlog, and costs the target nothing.
//
// The bus keeps each call pending until the callee answers or leaves the bus, and counts it
// against the daemon's connection (dbus-daemon's max_replies_per_connection, 128 on a stock
// system bus; past it every call is refused at once). So a call still counts here, and keeps
// its place of the budget, after its target was forgotten, until it is answered or
// connectionLeft is told that the callee left: a user's silent observers hold at most
// kMaxInFlightPerUser of the budget, whatever they do.
//
// Threading: the thread of the connection and of the run loop current when the queue was
// made (the main thread). The failure handler may call back into the queue.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bus/BusConnection.h"
#include "platform/bus/RemoteReference.h"
#include "platform/loop/RunLoop.h"

class DTNotificationQueue {
  public:
    // Messages queued and not yet sent, per target.
    static constexpr std::size_t kMaxBacklog = 256;
    // How long a target may leave a call unanswered.
    static constexpr std::chrono::seconds kReplyTimeout{5};
    // Calls unanswered per target; enough for a registration's replay to go out before the
    // registration's own reply.
    static constexpr std::size_t kWindow = 8;
    // Calls unanswered per user, and in all (the budget's two notification shares).
    static constexpr std::size_t kMaxInFlightPerUser = 16;
    static constexpr std::size_t kMaxInFlight = 80;
    // How long a call the bus refused waits before it is sent again.
    static constexpr std::chrono::milliseconds kBusRetryDelay{100};

    // The user of a connection the bus could not name.
    static constexpr uid_t kUnknownUser = static_cast<uid_t>(-1);

    struct Limits {
        std::size_t backlog = kMaxBacklog;
        std::chrono::microseconds replyTimeout = kReplyTimeout;
        std::size_t window = kWindow;
        std::size_t inFlightPerUser = kMaxInFlightPerUser;
        std::size_t inFlight = kMaxInFlight;
    };

    // One call, made alike on every target it is posted to (bus::request<Method>).
    using Message = bus::Request;

    using FailureHandler = std::function<void(const RemoteReference& target)>;

    DTNotificationQueue(BusConnection& connection, FailureHandler onFailure);
    DTNotificationQueue(BusConnection& connection, FailureHandler onFailure, Limits limits);
    DTNotificationQueue(const DTNotificationQueue&) = delete;
    DTNotificationQueue& operator=(const DTNotificationQueue&) = delete;
    ~DTNotificationQueue();

    // What a message tells: a Note is heard once each; a LatestState (progress) only says
    // where something stands, so a newer one may take the place of one not yet sent.
    enum class Telling { Note, LatestState };

    // Queues message for target, a connection of user, after everything queued for it
    // before, and sends what the limits allow. False, and nothing queued, when the target's
    // backlog is full.
    bool post(const RemoteReference& target, uid_t user, std::shared_ptr<const Message> message,
              Telling telling = Telling::Note);
    // Nothing more goes to target; what is queued for it is dropped.
    void remove(const RemoteReference& target);
    // The connection of the client whose install or uninstall runs (empty: none): its
    // targets, like root's, draw on the budget's own share.
    void setOwnConnection(std::string connection) { ownConnection_ = std::move(connection); }
    // The connection left the bus: every target on it is removed, and its unanswered calls
    // stop counting (the bus has dropped them too).
    void connectionLeft(const std::string& connection);

    // Calls unanswered, those of removed targets included; in all, or of one user.
    std::size_t inFlight() const { return calls_.size(); }
    std::size_t inFlight(uid_t user) const {
        const auto it = users_.find(user);
        return it == users_.end() ? 0 : it->second.inFlight;
    }
    // Messages queued for target and not yet sent.
    std::size_t backlog(const RemoteReference& target) const;
    // Nothing queued and nothing unanswered.
    bool isIdle() const { return calls_.empty() && targets_.empty(); }

  private:
    struct Target;
    struct User {
        std::size_t inFlight = 0;
        std::list<Target*> parked;  // targets with something to send, waiting for a slot
    };
    struct Call {
        std::weak_ptr<Target> target;  // expired once the target is removed
        uid_t user;
        std::string connection;
        std::chrono::steady_clock::time_point deadline;
        std::shared_ptr<const Message> message;  // sent again when the bus refused it
        PendingReplyBudget::Token token;
        BusConnection::PendingCall pending;
    };

    void schedule(Target& target);
    std::optional<PendingReplyBudget::Token> takeToken(const Target& target);
    void wake();
    void retryLater();
    void unlink(Target& target);
    void forget(Target& target);
    void forgetIfIdle(Target& target);
    void release(uid_t user);
    bool send(Target& target, PendingReplyBudget::Token token);
    // Sends what the limits allow; the targets whose send failed.
    std::vector<RemoteReference> pump();
    void replied(std::uint64_t id, const CallOutcome& outcome);
    void timerFired();
    void armTimer();
    void report(std::vector<RemoteReference> failed);
    void reportLater(std::vector<RemoteReference> failed);

    BusConnection& connection_;
    RunLoop& loop_;
    FailureHandler onFailure_;
    Limits limits_;
    std::map<RemoteReference, std::shared_ptr<Target>> targets_;
    std::list<Target*> ready_;    // round robin over targets that may send now
    std::list<Target*> starved_;  // ready, but the budget had no place for them
    std::string ownConnection_;
    std::map<uid_t, User> users_;
    std::map<std::uint64_t, Call> calls_;  // in sending order, hence in deadline order
    std::uint64_t nextCall_ = 0;
    EventSource timer_;
    std::vector<RemoteReference> failedLater_;
    EventSource reportLater_;
    EventSource retry_;
    PendingReplyBudget::Waiter budgetWaiter_;
};
