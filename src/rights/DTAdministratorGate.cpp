/*
 * Decides whether a bus caller may perform an administrator's operation, asking polkit for
 * everyone but root. authorize answers root, unidentified callers and calls beyond the limits at
 * once; the rest wait in callers_, where a caller's calls are settled one at a time, in order of
 * arrival. The first goes through enter, pump and sendCheck to polkit; answered then queues it
 * again, moves it on to a password prompt or hands it to decide, which runs the handler and starts
 * the next. The turn lists share the places between users, and callerLeft drops what a departed
 * caller had waiting.
 */
#include "rights/DTAdministratorGate.h"

#include <algorithm>
#include <utility>

namespace {

using Outcome = PolkitAuthority::Outcome;
using Purpose = PendingReplyBudget::Purpose;

// How long a check the bus would not pass on waits before it is sent again.
constexpr std::chrono::milliseconds kRetryDelay{100};

// Words the refusal for a verdict that did not grant. answered keeps Granted and TryLater away
// from here, so the empty error at the end is not sent as a refusal.
BusError refusalFor(const PolkitAuthority::Verdict& verdict, const std::string& action,
                    const std::string& operation, bool prompted) {
    switch (verdict.outcome) {
        case Outcome::Granted:
        case Outcome::TryLater:
            break;
        case Outcome::Unavailable:
            // Unavailable covers two cases: a prompt nobody completed in time, and a polkit that
            // could not be asked. The caller is told which.
            if (prompted && verdict.timedOut) {
                return {std::string(kBusErrorAccessDenied),
                        "the authentication for \"" + action +
                            "\" was not completed in time: not allowed to " + operation};
            }
            return {std::string(kBusErrorAccessDenied),
                    "polkit is not running: only root may " + operation};
        case Outcome::NeedsInteraction:
            // An error name of its own, not AccessDenied: the same call can succeed when sent
            // again with interaction allowed.
            return {std::string(PolkitAuthority::kInteractiveAuthorizationRequired),
                    operation + " needs authentication for \"" + action +
                        "\", and the call did not allow a password prompt"};
        case Outcome::Dismissed:
            return {std::string(kBusErrorAccessDenied), "the authentication for \"" + action +
                                                            "\" was dismissed: not allowed to " +
                                                            operation};
        case Outcome::Refused:
            return {std::string(kBusErrorAccessDenied),
                    "polkit refused \"" + action + "\": not allowed to " + operation +
                        (verdict.detail.empty() ? "" : " (" + verdict.detail + ")")};
    }
    return {};
}

BusError limits(const std::string& why) {
    return {std::string(kBusErrorLimitsExceeded), why};
}

}  // namespace

// One call waiting for its decision. The id tells it from a later call of the same bus name, the
// token is its place in the reply budget while a check is out, and cancellationId is empty except
// while a prompt is open.
struct DTAdministratorGate::Pending {
    std::uint64_t id = 0;
    Request request;
    CallerCredentials caller;
    Handler handler;
    Stage stage = Stage::Queued;
    PolkitAuthority::Check check;
    PendingReplyBudget::Token token;
    std::string cancellationId;
};

DTAdministratorGate::DTAdministratorGate(BusConnection& connection)
    : connection_(connection),
      polkit_(connection.bus()),
      budgetWaiter_(connection.replyBudget().onRelease([this] { pump(); })) {}

DTAdministratorGate::~DTAdministratorGate() {
    for (auto& [name, caller] : callers_) {
        // Looking at the front call is enough: a caller's later calls stay Queued and have nothing
        // open at polkit.
        if (!caller.calls.empty() && caller.calls.front()->stage == Stage::Prompting) {
            polkit_.cancel(caller.calls.front()->cancellationId);
        }
    }
}

