/*
 * Counts replies awaited per purpose in one shared State, which the budget and its tokens own
 * jointly and waiters only observe. A take checks the purpose's cap and reserve, then raises its
 * count; releasing the token lowers it. A refused take leaves a mark, and the next release then
 * schedules one loop callback that wakes the waiters, who have to try their take again.
 */
#include "platform/bus/PendingReplyBudget.h"

#include <algorithm>
#include <utility>

struct PendingReplyBudget::Token::State {
    RunLoop& loop;
    Layout layout;
    std::array<std::size_t, kPurposes> held{};
    bool refused = false;  // a take failed since the waiters were last woken
    EventSource wake;
    // Ids start at 1, so the 0 of a default or moved-from Waiter matches no entry.
    std::uint64_t nextWaiter = 1;
    std::map<std::uint64_t, std::function<void()>> waiters;

    State(RunLoop& runLoop, const Layout& budgetLayout) : loop(runLoop), layout(budgetLayout) {}

    std::size_t total() const {
        std::size_t sum = 0;
        for (const std::size_t count : held) {
            sum += count;
        }
        return sum;
    }

    // Places nobody has a claim on: the capacity less what each share holds or keeps.
    std::size_t unclaimed() const {
        // With the default layout and nothing held, the reserves claim 16 + 0 + 0 + 8 = 24 of 112,
        // leaving 88. With 40 prompts and 48 notifications held, the claims reach 112 and nothing
        // is left to borrow, yet Check can still take its 16.
        std::size_t claimed = 0;
        for (std::size_t i = 0; i < kPurposes; ++i) {
            claimed += std::max(held[i], layout.shares[i].reserve);
        }
        return claimed < layout.capacity ? layout.capacity - claimed : 0;
    }

    bool mayTake(Purpose purpose) const {
        const auto i = static_cast<std::size_t>(purpose);
        if (held[i] >= layout.shares[i].cap) {
            return false;
        }
        return held[i] < layout.shares[i].reserve || unclaimed() > 0;
    }

    void released(const std::shared_ptr<State>& self) {
        if (!refused || wake) {
            return;
        }
        // Weak because State owns the wake source: a strong reference in its callback would keep
        // State alive through itself.
        const std::weak_ptr<State> weak = self;
        wake = loop.after(std::chrono::microseconds(0), [weak] {
            const auto state = weak.lock();
            if (!state) {
                return;
            }
            const EventSource fired = std::move(state->wake);
            // Cleared before the waiters run, so that a take refused during one of them counts for
            // the next wake.
            state->refused = false;
            // A copy: a waiter may end itself, or another, while being woken.
            std::vector<std::uint64_t> ids;
            for (const auto& [id, wake] : state->waiters) {
                ids.push_back(id);
            }
            for (const auto id : ids) {
                const auto it = state->waiters.find(id);
                if (it != state->waiters.end()) {
                    // Copied because the waiter may erase its own map entry while it runs.
                    const auto run = it->second;
                    run();
                }
            }
        });
    }
};

PendingReplyBudget::Token& PendingReplyBudget::Token::operator=(Token&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        purpose_ = other.purpose_;
    }
    return *this;
}

void PendingReplyBudget::Token::release() {
    if (!state_) {
        return;
    }
    // Emptying state_ first makes a second release do nothing; the local reference keeps State
    // alive until the end, even when the budget is already gone.
    const auto state = std::move(state_);
    auto& count = state->held[static_cast<std::size_t>(purpose_)];
    if (count > 0) {
        --count;
    }
    state->released(state);
}

PendingReplyBudget::Waiter& PendingReplyBudget::Waiter::operator=(Waiter&& other) noexcept {
    if (this != &other) {
        if (const auto state = state_.lock()) {
            state->waiters.erase(id_);
        }
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

PendingReplyBudget::Waiter::~Waiter() {
    if (const auto state = state_.lock()) {
        state->waiters.erase(id_);
    }
}

PendingReplyBudget::PendingReplyBudget(RunLoop& loop, const Layout& layout)
    : state_(std::make_shared<Token::State>(loop, layout)) {}

PendingReplyBudget::~PendingReplyBudget() = default;

std::optional<PendingReplyBudget::Token> PendingReplyBudget::take(Purpose purpose) {
    if (!state_->mayTake(purpose)) {
        state_->refused = true;
        return std::nullopt;
    }
    ++state_->held[static_cast<std::size_t>(purpose)];
    return Token(state_, purpose);
}

PendingReplyBudget::Waiter PendingReplyBudget::onRelease(std::function<void()> wake) {
    Waiter waiter;
    waiter.state_ = state_;
    waiter.id_ = state_->nextWaiter++;
    state_->waiters.emplace(waiter.id_, std::move(wake));
    return waiter;
}

std::size_t PendingReplyBudget::held() const {
    return state_->total();
}

std::size_t PendingReplyBudget::held(Purpose purpose) const {
    return state_->held[static_cast<std::size_t>(purpose)];
}

const PendingReplyBudget::Layout& PendingReplyBudget::layout() const {
    return state_->layout;
}
