// Who may have root act for them without a form: polkit decides, per call, for the caller of
// the bus (subject system-bus-name). The method is answered later; the main loop serves
// everyone else meanwhile.
//
// uid 0 passes at once, and a caller whose uid the bus cannot tell does not. Every other call
// is first asked of polkit without a prompt (flags 0, kCheckTimeout): a rule, a yes default
// or a kept authorization answers in milliseconds, and those checks are bound by nothing
// other users hold, only by the bus's reply budget (the Check share, which keeps places of
// its own) with at most kMaxChecksPerUser of one user at a time, users taking turns. Only a
// challenge on a call that allowed interaction becomes a check that waits for a person (flags
// 1, a cancellation id, kInteractiveTimeout): at most one per caller (an agent serves one
// authentication at a time), kMaxPromptsPerUser per user and the budget's Prompt share in all
// (more than 16 users at their bound); the rest wait in their user's turn. So no group of
// users, whatever they leave unanswered, delays an administrator whom polkit allows.
//
// The calls of one caller are decided and answered in the order they came: a call waits while
// an earlier one of its caller is being decided (kMaxCallsPerCaller per caller and
// kMaxCallsPerUser per user may wait; past either a call is refused at once with
// LimitsExceeded), and each is carried out or refused in words: denied, dismissed, needing a
// password the call did not allow a prompt for (InteractiveAuthorizationRequired), no polkit.
// A caller that leaves the bus takes its calls with it, its prompt cancelled in polkitd; so
// does the gate when it goes.
//
// Threading: main thread only (the connection's thread).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/bus/BusConnection.h"
#include "platform/loop/RunLoop.h"
#include "rights/PolkitAuthority.h"

class DTAdministratorGate {
  public:
    static constexpr std::size_t kMaxCallsPerCaller = 16;
    static constexpr std::size_t kMaxCallsPerUser = 64;
    static constexpr std::size_t kMaxChecksPerUser = 4;
    static constexpr std::size_t kMaxPromptsPerUser = 2;

    struct Request {
        std::string action;     // the polkit action
        std::string operation;  // what is asked, for refusals: "not allowed to <operation>"
        std::map<std::string, std::string> details;  // for rules: operation, path
        bool interactive = false;                    // a prompt may be shown
    };

    struct Decision {
        bool allowed = false;
        BusError refusal;  // when not allowed: the error reply, in words
        CallerCredentials caller;
        PolkitAuthority::Outcome outcome = PolkitAuthority::Outcome::Refused;
    };
    using Handler = std::function<void(const Decision&)>;

    // Asks over connection, from its reply budget; connection outlives the gate.
    explicit DTAdministratorGate(BusConnection& connection);
    DTAdministratorGate(const DTAdministratorGate&) = delete;
    DTAdministratorGate& operator=(const DTAdministratorGate&) = delete;
    // Cancels the prompts in polkitd; the handlers of undecided calls never run.
    ~DTAdministratorGate();

    // Decides whether call's caller may have request's action, then runs handler once:
    // before this returns when no polkit answer is needed or a bound refuses, else when
    // polkit has answered and every earlier call of the caller is done.
    void authorize(const IncomingCall& call, Request request, Handler handler);

    // The caller at busName left the bus: its calls are forgotten, its prompt cancelled.
    void callerLeft(const std::string& busName);

    // Calls waiting for a decision, and prompts waiting for a person.
    std::size_t waiting() const { return waiting_; }
    std::size_t prompting() const { return prompting_; }

  private:
    enum class Stage { Queued, Check, Checking, Prompt, Prompting };
    struct Pending;
    struct Caller {
        uid_t user = 0;
        std::deque<std::unique_ptr<Pending>> calls;  // the first is being decided
    };
    struct User {
        std::size_t calls = 0;
        std::size_t checking = 0;
        std::size_t prompting = 0;
        std::deque<std::string> checks;   // callers whose first call waits for a check
        std::deque<std::string> prompts;  // callers whose first call waits for a prompt
    };

    Pending* head(const std::string& busName);
    void enter(const std::string& busName, Stage stage);
    void pump();
    bool sendCheck(bool prompt);
    void answered(const std::string& busName, std::uint64_t id, bool prompt,
                  const PolkitAuthority::Verdict& verdict);
    void decide(const std::string& busName, Decision decision);
    void retryLater();
    void leaveQueues(uid_t uid, User& user, const std::string& busName);
    void forgetUserIfIdle(uid_t uid);

    BusConnection& connection_;
    PolkitAuthority polkit_;
    std::map<std::string, Caller> callers_;  // by unique name
    std::map<uid_t, User> users_;
    std::deque<uid_t> checkTurns_;   // users with a caller in User::checks, in turn
    std::deque<uid_t> promptTurns_;  // the same for User::prompts
    std::size_t waiting_ = 0;
    std::size_t prompting_ = 0;
    std::uint64_t nextCall_ = 0;
    std::uint64_t nextCancellation_ = 0;
    bool pumping_ = false;
    bool pumpAgain_ = false;
    EventSource retry_;
    PendingReplyBudget::Waiter budgetWaiter_;
};