void DTAdministratorGate::authorize(const IncomingCall& call, Request request, Handler handler) {
    Decision decision;
    decision.caller = call.callerCredentials();
    if (!decision.caller.uid) {
        decision.refusal = {
            std::string(kBusErrorAccessDenied),
            "the bus cannot tell who is calling: not allowed to " + request.operation};
        handler(decision);
        return;
    }
    // Root passes without a question, so it can still work when polkit is not running.
    if (*decision.caller.uid == 0) {
        decision.allowed = true;
        decision.outcome = Outcome::Granted;
        handler(decision);
        return;
    }
    // Copied now, because decision.caller is moved into the pending call below.
    const std::string name = decision.caller.busName;
    const uid_t uid = *decision.caller.uid;
    auto found = callers_.find(name);
    const std::size_t ofCaller = found != callers_.end() ? found->second.calls.size() : 0;
    const auto user = users_.find(uid);
    const std::size_t ofUser = user != users_.end() ? user->second.calls : 0;
    // Both limits are tested before anything is stored, so a refused call leaves no entry and no
    // count behind.
    if (ofCaller >= kMaxCallsPerCaller || ofUser >= kMaxCallsPerUser) {
        decision.refusal =
            limits(ofCaller >= kMaxCallsPerCaller ? "too many calls of this caller wait for polkit"
                                                  : "too many calls of this user wait for polkit");
        handler(decision);
        return;
    }
    auto pending = std::make_unique<Pending>();
    pending->id = ++nextCall_;
    pending->request = std::move(request);
    pending->caller = std::move(decision.caller);
    pending->handler = std::move(handler);
    if (found == callers_.end()) {
        found = callers_.emplace(name, Caller{uid, {}}).first;
    }
    found->second.calls.push_back(std::move(pending));
    ++users_[uid].calls;
    ++waiting_;
    // A call that finds others of its caller ahead stays Queued; decide starts it when its turn
    // comes.
    if (found->second.calls.size() == 1) {
        enter(name, Stage::Check);
    }
}

// The one call of a caller that may be with polkit, or null when the caller has none left. Look it
// up again after anything that may have run a handler.
DTAdministratorGate::Pending* DTAdministratorGate::head(const std::string& busName) {
    const auto it = callers_.find(busName);
    return it == callers_.end() || it->second.calls.empty() ? nullptr
                                                            : it->second.calls.front().get();
}

// The caller's first call now waits for a check of stage's kind.
void DTAdministratorGate::enter(const std::string& busName, Stage stage) {
    Pending* first = head(busName);
    if (first == nullptr) {
        return;
    }
    first->stage = stage;
    const uid_t uid = callers_.at(busName).user;
    User& user = users_[uid];
    auto& queue = stage == Stage::Check ? user.checks : user.prompts;
    auto& turns = stage == Stage::Check ? checkTurns_ : promptTurns_;
    // A user stands in a turn list once for as long as its queue has names, however many there
    // are. Adding it for each name would give a user with many callers more turns.
    if (queue.empty()) {
        turns.push_back(uid);
    }
    queue.push_back(busName);
    pump();
}

// A check may answer from inside sendCheck and lead back here through enter. The inner call then
// just asks for another pass, so sendCheck is not re-entered from this loop. For example, a check
// answered at once with NeedsInteraction queues a prompt; the second loop sends it, and the extra
// pass finds nothing more.
void DTAdministratorGate::pump() {
    if (pumping_) {
        pumpAgain_ = true;
        return;
    }
    pumping_ = true;
    do {
        pumpAgain_ = false;
        while (sendCheck(false)) {
        }
        while (sendCheck(true)) {
        }
    } while (pumpAgain_);
    pumping_ = false;
}

