// A stand-in for polkitd on the private bus, for unit tests: owns org.freedesktop.PolicyKit1
// and answers CheckAuthorization as the test says, on a thread of its own: one answer for
// checks that may not prompt and one for those that may (a prompt held unanswered plays a
// person who never types), or a rule that decides per check. It keeps what it was asked
// (subject name and its uid, action, details, flags, cancellation id) and which checks were
// cancelled (CancelCheckAuthorization answers the held check with polkit's Cancelled error).
// Integration tests use the real polkitd.
#pragma once

#include <systemd/sd-bus.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../platform/BusThread.h"
#include "rights/PolkitAuthority.h"

// The held checks, the rule, the fixed answers and the bus handles are touched on the BusThread,
// which the public methods reach through sync. The two logs are the exception: they sit behind
// mutex_, so a test can read them without a turn on that thread.
class FakePolkit {
  public:
    // Challenge replies not authorized with the challenge flag set. Dismissed is a plain no plus
    // the detail polkit.dismissed=true. Hold sends nothing until release or a matching cancel
    // answers the check.
    enum class Answer { Yes, No, Challenge, Hold, Dismissed };

    struct Asked {
        std::string subject;
        std::string action;
        std::uint32_t flags;
        std::map<std::string, std::string> details;
        std::string cancellationId;
        std::optional<uid_t> uid;  // the subject's, as the bus tells it
    };
    using Rule = std::function<Answer(const Asked&)>;

    // quick answers checks without AllowUserInteraction, prompt those with it (quick's
    // answer when not given).
    explicit FakePolkit(Answer quick, std::optional<Answer> prompt = std::nullopt)
        : quick_(quick), prompt_(prompt.value_or(quick)) {
        // The object goes straight onto sd-bus with onCall as its raw handler, so the export list
        // handed back is empty and slot_ has to be dropped by hand in the destructor.
        thread_ = std::make_unique<BusThread>([this](BusConnection& connection) {
            connection.registerName(PolkitAuthority::kServiceName);
            bus_ = connection.bus();
            sd_bus_add_object(connection.bus(), &slot_,
                              std::string(PolkitAuthority::kObjectPath).c_str(),
                              &FakePolkit::onCall, this);
            return std::vector<BusConnection::Export>{};
        });
    }
    // The message references and the slot belong to the connection, so they are given back on its
    // thread while that still runs, and only then is the thread ended. Checks still held get no
    // reply from here.
    ~FakePolkit() {
        thread_->sync([this](BusConnection&) {
            for (auto& [m, asked] : held_) {
                sd_bus_message_unref(m);
            }
            held_.clear();
            slot_ = sd_bus_slot_unref(slot_);
        });
        thread_.reset();
    }

    // Leaving prompt out overwrites an earlier prompt answer with quick. Checks already held stay
    // held, and a rule that is set still wins over both answers.
    void setAnswer(Answer quick, std::optional<Answer> prompt = std::nullopt) {
        thread_->sync([&](BusConnection&) {
            quick_ = quick;
            prompt_ = prompt.value_or(quick);
        });
    }
    // The rule runs on the bus thread with mutex_ not taken, so it may itself read asked(). An
    // empty Rule brings the fixed answers back.
    void setRule(Rule rule) {
        thread_->sync([&](BusConnection&) { rule_ = std::move(rule); });
    }
    // A check is logged before it is answered, so a client that has its answer will find its check
    // in this copy.
    std::vector<Asked> asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    // Ids are listed in order of arrival, including those that matched no held check.
    std::vector<std::string> cancelled() {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }
    std::size_t held() {
        std::size_t count = 0;
        thread_->sync([&](BusConnection&) { count = held_.size(); });
        return count;
    }
    // Answers every held check with yes (true) or no.
    void release(bool yes) {
        // Each held message carries one reference taken in onCall; it is given back after the
        // reply, and the list is cleared so that the destructor does not drop it again.
        thread_->sync([&](BusConnection&) {
            for (auto& [m, asked] : held_) {
                reply(m, yes, false);
                sd_bus_message_unref(m);
            }
            held_.clear();
        });
    }

  private:
    // Builds polkit's result (bba{ss}): authorized, challenge, details. If the reply cannot be
    // created nothing is sent, and the caller is left to its own timeout.
    static void reply(sd_bus_message* m, bool authorized, bool challenge, bool dismissed = false) {
        sd_bus_message* r = nullptr;
        if (sd_bus_message_new_method_return(m, &r) < 0) {
            return;
        }
        sd_bus_message_open_container(r, 'r', "bba{ss}");
        sd_bus_message_append(r, "bb", authorized, challenge);
        if (dismissed) {
            sd_bus_message_append(r, "a{ss}", 1, "polkit.dismissed", "true");
        } else {
            sd_bus_message_append(r, "a{ss}", 0);
        }
        sd_bus_message_close_container(r);
        // With a null bus, sd-bus sends on the bus the message is attached to, which lets this
        // method be static.
        sd_bus_send(nullptr, r, nullptr);
        sd_bus_message_unref(r);
    }

