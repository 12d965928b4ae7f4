/*
 * Moves targets between a ready list, a parked list per user and a starved list, while pump()
 * turns ready targets into asynchronous calls until a limit stops it. Posts, replies, departures
 * and freed budget places all end in pump(). A target is in at most one list, and the lists hold
 * raw pointers, so it must be unlinked before targets_ lets go of it. Calls live apart in calls_
 * under a rising id and hold their target weakly, so they still count for their user once the
 * target is forgotten.
 */
#include "service/DTNotificationQueue.h"

#include <algorithm>
#include <deque>
#include <utility>

// Place None means that no list holds the target: its backlog is empty or its window is full, and
// the next post or reply schedules it. position may be used only while place is something else.
struct DTNotificationQueue::Target {
    enum class Place { None, Ready, Parked, Starved };

    RemoteReference reference;
    uid_t user;
    std::deque<std::shared_ptr<const Message>> backlog;
    bool lastTellsState = false;  // the backlog's last message is a LatestState
    std::size_t inFlight = 0;
    Place place = Place::None;
    std::list<Target*>::iterator position;  // in ready_, starved_ or its user's parked list
};

DTNotificationQueue::DTNotificationQueue(BusConnection& connection, FailureHandler onFailure)
    : DTNotificationQueue(connection, std::move(onFailure), Limits{}) {}

DTNotificationQueue::DTNotificationQueue(BusConnection& connection, FailureHandler onFailure,
                                         Limits limits)
    : connection_(connection),
      loop_(RunLoop::current()),
      onFailure_(std::move(onFailure)),
      limits_(limits),
      budgetWaiter_(connection.replyBudget().onRelease([this] { wake(); })) {}

DTNotificationQueue::~DTNotificationQueue() = default;

bool DTNotificationQueue::post(const RemoteReference& target, uid_t user,
                               std::shared_ptr<const Message> message, Telling telling) {
    auto& entry = targets_[target];
    if (!entry) {
        entry = std::make_shared<Target>();
        entry->reference = target;
        entry->user = user;
    }
    const bool tellsState = telling == Telling::LatestState;
    // Far behind: the newest state replaces the one still queued, so that a target slowed
    // for a moment hears where things stand, and the end, instead of failing.
    if (tellsState && entry->lastTellsState && !entry->backlog.empty() &&
        entry->backlog.size() >= std::max<std::size_t>(limits_.backlog / 2, 1)) {
        entry->backlog.back() = std::move(message);
        return true;
    }
    if (entry->backlog.size() >= limits_.backlog) {
        return false;
    }
    entry->backlog.push_back(std::move(message));
    entry->lastTellsState = tellsState;
    schedule(*entry);
    // The caller may be walking its own registry: failures wait for the loop.
    reportLater(pump());
    // entry may be gone by now, as pump() forgets a target whose send failed. True means only that
    // the message was accepted; such a failure still reaches the handler later.
    return true;
}

void DTNotificationQueue::remove(const RemoteReference& target) {
    if (const auto it = targets_.find(target); it != targets_.end()) {
        forget(*it->second);
    }
}

void DTNotificationQueue::connectionLeft(const std::string& connection) {
    // Collected first, because forget() erases from targets_ and would break the walk over it.
    std::vector<Target*> leaving;
    for (const auto& [reference, target] : targets_) {
        if (reference.uniqueName == connection) {
            leaving.push_back(target.get());
        }
    }
    for (Target* target : leaving) {
        forget(*target);
    }
    for (auto it = calls_.begin(); it != calls_.end();) {
        if (it->second.connection == connection) {
            const uid_t user = it->second.user;
            it = calls_.erase(it);  // cancels the call: no reply will come
            release(user);
        } else {
            ++it;
        }
    }
    reportLater(pump());
}

std::size_t DTNotificationQueue::backlog(const RemoteReference& target) const {
    const auto it = targets_.find(target);
    return it == targets_.end() ? 0 : it->second->backlog.size();
}

// MARK: - Scheduling

void DTNotificationQueue::schedule(Target& target) {
    // A target already in a list is left where it is, so calling this twice never links it twice.
    // Joining at the end is what makes the targets take turns.
    if (target.place != Target::Place::None || target.backlog.empty() ||
        target.inFlight >= limits_.window) {
        return;
    }
    target.position = ready_.insert(ready_.end(), &target);
    target.place = Target::Place::Ready;
}

void DTNotificationQueue::unlink(Target& target) {
    if (target.place == Target::Place::Ready) {
        ready_.erase(target.position);
    } else if (target.place == Target::Place::Starved) {
        starved_.erase(target.position);
    } else if (target.place == Target::Place::Parked) {
        users_[target.user].parked.erase(target.position);
    }
    target.place = Target::Place::None;
}

