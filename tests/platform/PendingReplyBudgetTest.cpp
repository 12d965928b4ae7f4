// The reply budget's arithmetic on a small layout: caps, reserves that nobody else takes,
// borrowing of what is unclaimed, and the one wake on the loop after places came back.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "BusThread.h"
#include "platform/bus/PendingReplyBudget.h"
#include "platform/loop/RunLoop.h"

namespace {

using Purpose = PendingReplyBudget::Purpose;

// 10 places: Check keeps 2 (at most 4), Prompt at most 6, Notification at most 8,
// OwnNotification keeps 1 (at most 2).
constexpr PendingReplyBudget::Layout kLayout = {10, {{{2, 4}, {0, 6}, {0, 8}, {1, 2}}}};

std::size_t takeAll(PendingReplyBudget& budget, Purpose purpose,
                    std::vector<PendingReplyBudget::Token>& held) {
    std::size_t taken = 0;
    while (auto token = budget.take(purpose)) {
        held.push_back(std::move(*token));
        ++taken;
    }
    return taken;
}

TEST(PendingReplyBudgetTest, SharesBorrowWhatIsUnclaimedAndNeverAReserve) {
    const struct {
        const char* what;
        std::vector<Purpose> order;  // each takes all it can, in this order
        std::vector<std::size_t> taken;
    } rows[] = {
        // Prompts to their cap, notifications the one unclaimed place; the reserves stay.
        {"prompts first",
         {Purpose::Prompt, Purpose::Notification, Purpose::Check, Purpose::OwnNotification},
         {6, 1, 2, 1}},
        // Notifications take all but the reserves; prompts find nothing.
        {"notifications first",
         {Purpose::Notification, Purpose::Prompt, Purpose::Check, Purpose::OwnNotification},
         {7, 0, 2, 1}},
        // Reserves first, then one share borrows the rest up to its cap.
        {"reserves first",
         {Purpose::Check, Purpose::OwnNotification, Purpose::Notification, Purpose::Prompt},
         {4, 2, 4, 0}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        PendingReplyBudget budget(RunLoop::current(), kLayout);
        std::vector<PendingReplyBudget::Token> held;
        std::vector<std::size_t> taken;
        for (const Purpose purpose : row.order) {
            taken.push_back(takeAll(budget, purpose, held));
        }
        EXPECT_EQ(taken, row.taken);
        EXPECT_LE(budget.held(), kLayout.capacity);
        held.clear();
        EXPECT_EQ(budget.held(), 0u);
    }
}

TEST(PendingReplyBudgetTest, ARefusedTakerIsWokenOnceOnTheLoopWhenPlacesComeBack) {
    RunLoop::markMainThread();
    PendingReplyBudget budget(RunLoop::current(), kLayout);
    int woken = 0;
    const auto waiter = budget.onRelease([&] { ++woken; });
    std::vector<PendingReplyBudget::Token> held;
    takeAll(budget, Purpose::Notification, held);  // its last take was refused

    held.pop_back();
    EXPECT_EQ(woken, 0);  // never from inside a release
    ASSERT_TRUE(runUntil([&] { return woken == 1; }));

    // Places that come back while nobody was refused wake nobody.
    auto again = budget.take(Purpose::Notification);
    ASSERT_TRUE(again.has_value());
    again.reset();
    runUntil([] { return false; }, std::chrono::milliseconds(20));
    EXPECT_EQ(woken, 1);

    // Two places back after a refusal: one wake.
    held.push_back(std::move(*budget.take(Purpose::Notification)));
    EXPECT_FALSE(budget.take(Purpose::Prompt).has_value());
    held.pop_back();
    held.pop_back();
    ASSERT_TRUE(runUntil([&] { return woken == 2; }));
    runUntil([] { return false; }, std::chrono::milliseconds(20));
    EXPECT_EQ(woken, 2);
    EXPECT_TRUE(budget.take(Purpose::Prompt).has_value());
}

}  // namespace