// Sends the next check of its kind, the users taking turns: false when none may go now.
bool DTAdministratorGate::sendCheck(bool prompt) {
    auto& turns = prompt ? promptTurns_ : checkTurns_;
    const std::size_t perUser = prompt ? kMaxPromptsPerUser : kMaxChecksPerUser;
    // One round at most: users at their own bound keep their turn and are passed over.
    for (std::size_t round = turns.size(); round > 0 && !turns.empty(); --round) {
        const uid_t uid = turns.front();
        turns.pop_front();
        const auto found = users_.find(uid);
        if (found == users_.end()) {
            continue;
        }
        User& user = found->second;
        auto& queue = prompt ? user.prompts : user.checks;
        if (queue.empty()) {
            continue;
        }
        // The user goes to the back with its queue untouched, and no budget place is taken for it.
        // It can send again once answered or callerLeft lowers its count.
        if ((prompt ? user.prompting : user.checking) >= perUser) {
            turns.push_back(uid);
            continue;
        }
        auto token = connection_.replyBudget().take(prompt ? Purpose::Prompt : Purpose::Check);
        if (!token) {
            // Back to the front, since it was this user's turn and nothing was sent.
            turns.push_front(uid);
            return false;  // the budget wakes the gate when places come back
        }
        const std::string name = queue.front();
        queue.pop_front();
        // One name per turn: with three checks queued for user A and one for B, the order is A, B,
        // A, A while places last. This must come before the check is sent, as an immediate answer
        // may queue the user again and would otherwise list it twice.
        if (!queue.empty()) {
            turns.push_back(uid);
        }
        Pending* pending = head(name);
        if (pending == nullptr) {
            return true;
        }
        // Stage and counts are set before polkit is asked, because answered, which lowers them,
        // may run inside the call.
        pending->stage = prompt ? Stage::Prompting : Stage::Checking;
        pending->token = std::move(*token);
        ++(prompt ? user.prompting : user.checking);
        if (prompt) {
            ++prompting_;
            pending->cancellationId = "com.zentu.pro.deploy-" + std::to_string(++nextCancellation_);
        }
        const PolkitAuthority::Question question{name, pending->request.action,
                                                 pending->request.details, prompt,
                                                 pending->cancellationId};
        // The callback finds its call by name and id, not by pointer, as the call may be gone by
        // the time of the answer.
        const std::uint64_t id = pending->id;
        auto check = polkit_.check(question, [this, name, id, prompt](const auto& verdict) {
            answered(name, id, prompt, verdict);
        });
        // An empty check has answered already, and the call may be gone.
        if (check) {
            head(name)->check = std::move(check);
        }
        return true;
    }
    return false;
}

void DTAdministratorGate::answered(const std::string& busName, std::uint64_t id, bool prompt,
                                   const PolkitAuthority::Verdict& verdict) {
    // The check of a call that is gone never answers (its Check went with it).
    Pending* pending = head(busName);
    // The name alone is not enough: the caller's first call may by now be a later one, which this
    // verdict does not concern.
    if (pending == nullptr || pending->id != id) {
        return;
    }
    const uid_t uid = callers_.at(busName).user;
    User& user = users_[uid];
    --(prompt ? user.prompting : user.checking);
    if (prompt) {
        --prompting_;
    }
    // The place goes back before the call moves on, since a retry or a prompt takes a new one in
    // sendCheck.
    pending->token.release();
    // The check may have answered from inside sendCheck; it is destroyed once it is done.
    PolkitAuthority::Check done = std::move(pending->check);
    pending->cancellationId.clear();
    if (verdict.outcome == Outcome::TryLater) {
        // Back to a waiting stage, so that callerLeft does not lower a count already lowered
        // above. The call stays first of its caller and goes to the end of the user's queue.
        pending->stage = prompt ? Stage::Prompt : Stage::Check;
        auto& queue = prompt ? user.prompts : user.checks;
        if (queue.empty()) {
            (prompt ? promptTurns_ : checkTurns_).push_back(uid);
        }
        queue.push_back(busName);
        retryLater();
        return;
    }
    // The first check never opens a dialog. A prompt follows only when polkit says authentication
    // could help and the call allows it; otherwise NeedsInteraction becomes the refusal.
    if (!prompt && verdict.outcome == Outcome::NeedsInteraction && pending->request.interactive) {
        enter(busName, Stage::Prompt);
        return;
    }
    Decision decision;
    decision.caller = pending->caller;
    decision.outcome = verdict.outcome;
    decision.allowed = verdict.outcome == Outcome::Granted;
    if (!decision.allowed) {
        decision.refusal =
            refusalFor(verdict, pending->request.action, pending->request.operation, prompt);
    }
    decide(busName, std::move(decision));
    // decide pumps only if this caller has more calls, but the place just freed may serve another
    // caller or user.
    pump();
}

