/*
 * Keeps a list of subscriptions and calls the matching handlers on the posting thread. Each Entry
 * is shared by the list and its Subscription. A post gathers matches under the mutex but calls
 * them after releasing it, so a handler may itself subscribe, unsubscribe or post.
 */
#include "platform/loop/NotificationCenter.h"

#include <algorithm>

NotificationCenter::Subscription& NotificationCenter::Subscription::operator=(
    Subscription&& other) noexcept {
    if (this != &other) {
        reset();
        center_ = std::exchange(other.center_, nullptr);
        entry_ = std::move(other.entry_);
    }
    return *this;
}

void NotificationCenter::Subscription::reset() {
    // entry_ alone tells whether a subscription is held: the defaulted move constructor leaves
    // center_ set in the source.
    if (entry_) {
        // Makes a post that has already gathered this entry skip it; a handler already running is
        // not waited for.
        entry_->alive = false;
        center_->remove(entry_);
        entry_.reset();
    }
}

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter center;
    return center;
}

NotificationCenter::Subscription NotificationCenter::addObserver(std::string_view name,
                                                                 const void* sender,
                                                                 Handler handler) {
    auto entry = std::make_shared<Subscription::Entry>();
    entry->name = std::string(name);
    entry->sender = sender;
    entry->handler = std::move(handler);
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
    return Subscription(this, std::move(entry));
}

void NotificationCenter::remove(const std::shared_ptr<Subscription::Entry>& entry) {
    std::lock_guard lock(mutex_);
    std::erase(entries_, entry);
}

void NotificationCenter::post(std::string_view name, const void* sender,
                              const plist::Dictionary& userInfo, const std::any& item) {
    // Shared ownership keeps a handler alive while it runs, even if it ends its own subscription.
    std::vector<std::shared_ptr<Subscription::Entry>> matching;
    {
        std::lock_guard lock(mutex_);
        for (const auto& entry : entries_) {
            if (entry->name == name && (entry->sender == nullptr || entry->sender == sender)) {
                matching.push_back(entry);
            }
        }
    }
    const Notification notification{name, sender, userInfo, item};
    for (const auto& entry : matching) {
        if (entry->alive) {
            entry->handler(notification);
        }
    }
}
