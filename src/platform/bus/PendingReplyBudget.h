// The replies one connection waits for, counted against one budget safely below the bus's
// bound: dbus-daemon lets a connection wait for at most max_replies_per_connection replies
// (128 on a stock system bus) and refuses every further call of it at once
// (LimitsExceeded). Every call the daemon sends and waits on takes a token from its purpose's
// share first and gives it back when the reply has come, the call was forgotten, or the
// callee left the bus.
//
// A share holds at most its cap, and what it reserves stays free for it whatever the others
// hold: so the checks that answer in milliseconds, and the installing client's own observers,
// always find a place, however many prompts wait for a person and however many observers
// are slow. Whoever was refused a token is told, once, on the loop, when tokens come back.
//
// Threading: the thread of the loop it was made on (the connection's).
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "platform/loop/RunLoop.h"

class PendingReplyBudget {
  public:
    enum class Purpose : std::size_t {
        Check,            // polkit checks without a prompt: answered in milliseconds
        Prompt,           // polkit checks that wait for a person to authenticate
        Notification,     // calls to observers and callback proxies
        OwnNotification,  // the same for the installing client's and root's own connections
    };
    static constexpr std::size_t kPurposes = 4;

    struct Share {
        std::size_t reserve;
        std::size_t cap;
    };
    struct Layout {
        std::size_t capacity;
        std::array<Share, kPurposes> shares;
    };
    // 112 of the bus's 128: the rest is left for the blocking calls a handler may make (one
    // at a time) and for what the library sends on its own. The reserves add up to 24, the
    // caps to more than the capacity: shares borrow what the others do not use.
    static constexpr Layout kDefaultLayout = {
        112,
        {{
            {16, 32},  // Check
            {0, 40},   // Prompt: more than 16 users at their bound of 2 each
            {0, 64},   // Notification
            {8, 16},   // OwnNotification
        }},
    };

    // One reply waited for; destroying it gives the place back.
    class Token {
      public:
        Token() = default;
        Token(Token&& other) noexcept = default;
        Token& operator=(Token&& other) noexcept;
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;
        ~Token() { release(); }
        explicit operator bool() const { return static_cast<bool>(state_); }
        void release();

      private:
        friend class PendingReplyBudget;
        struct State;
        Token(std::shared_ptr<State> state, Purpose purpose)
            : state_(std::move(state)), purpose_(purpose) {}
        std::shared_ptr<State> state_;
        Purpose purpose_ = Purpose::Check;
    };

    // Called (on the loop, never from inside take or a release) after tokens came back, when
    // a take had been refused since the last call.
    class Waiter {
      public:
        Waiter() = default;
        Waiter(Waiter&&) noexcept = default;
        Waiter& operator=(Waiter&&) noexcept;
        Waiter(const Waiter&) = delete;
        Waiter& operator=(const Waiter&) = delete;
        ~Waiter();

      private:
        friend class PendingReplyBudget;
        std::weak_ptr<Token::State> state_;
        std::uint64_t id_ = 0;
    };

    explicit PendingReplyBudget(RunLoop& loop, const Layout& layout = kDefaultLayout);
    PendingReplyBudget(const PendingReplyBudget&) = delete;
    PendingReplyBudget& operator=(const PendingReplyBudget&) = delete;
    ~PendingReplyBudget();

    // A place for one reply of purpose, or nothing when its share is at its cap or what is
    // left is other shares' reserve.
    std::optional<Token> take(Purpose purpose);
    // Runs wake as described above, until the Waiter goes.
    Waiter onRelease(std::function<void()> wake);

    std::size_t held() const;
    std::size_t held(Purpose purpose) const;
    const Layout& layout() const;

  private:
    std::shared_ptr<Token::State> state_;
};
