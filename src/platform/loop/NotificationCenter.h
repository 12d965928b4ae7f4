// In-process notifications with synchronous delivery.
//
// Threading: post() delivers on the posting thread; every matching handler has run
// before it returns. Subscribing, unsubscribing and posting may happen from any thread
// and from inside a handler: a post delivers to the subscriptions that exist when it
// starts and that are still alive when their turn comes.
#pragma once

#include <any>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/PlistValue.h"

struct Notification {
    std::string_view name;
    const void* object = nullptr;  // the sender
    const plist::Dictionary& userInfo;
    // Platform payloads that are not property-list values (an accepted connection's
    // file handle, a dead connection's name); empty for the system's own notifications.
    const std::any& item;
};

class NotificationCenter {
  public:
    using Handler = std::function<void(const Notification&)>;

    // Ends its subscription when destroyed or reset; move-only.
    class Subscription {
      public:
        Subscription() = default;
        Subscription(Subscription&&) noexcept = default;
        Subscription& operator=(Subscription&& other) noexcept;
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription() { reset(); }
        void reset();
        explicit operator bool() const { return static_cast<bool>(entry_); }

      private:
        friend class NotificationCenter;
        struct Entry;
        Subscription(NotificationCenter* center, std::shared_ptr<Entry> entry)
            : center_(center), entry_(std::move(entry)) {}
        NotificationCenter* center_ = nullptr;
        std::shared_ptr<Entry> entry_;
    };

    NotificationCenter() = default;
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    static NotificationCenter& defaultCenter();

    // Handler runs for every post of name; when sender is not null only for posts by it.
    [[nodiscard]] Subscription addObserver(std::string_view name, const void* sender,
                                           Handler handler);

    void post(std::string_view name, const void* sender, const plist::Dictionary& userInfo = {},
              const std::any& item = {});

  private:
    void remove(const std::shared_ptr<Subscription::Entry>& entry);

    std::mutex mutex_;
    std::vector<std::shared_ptr<Subscription::Entry>> entries_;
};

struct NotificationCenter::Subscription::Entry {
    std::string name;
    const void* sender;
    Handler handler;
    std::atomic<bool> alive{true};
};