// The caller's first call is decided: it is answered, and the next one goes on.
void DTAdministratorGate::decide(const std::string& busName, Decision decision) {
    auto it = callers_.find(busName);
    // The call leaves all the books before its handler runs, so a handler that calls authorize
    // again meets correct counts.
    std::unique_ptr<Pending> done = std::move(it->second.calls.front());
    it->second.calls.pop_front();
    const uid_t uid = it->second.user;
    --users_[uid].calls;
    --waiting_;
    const bool more = !it->second.calls.empty();
    if (!more) {
        callers_.erase(it);
        forgetUserIfIdle(uid);
    }
    if (done->handler) {
        done->handler(decision);
    }
    // Uses the answer from before the handler ran. If the caller had no more calls, a call made by
    // the handler got a new entry and entered by itself; entering it here would queue it twice.
    if (more) {
        enter(busName, Stage::Check);
    }
}

void DTAdministratorGate::retryLater() {
    // One timer serves all the calls put off: pump goes through the queues, whoever armed it.
    if (!retry_) {
        retry_ = RunLoop::current().after(kRetryDelay, [this] {
            // Moved out first, so that a check put off again during this pump can arm a new timer.
            const EventSource fired = std::move(retry_);
            pump();
        });
    }
}

void DTAdministratorGate::callerLeft(const std::string& busName) {
    const auto it = callers_.find(busName);
    if (it == callers_.end()) {
        return;
    }
    const uid_t uid = it->second.user;
    User& user = users_[uid];
    if (Pending* first = head(busName)) {
        // Only these two stages hold a count. A first call still waiting in Check or Prompt is
        // just a name in a queue, which leaveQueues removes.
        if (first->stage == Stage::Checking) {
            --user.checking;
        } else if (first->stage == Stage::Prompting) {
            --user.prompting;
            --prompting_;
            polkit_.cancel(first->cancellationId);
        }
    }
    leaveQueues(uid, user, busName);
    user.calls -= it->second.calls.size();
    waiting_ -= it->second.calls.size();
    // The calls go unanswered: their caller is gone.
    callers_.erase(it);
    // Comes last, because it may erase the entry that user refers to.
    forgetUserIfIdle(uid);
    pump();
}

void DTAdministratorGate::leaveQueues(uid_t uid, User& user, const std::string& busName) {
    for (const bool prompt : {false, true}) {
        auto& queue = prompt ? user.prompts : user.checks;
        const bool had = !queue.empty();
        queue.erase(std::remove(queue.begin(), queue.end(), busName), queue.end());
        // The turn goes with the user's last name. If callers X and Y of one user both wait and X
        // leaves, Y keeps the turn.
        if (had && queue.empty()) {
            auto& turns = prompt ? promptTurns_ : checkTurns_;
            turns.erase(std::remove(turns.begin(), turns.end(), uid), turns.end());
        }
    }
}

// Drops a user with no calls and nothing at polkit, so users_ does not keep everyone who ever
// called. authorize makes a fresh entry when the user returns.
void DTAdministratorGate::forgetUserIfIdle(uid_t uid) {
    const auto it = users_.find(uid);
    if (it != users_.end() && it->second.calls == 0 && it->second.checking == 0 &&
        it->second.prompting == 0) {
        users_.erase(it);
        for (auto* turns : {&checkTurns_, &promptTurns_}) {
            turns->erase(std::remove(turns->begin(), turns->end(), uid), turns->end());
        }
    }
}