void DTNotificationQueue::forget(Target& target) {
    // The list entry has to go first: it is a raw pointer to what the erase below destroys.
    unlink(target);
    const uid_t user = target.user;
    // Destroys target; its calls still count until they are answered.
    targets_.erase(target.reference);
    // The user's record stays while calls are unanswered, since release() must still find the
    // count.
    if (const auto it = users_.find(user);
        it != users_.end() && it->second.inFlight == 0 && it->second.parked.empty()) {
        users_.erase(it);
    }
}

void DTNotificationQueue::forgetIfIdle(Target& target) {
    if (target.backlog.empty() && target.inFlight == 0) {
        forget(target);
    }
}

void DTNotificationQueue::release(uid_t user) {
    const auto it = users_.find(user);
    if (it == users_.end()) {
        return;
    }
    User& entry = it->second;
    if (entry.inFlight > 0) {
        --entry.inFlight;
    }
    // A slot is free: the user's waiting targets take their turns again.
    while (!entry.parked.empty()) {
        // Every parked target is let go though only one slot came free. With a limit of 16 and
        // three parked targets, one reply lowers the count to 15; pump() then sends for the first
        // that gets a budget place and parks the others again.
        Target* target = entry.parked.front();
        entry.parked.pop_front();
        target->place = Target::Place::None;
        schedule(*target);
    }
    if (entry.inFlight == 0) {
        users_.erase(it);
    }
}

std::vector<RemoteReference> DTNotificationQueue::pump() {
    std::vector<RemoteReference> failed;
    // Each round takes one target out of ready_ and either sends one message, moves the target to
    // a waiting list or forgets it, so the loop ends.
    while (calls_.size() < limits_.inFlight && !ready_.empty()) {
        Target& target = *ready_.front();
        ready_.pop_front();
        target.place = Target::Place::None;
        User& user = users_[target.user];
        // Tested before a token is taken, so that a user at the limit uses up no place of the
        // budget.
        if (user.inFlight >= limits_.inFlightPerUser) {
            target.position = user.parked.insert(user.parked.end(), &target);
            target.place = Target::Place::Parked;
            continue;
        }
        auto token = takeToken(target);
        if (!token) {
            // Others may still have a place of their own (root's, the installing client's).
            target.position = starved_.insert(starved_.end(), &target);
            target.place = Target::Place::Starved;
            continue;
        }
        if (!send(target, std::move(*token))) {
            failed.push_back(target.reference);
            forget(target);
            continue;
        }
        schedule(target);
    }
    return failed;
}

std::optional<PendingReplyBudget::Token> DTNotificationQueue::takeToken(const Target& target) {
    PendingReplyBudget& budget = connection_.replyBudget();
    if (target.user == 0 ||
        (!ownConnection_.empty() && target.reference.uniqueName == ownConnection_)) {
        // When the own share has no place, the call still competes for the common one below.
        if (auto own = budget.take(PendingReplyBudget::Purpose::OwnNotification)) {
            return own;
        }
    }
    return budget.take(PendingReplyBudget::Purpose::Notification);
}

// Places came back: the starved targets go first.
void DTNotificationQueue::wake() {
    // Taken from the back and put at the front, which keeps their order: starved A, B and ready C
    // become A, B, C.
    while (!starved_.empty()) {
        Target* target = starved_.back();
        starved_.pop_back();
        target->position = ready_.insert(ready_.begin(), target);
        target->place = Target::Place::Ready;
    }
    reportLater(pump());
}

void DTNotificationQueue::retryLater() {
    // One timer serves all refused calls; those refused while it runs wait for the same wake().
    if (!retry_) {
        retry_ = loop_.after(std::chrono::duration_cast<std::chrono::microseconds>(kBusRetryDelay),
                             [this] {
                                 // Emptying retry_ before wake() lets a new refusal arm the timer
                                 // again.
                                 const EventSource fired = std::move(retry_);
                                 wake();
                             });
    }
}

bool DTNotificationQueue::send(Target& target, PendingReplyBudget::Token token) {
    std::shared_ptr<const Message> message = target.backlog.front();
    const std::uint64_t id = nextCall_++;
    // The handler captures the id and not the target, which may be forgotten before the answer
    // comes; replied() looks the id up.
    auto pending = connection_.callAsync(target.reference, *message,
                                         [this, id](CallOutcome outcome) { replied(id, outcome); });
    if (!pending) {
        return false;
    }
    // Dropped from the backlog only once the bus connection has taken the call.
    target.backlog.pop_front();
    if (target.backlog.empty()) {
        target.lastTellsState = false;
    }
    ++target.inFlight;
    ++users_[target.user].inFlight;
    // Ids rise and the time-out is the same for each call, so the map's order by id is also the
    // order of deadlines that armTimer() and timerFired() rely on.
    calls_.emplace(id, Call{targets_.at(target.reference), target.user, target.reference.uniqueName,
                            std::chrono::steady_clock::now() + limits_.replyTimeout,
                            std::move(message), std::move(token), std::move(pending)});
    armTimer();
    return true;
}

