/*
 * Checks how a NotificationCenter routes posts: by name, optionally by sender, inside the post
 * call itself, and for as long as the token from addObserver lives. Handlers write to a local
 * vector or counter that is read right after post, with no run loop turning. Tokens are declared
 * after the center, so they are destroyed before it.
 */
#include <gtest/gtest.h>

#include "platform/loop/NotificationCenter.h"

namespace {

TEST(NotificationCenterTest, DeliversSynchronouslyBySenderAndName) {
    NotificationCenter center;
    int senderA = 0;
    int senderB = 0;
    std::vector<std::string> seen;
    auto any = center.addObserver("N", nullptr, [&](const Notification& n) {
        seen.push_back("any:" + *plist::find<std::string>(n.userInfo, "k"));
    });
    auto onlyA = center.addObserver("N", &senderA, [&](const Notification& n) {
        EXPECT_EQ(n.object, &senderA);
        seen.push_back("a:" + *plist::find<std::string>(n.userInfo, "k"));
    });
    auto other =
        center.addObserver("M", nullptr, [&](const Notification&) { seen.push_back("m"); });

    // A null sender filter takes both posts, &senderA only the first: any:1, a:1, any:2, in
    // subscription order within a post.
    center.post("N", &senderA, {{"k", "1"}});
    center.post("N", &senderB, {{"k", "2"}});
    EXPECT_EQ(seen, (std::vector<std::string>{"any:1", "a:1", "any:2"}));

    onlyA.reset();
    seen.clear();
    center.post("N", &senderA, {{"k", "3"}});
    EXPECT_EQ(seen, (std::vector<std::string>{"any:3"}));
}

TEST(NotificationCenterTest, SubscriptionEndsWithItsToken) {
    NotificationCenter center;
    int calls = 0;
    {
        auto sub = center.addObserver("N", nullptr, [&](const Notification&) { ++calls; });
        center.post("N", nullptr);
        // The post after the move must still count, and once both tokens are gone the third must
        // not: 2 calls.
        NotificationCenter::Subscription moved = std::move(sub);
        center.post("N", nullptr);
    }
    center.post("N", nullptr);
    EXPECT_EQ(calls, 2);
}

TEST(NotificationCenterTest, HandlersMaySubscribeAndUnsubscribeDuringAPost) {
    NotificationCenter center;
    std::vector<std::string> seen;
    NotificationCenter::Subscription second;
    NotificationCenter::Subscription added;
    NotificationCenter::Subscription first =
        center.addObserver("N", nullptr, [&](const Notification&) {
            seen.push_back("first");
            // The lambda uses its captures after this reset, so the center must keep a running
            // handler alive until it returns.
            first.reset();   // itself
            second.reset();  // one that has not run yet in this post
            added = center.addObserver("N", nullptr,
                                       [&](const Notification&) { seen.push_back("added"); });
        });
    second =
        center.addObserver("N", nullptr, [&](const Notification&) { seen.push_back("second"); });
    center.post("N", nullptr);
    EXPECT_EQ(seen, (std::vector<std::string>{"first"}));
    center.post("N", nullptr);
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "added"}));
}

}  // namespace