    // Asks the bus daemon with a blocking call from inside the handler. A name that has already
    // left the bus gives an error and so no uid, which is different from uid 0.
    std::optional<uid_t> uidOf(const std::string& name) {
        sd_bus_message* r = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        std::optional<uid_t> uid;
        std::uint32_t value = 0;
        if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetConnectionUnixUser", &error, &r, "s",
                               name.c_str()) >= 0 &&
            sd_bus_message_read(r, "u", &value) > 0) {
            uid = value;
        }
        sd_bus_message_unref(r);
        sd_bus_error_free(&error);
        return uid;
    }

    // Returns 0 for a method it does not know, so that sd-bus goes on looking for a handler, and 1
    // once a check is dealt with, even when it is only held.
    static int onCall(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<FakePolkit*>(userdata);
        if (sd_bus_message_is_method_call(m, nullptr, "CancelCheckAuthorization") > 0) {
            return self->cancel(m);
        }
        if (sd_bus_message_is_method_call(m, nullptr, "CheckAuthorization") <= 0) {
            return 0;
        }
        const char* kind = nullptr;
        const char* key = nullptr;
        const char* name = nullptr;
        const char* action = nullptr;
        const char* cancellation = nullptr;
        std::uint32_t flags = 0;
        Asked asked;
        // The order follows the call's signature: subject (sa{sv}), action, details a{ss}, then
        // flags and cancellation id. The subject is read as a kind with a single string detail,
        // its name.
        if (sd_bus_message_enter_container(m, 'r', "sa{sv}") < 0 ||
            sd_bus_message_read(m, "s", &kind) < 0 ||
            sd_bus_message_read(m, "a{sv}", 1, &key, "s", &name) < 0 ||
            sd_bus_message_exit_container(m) < 0 || sd_bus_message_read(m, "s", &action) < 0 ||
            sd_bus_message_enter_container(m, 'a', "{ss}") < 0) {
            return sd_bus_reply_method_errorf(m, "org.freedesktop.PolicyKit1.Error.Failed",
                                              "bad request");
        }
        const char* detailKey = nullptr;
        const char* detailValue = nullptr;
        // The read gives 0 at the end of the array and a negative value on error, and both end the
        // loop. After an error the array is not used up, so leaving the container below fails and
        // the caller gets the error reply.
        while (sd_bus_message_read(m, "{ss}", &detailKey, &detailValue) > 0) {
            asked.details[detailKey] = detailValue;
        }
        if (sd_bus_message_exit_container(m) < 0 ||
            sd_bus_message_read(m, "us", &flags, &cancellation) < 0) {
            return sd_bus_reply_method_errorf(m, "org.freedesktop.PolicyKit1.Error.Failed",
                                              "bad request");
        }
        // For kind "system-bus-name" and name ":1.7" this gives "system-bus-name::1.7": the second
        // colon is part of the unique name.
        asked.subject = std::string(kind) + ":" + name;
        asked.action = action;
        asked.flags = flags;
        asked.cancellationId = cancellation;
        // Looked up before the lock is taken, so the round trip to the bus does not block asked(),
        // and the entry is complete once it shows there.
        asked.uid = self->uidOf(name);
        {
            std::lock_guard lock(self->mutex_);
            self->asked_.push_back(asked);
        }
        // Bit 0 of the flags is AllowUserInteraction: flags 1 picks prompt_, flags 0 picks quick_.
        // A rule replaces this choice altogether.
        const Answer answer =
            self->rule_ ? self->rule_(asked) : ((flags & 1) != 0 ? self->prompt_ : self->quick_);
        switch (answer) {
            case Answer::Yes:
                reply(m, true, false);
                break;
            case Answer::No:
                reply(m, false, false);
                break;
            case Answer::Challenge:
                reply(m, false, true);
                break;
            case Answer::Dismissed:
                reply(m, false, false, true);
                break;
            case Answer::Hold:
                // sd-bus drops its own reference when the handler returns, so one is taken here to
                // keep the message for a later reply. The Asked copy goes along for its
                // cancellation id.
                self->held_.emplace_back(sd_bus_message_ref(m), asked);
                break;
        }
        return 1;
    }

    // Answers the held check first and the cancel call second. An id that matches nothing is still
    // logged and still gets its empty reply.
    int cancel(sd_bus_message* m) {
        const char* id = nullptr;
        if (sd_bus_message_read(m, "s", &id) < 0) {
            return 0;
        }
        {
            std::lock_guard lock(mutex_);
            cancelled_.emplace_back(id);
        }
        for (auto it = held_.begin(); it != held_.end(); ++it) {
            if (it->second.cancellationId == id) {
                sd_bus_reply_method_errorf(it->first, "org.freedesktop.PolicyKit1.Error.Cancelled",
                                           "The authentication was cancelled");
                sd_bus_message_unref(it->first);
                // Erasing invalidates the iterator, so the loop must stop here; one cancel ends at
                // most one held check.
                held_.erase(it);
                break;
            }
        }
        // A caller that marked the call as wanting no reply gets none.
        if (sd_bus_message_get_expect_reply(m)) {
            sd_bus_reply_method_return(m, "");
        }
        return 1;
    }

    Answer quick_;
    Answer prompt_;
    Rule rule_;
    // Borrowed from the connection when the thread starts; uidOf makes its calls on it.
    sd_bus* bus_ = nullptr;
    sd_bus_slot* slot_ = nullptr;
    std::vector<std::pair<sd_bus_message*, Asked>> held_;  // the thread's only
    // Guards asked_ and cancelled_ only; the other state needs no lock because it stays on the
    // thread.
    std::mutex mutex_;
    std::vector<Asked> asked_;
    std::vector<std::string> cancelled_;
    std::unique_ptr<BusThread> thread_;  // last: stops first
};