// MARK: - Replies and time-outs

void DTNotificationQueue::replied(std::uint64_t id, const CallOutcome& outcome) {
    const auto it = calls_.find(id);
    if (it == calls_.end()) {
        return;
    }
    // The PendingCall goes with the entry; its reply handler, running now, is not touched.
    const std::shared_ptr<Target> target = it->second.target.lock();
    const uid_t user = it->second.user;
    std::shared_ptr<const Message> message = std::move(it->second.message);
    // The entry's token and the user's slot are given back before pump() runs below, so that it
    // can use them.
    calls_.erase(it);
    release(user);
    std::vector<RemoteReference> failed;
    const auto* error = std::get_if<BusError>(&outcome);
    // forget() only drops the map's pointer, so a target can outlive its registration while a
    // local holds it; the lookup asks whether it is still registered.
    if (target && targets_.contains(target->reference)) {
        --target->inFlight;
        // Putting the message back skips the backlog limit: 256 queued messages become 257, and
        // post() refuses more until the backlog is below the limit.
        if (error != nullptr && error->isBusLimit()) {
            // The callee never saw it: first again, a little later.
            target->backlog.push_front(std::move(message));
            if (target->backlog.size() == 1) {
                target->lastTellsState = false;  // sent once already: never replaced
            }
            // release() may just have put the target in ready_. In starved_ it is passed over by
            // the pump() below, which would otherwise repeat the refused call at once.
            unlink(*target);
            target->position = starved_.insert(starved_.end(), target.get());
            target->place = Target::Place::Starved;
            retryLater();
        } else if (error != nullptr) {
            failed.push_back(target->reference);
            forget(*target);
        } else {
            schedule(*target);
            forgetIfIdle(*target);
        }
    }
    auto more = pump();
    failed.insert(failed.end(), more.begin(), more.end());
    report(std::move(failed));
}

void DTNotificationQueue::armTimer() {
    // A timer already set fires no later than a newer call's deadline. It is not cancelled when
    // its call is answered: it fires, finds nothing overdue and is set for the next call.
    if (timer_) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [id, call] : calls_) {
        // A call whose target was forgotten has nobody left to fail, so it sets no timer.
        if (!call.target.expired()) {
            const auto delay =
                std::chrono::duration_cast<std::chrono::microseconds>(call.deadline - now);
            // A deadline already 3 ms past would give a negative delay; it becomes 0 and fires on
            // the loop.
            timer_ = loop_.after(std::max(delay, std::chrono::microseconds(0)),
                                 [this] { timerFired(); });
            return;
        }
    }
}

void DTNotificationQueue::timerFired() {
    const EventSource fired = std::move(timer_);  // released once this callback returns
    const auto now = std::chrono::steady_clock::now();
    std::vector<RemoteReference> failed;
    for (const auto& [id, call] : calls_) {
        // Later entries have later deadlines, so the first one not yet due ends the search.
        if (call.deadline > now) {
            break;
        }
        // Two overdue calls of one target report it once: forgetting it at the first leaves the
        // second with an expired pointer. The calls themselves stay in calls_ and keep counting.
        if (const auto target = call.target.lock()) {
            failed.push_back(target->reference);
            forget(*target);
        }
    }
    armTimer();
    report(std::move(failed));
}

// Walks a list of its own, taken by value, because the handler may call back into the queue and
// change its members.
void DTNotificationQueue::report(std::vector<RemoteReference> failed) {
    for (const auto& target : failed) {
        if (onFailure_) {
            onFailure_(target);
        }
    }
}

void DTNotificationQueue::reportLater(std::vector<RemoteReference> failed) {
    if (failed.empty()) {
        return;
    }
    failedLater_.insert(failedLater_.end(), failed.begin(), failed.end());
    // Failures that arrive before the timer fires join the same report.
    if (!reportLater_) {
        reportLater_ = loop_.after(std::chrono::microseconds(0), [this] {
            const EventSource fired = std::move(reportLater_);
            // The list is emptied before the handlers run, so failures they cause gather in a
            // fresh list with a timer of their own.
            report(std::exchange(failedLater_, {}));
        });
    }
}
